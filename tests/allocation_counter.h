// Counts every allocation of the test program (global operator new and
// malloc-free paths through it), so that a test can show that a stretch of
// code allocates nothing.
#pragma once

#include <cstddef>

/// Allocations through the global operator new since the program started.
long AllocationCount();

/// While one lives, every allocation through operator new of at least
/// `atLeast` bytes fails (throws std::bad_alloc, or gives null for the
/// nothrow forms), on every thread: for tests of what code does when it
/// cannot get memory (all of it, or a large block).
class FailingAllocations {
 public:
  explicit FailingAllocations(std::size_t atLeast = 0);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};
