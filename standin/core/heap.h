// The stand-in's control of the host's heap (MaxHeapOperators): a count of
// the host-visible objects alive, so that a test can tell that nothing
// leaked, and allocations made to fail on purpose, so that the paths that
// handle exhausted memory can be exercised.
#pragma once

#include "host/platform.h"

namespace hostrt {

/// Allocations made through MaxHeapOperators and not yet released.
HOST_API long LiveAllocations();

/// Lets the next `n` allocations through MaxHeapOperators succeed and fails
/// every one after them (the throwing forms throw std::bad_alloc, the
/// nothrow forms answer null); a negative `n` lets every allocation succeed
/// again, which is the state at start.
HOST_API void FailHeapAllocationsAfter(long n);

}  // namespace hostrt
