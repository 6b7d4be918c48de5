// Asking the processor for memory ahead of its use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelpotter::base {

// Every cache line of [p, p + size); kForWrite when the lines are about to
// be written. A hint only: nothing is read, and an address that holds
// nothing is never touched.
template <bool kForWrite = false>
[[gnu::always_inline]] inline void Prefetch(const void* p, size_t size) {
  constexpr uintptr_t kLine = 64;
  const uintptr_t end = reinterpret_cast<uintptr_t>(p) + size;
  for (uintptr_t a = reinterpret_cast<uintptr_t>(p) & ~(kLine - 1); a < end; a += kLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(a), kForWrite ? 1 : 0);
  }
}

}  // namespace kelpotter::base
