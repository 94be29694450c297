// A pool of std::threads over a shared counter.
#include "tools/lib/bake/parallel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

namespace grazel {

int ThreadCount(int requested) {
  if (requested > 0) return requested;
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int ParallelFor(int count, int threads, const std::function<void(int i, int worker)>& body) {
  return ParallelFor(count, threads, body,
                     [](std::function<void()> work) { return std::thread(std::move(work)); });
}

int ParallelFor(int count, int threads, const std::function<void(int i, int worker)>& body,
                const ThreadStarter& start) {
  const int workers = std::min(ThreadCount(threads), std::max(count, 1));
  // 64 bits: every worker takes one index past the end, which must not wrap
  // whatever the count.
  std::atomic<int64_t> next{0};
  std::atomic<bool> failing{false};
  std::mutex failedLock;
  std::exception_ptr failed;
  // Never throws: a thread's function that throws ends the process.
  const auto work = [&](int worker) noexcept {
    try {
      for (int64_t i; !failing.load(std::memory_order_relaxed) &&
                      (i = next.fetch_add(1, std::memory_order_relaxed)) < count;)
        body(static_cast<int>(i), worker);
    } catch (...) {
      failing.store(true, std::memory_order_relaxed);
      const std::lock_guard<std::mutex> lock(failedLock);
      if (!failed) failed = std::current_exception();
    }
  };

  // Room for every thread first: a started thread is never in hand without
  // a place to keep it, where its destruction, joinable, would end the
  // process. Where there is no room, or a thread does not start, the
  // threads already started share the work.
  std::vector<std::thread> pool;
  try {
    pool.reserve(static_cast<size_t>(workers - 1));
  } catch (...) {
  }
  for (int w = 1; w < workers && pool.size() < pool.capacity(); ++w) {
    try {
      std::thread t = start([&work, w] { work(w); });
      if (!t.joinable()) break;
      pool.push_back(std::move(t));  // into the room reserved: cannot throw
    } catch (...) {
      break;
    }
  }
  work(0);
  for (std::thread& t : pool) t.join();
  if (failed) std::rethrow_exception(failed);
  return static_cast<int>(pool.size()) + 1;
}

}  // namespace grazel
