// The one scheduler of the tool's work: indices handed out to a pool of
// std::threads, the same in every build (so the race checker sees what
// ships).
#pragma once

#include <functional>

namespace grazel {

/// Threads for `requested` (0: one per core, at least one).
int ThreadCount(int requested);

/// Runs body(i, worker) once for every i in [0, count) on ThreadCount(threads)
/// threads, the calling thread one of them; indices are handed out one at a
/// time in increasing order, so early ones start first. `worker` names the
/// thread, in [0, ThreadCount(threads)), for per-thread state. Returns when
/// every call has returned. Which thread runs an index is unspecified; a
/// result must not depend on it.
void ParallelFor(int count, int threads, const std::function<void(int i, int worker)>& body);

}  // namespace grazel
