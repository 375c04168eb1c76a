// Memory wipes that the optimiser cannot remove as dead stores.
#pragma once

#include <cstddef>
#include <cstring>

namespace qz {
inline void Wipe(void* p, std::size_t n) {
  if (n == 0) return;  // p may then be null, which memset does not take
  std::memset(p, 0, n);
  // The asm claims to read the memory behind p, so the stores must happen.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Clears Depth bytes of stack just below the caller's frame: where the functions
// it has just called kept the compiler's spills and copies of their secrets,
// which no Wipe of a named array reaches. Not inlined, so that its frame lies
// where theirs lay.
template <std::size_t Depth>
__attribute__((noinline)) void BurnStack() {
  unsigned char area[Depth];
  Wipe(area, Depth);
}
}  // namespace qz
