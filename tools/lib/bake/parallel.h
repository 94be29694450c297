// The one scheduler of the tool's work: indices handed out to a pool of
// std::threads, the same in every build (so the race checker sees what
// ships).
#pragma once

#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace grazel {

/// Threads for `requested` (0: one per core, at least one).
int ThreadCount(int requested);

/// Starts a thread that runs `work`, or throws (std::system_error,
/// std::bad_alloc) when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

/// A pool of threads kept for as long as its owner has work for it (a bake
/// keeps one for its whole length), so that each call of For starts none.
/// The threads wait, asleep, for the work of For and are joined when the
/// pool goes.
///
/// Any number of threads may call For at once, a thread of the pool too:
/// each call's indices go to the threads that are free, the calls asked
/// `first` before the others and otherwise the oldest call's first, and
/// the calling thread works on its own call's, so that a call never waits
/// for another to finish.
class ThreadPool {
 public:
  /// A pool of ThreadCount(threads) threads, the calling thread of each For
  /// one of them: starts the others. A thread that cannot be started is done
  /// without, silently: the work runs on those that did start, at least the
  /// calling thread; as the system is then at a limit (of memory, most
  /// often, which the threads' stacks hold for the pool's whole life), half
  /// of those started go again, to leave the work room.
  explicit ThreadPool(int threads);
  /// The same with the threads started by `start` (for tests: a starter
  /// that fails).
  ThreadPool(int threads, const ThreadStarter& start);
  /// Waits for nothing: every For has returned by then. Joins the threads.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  /// Threads that run work: those started and the calling thread.
  int Threads() const { return static_cast<int>(threads_.size()) + 1; }

  /// Runs body(i, worker) once for every i in [0, count); indices are
  /// handed out one at a time in increasing order, so early ones start
  /// first. `worker` names the thread within this call, in [0, Threads()):
  /// the calling thread is 0, and no two threads of one call share a number,
  /// for per-thread state. Which thread runs an index is unspecified; a
  /// result must not depend on it.
  ///
  /// Once a call of `body` throws, no further index is handed out; the calls
  /// under way finish, every thread leaves the work, and the first exception
  /// thrown is rethrown here. Returns when every call has returned. Nothing
  /// is allocated: the work is described on the caller's stack.
  ///
  /// `first`: free threads take this call's indices before those of calls
  /// made without (short work that longer work waits for: a band's encoding
  /// beside the bake of the next).
  void For(int count, const std::function<void(int i, int worker)>& body, bool first = false);

 private:
  struct Job;
  void Serve(int worker);
  /// The first job in the list with indices left; the lock held.
  Job* Open() const;

  std::mutex lock_;
  std::condition_variable wake_;  // a job came, or the pool ends
  std::condition_variable left_;  // a thread left a job
  Job* jobs_ = nullptr;           // in the order taken up, each on its caller's stack
  bool ending_ = false;
  int kept_ = INT_MAX;  // threads numbered above go (a start was refused)
  std::vector<std::thread> threads_;
};

/// Runs body(i, worker) once for every i in [0, count) on a pool of up to
/// ThreadCount(threads) threads made for the call, as ThreadPool::For does
/// (the pool no larger than the count). Returns the number of threads that
/// ran (for callers that care; most need not). For one-off work: work that
/// comes in many calls keeps a ThreadPool.
int ParallelFor(int count, int threads, const std::function<void(int i, int worker)>& body);

/// ParallelFor with the pool's threads started by `start`.
int ParallelFor(int count, int threads, const std::function<void(int i, int worker)>& body,
                const ThreadStarter& start);

}  // namespace grazel
