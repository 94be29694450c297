// The host's heap for host-visible objects: the C heap with a count of live
// allocations, and a switch that makes allocations fail for tests.
#include "host/heap.h"

#include <atomic>
#include <cstdlib>

#include "standin/core/heap.h"

namespace {

std::atomic<long> liveAllocations{0};
// Allocations still allowed before they fail; negative: no limit.
std::atomic<long> allowedAllocations{-1};

void* Allocate(std::size_t size) noexcept {
  long allowed = allowedAllocations.load(std::memory_order_relaxed);
  while (allowed >= 0) {
    if (allowed == 0) return nullptr;
    if (allowedAllocations.compare_exchange_weak(allowed, allowed - 1)) break;
  }
  void* p = std::malloc(size != 0 ? size : 1);
  if (p) liveAllocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void Release(void* p) noexcept {
  if (!p) return;
  std::free(p);
  liveAllocations.fetch_sub(1, std::memory_order_relaxed);
}

void* AllocateOrThrow(std::size_t size) {
  void* p = Allocate(size);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* MaxHeapOperators::operator new(std::size_t size) { return AllocateOrThrow(size); }
void* MaxHeapOperators::operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* MaxHeapOperators::operator new[](std::size_t size) { return AllocateOrThrow(size); }
void MaxHeapOperators::operator delete(void* p) noexcept { Release(p); }
void MaxHeapOperators::operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void MaxHeapOperators::operator delete[](void* p) noexcept { Release(p); }

long hostrt::LiveAllocations() { return liveAllocations.load(); }

void hostrt::FailHeapAllocationsAfter(long n) { allowedAllocations.store(n < 0 ? -1 : n); }
