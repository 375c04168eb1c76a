// A memory wipe that the optimiser cannot remove as a dead store.
#pragma once

#include <cstddef>
#include <cstring>

namespace qz {
inline void Wipe(void* p, std::size_t n) {
  std::memset(p, 0, n);
  // The asm claims to read the memory behind p, so the stores must happen.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}
}  // namespace qz
