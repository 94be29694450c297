// The program-wide replacement of operator new that AllocationCount reads.
// Shared libraries resolve operator new to this definition too, so code of
// the host runtime is counted as well.
#include "tests/allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> allocations{0};
std::atomic<bool> failing{false};
std::atomic<std::size_t> failingFrom{0};  ///< the smallest size that fails
}  // namespace

long AllocationCount() { return allocations.load(); }

FailingAllocations::FailingAllocations(std::size_t atLeast) {
  failingFrom.store(atLeast);
  failing.store(true);
}
FailingAllocations::~FailingAllocations() { failing.store(false); }

void* operator new(std::size_t size) {
  allocations.fetch_add(1);
  if (failing.load() && size >= failingFrom.load()) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1);
  if (failing.load() && size >= failingFrom.load()) return nullptr;
  return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
