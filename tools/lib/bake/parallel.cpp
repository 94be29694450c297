// A pool of std::threads that take the indices of the calls of For from
// shared counters.
#include "tools/lib/bake/parallel.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>

namespace grazel {

int ThreadCount(int requested) {
  if (requested > 0) return requested;
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

/// One call of For, on its caller's stack for as long as the call lasts.
struct ThreadPool::Job {
  const std::function<void(int i, int worker)>* body;
  int64_t count;
  // 64 bits: every thread takes one index past the end, which must not wrap
  // whatever the count.
  std::atomic<int64_t> next{0};
  std::atomic<bool> failing{false};
  std::mutex failedLock;
  std::exception_ptr failed;  // the first exception thrown
  int inside = 0;             // pool threads at work on it, under the pool's lock
  Job* later = nullptr;       // the job taken up after it

  bool Open() const {
    return !failing.load(std::memory_order_relaxed) && next.load(std::memory_order_relaxed) < count;
  }

  /// Runs indices until none is left or one has thrown. Never throws: a
  /// thread's function that throws ends the process.
  void Work(int worker) noexcept {
    try {
      for (int64_t i; !failing.load(std::memory_order_relaxed) &&
                      (i = next.fetch_add(1, std::memory_order_relaxed)) < count;)
        (*body)(static_cast<int>(i), worker);
    } catch (...) {
      failing.store(true, std::memory_order_relaxed);
      const std::lock_guard<std::mutex> lock(failedLock);
      if (!failed) failed = std::current_exception();
    }
  }
};

ThreadPool::ThreadPool(int threads)
    : ThreadPool(threads, [](std::function<void()> work) { return std::thread(std::move(work)); }) {
}

ThreadPool::ThreadPool(int threads, const ThreadStarter& start) {
  // Room for every thread first: a started thread is never in hand without
  // a place to keep it, where its destruction, joinable, would end the
  // process. Where there is no room, or a thread does not start, the
  // threads already started share the work.
  const int wanted = ThreadCount(threads) - 1;
  try {
    threads_.reserve(static_cast<size_t>(wanted));
  } catch (...) {
  }
  bool refused = threads_.capacity() < static_cast<size_t>(wanted);
  for (int w = 1; w <= wanted && !refused; ++w) {
    try {
      std::thread t = start([this, w] { Serve(w); });
      refused = !t.joinable();
      if (!refused) threads_.push_back(std::move(t));  // into the room reserved: cannot throw
    } catch (...) {
      refused = true;
    }
  }
  // A system that refuses a thread is at a limit (of memory, most often:
  // each thread holds its stack's address space for as long as the pool
  // lives): half of the threads started go again, so that the work has
  // room for its own memory.
  if (refused && threads_.size() > 1) {
    const size_t keep = threads_.size() / 2;
    {
      const std::lock_guard<std::mutex> lock(lock_);
      kept_ = static_cast<int>(keep);
    }
    wake_.notify_all();
    for (size_t i = keep; i < threads_.size(); ++i) threads_[i].join();
    threads_.erase(threads_.begin() + static_cast<std::ptrdiff_t>(keep), threads_.end());
  }
}

ThreadPool::~ThreadPool() {
  {
    const std::lock_guard<std::mutex> lock(lock_);
    ending_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

ThreadPool::Job* ThreadPool::Open() const {
  for (Job* job = jobs_; job; job = job->later)
    if (job->Open()) return job;
  return nullptr;
}

void ThreadPool::Serve(int worker) {
  std::unique_lock<std::mutex> lock(lock_);
  for (;;) {
    Job* job = nullptr;
    wake_.wait(lock, [&] { return ending_ || worker > kept_ || (job = Open()) != nullptr; });
    if (!job) return;  // the pool ends (every For has returned), or lets this thread go
    ++job->inside;
    lock.unlock();
    job->Work(worker);
    lock.lock();
    if (--job->inside == 0) left_.notify_all();
  }
}

void ThreadPool::For(int count, const std::function<void(int i, int worker)>& body, bool first) {
  if (count <= 0) return;
  Job job;
  job.body = &body;
  job.count = count;
  const bool shared = !threads_.empty() && count > 1;
  if (shared) {
    {
      // First ahead of every other, else after every other.
      const std::lock_guard<std::mutex> lock(lock_);
      Job** at = &jobs_;
      if (!first)
        while (*at) at = &(*at)->later;
      job.later = *at;
      *at = &job;
    }
    wake_.notify_all();
  }
  job.Work(0);
  if (shared) {
    // Out of the list, so that no thread takes it up again, then wait for
    // those at work on its last indices.
    std::unique_lock<std::mutex> lock(lock_);
    Job** at = &jobs_;
    while (*at != &job) at = &(*at)->later;
    *at = job.later;
    left_.wait(lock, [&] { return job.inside == 0; });
  }
  if (job.failed) std::rethrow_exception(job.failed);
}

int ParallelFor(int count, int threads, const std::function<void(int i, int worker)>& body) {
  ThreadPool pool(std::min(ThreadCount(threads), std::max(count, 1)));
  pool.For(count, body);
  return pool.Threads();
}

int ParallelFor(int count, int threads, const std::function<void(int i, int worker)>& body,
                const ThreadStarter& start) {
  ThreadPool pool(std::min(ThreadCount(threads), std::max(count, 1)), start);
  pool.For(count, body);
  return pool.Threads();
}

}  // namespace grazel
