// Test control of the host's heap: make the allocations of host-visible
// objects fail on purpose, so that the paths that handle exhausted memory
// can be exercised.
#pragma once

#include "host/platform.h"

namespace hostrt {

/// Lets the next `n` allocations through MaxHeapOperators succeed and fails
/// every one after them (the throwing forms throw std::bad_alloc, the
/// nothrow forms answer null); a negative `n` lets every allocation succeed
/// again, which is the state at start.
HOST_API void FailHeapAllocationsAfter(long n);

}  // namespace hostrt
