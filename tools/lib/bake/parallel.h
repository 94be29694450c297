// The one scheduler of the tool's work: indices handed out to a pool of
// std::threads, the same in every build (so the race checker sees what
// ships).
#pragma once

#include <functional>
#include <thread>

namespace grazel {

/// Threads for `requested` (0: one per core, at least one).
int ThreadCount(int requested);

/// Starts a thread that runs `work`, or throws (std::system_error,
/// std::bad_alloc) when it cannot.
using ThreadStarter = std::function<std::thread(std::function<void()> work)>;

/// Runs body(i, worker) once for every i in [0, count) on up to
/// ThreadCount(threads) threads, the calling thread one of them; indices are
/// handed out one at a time in increasing order, so early ones start first.
/// `worker` names the thread, in [0, ThreadCount(threads)), for per-thread
/// state. Which thread runs an index is unspecified; a result must not
/// depend on it.
///
/// A thread that cannot be started is done without: the work runs on those
/// that did start, at least the calling thread. Once a call of `body`
/// throws, no further index is handed out; the calls under way finish,
/// every thread is joined, and the first exception thrown is rethrown here.
/// Returns when every call has returned, with the number of threads that
/// ran (for callers that care; most need not).
int ParallelFor(int count, int threads, const std::function<void(int i, int worker)>& body);

/// ParallelFor with the pool's threads started by `start` (for tests: a
/// starter that fails).
int ParallelFor(int count, int threads, const std::function<void(int i, int worker)>& body,
                const ThreadStarter& start);

}  // namespace grazel
