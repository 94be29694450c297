// Allocation of host-visible objects through the host's heap.
#pragma once

#include <cstddef>
#include <new>

#include "host/platform.h"

/// Base of every object that the host allocates or releases: new and delete
/// go through the host's heap.
class HOST_API MaxHeapOperators {
 public:
  static void* operator new(std::size_t size);
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept;
  static void* operator new[](std::size_t size);
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, const std::nothrow_t&) noexcept;
  static void operator delete[](void* p) noexcept;
};
