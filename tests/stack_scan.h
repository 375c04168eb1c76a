// Looking for secrets left on the stack below a caller's frame: fill it with a
// pattern, make the calls, copy what they left there, and look up each 4-byte
// word of a secret in the copy. Each helper is a frame of its own: call them
// from the same function as the calls under test.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace qztest {

constexpr std::size_t kScanned = 16384;

__attribute__((noinline)) inline void FillStack() {
  volatile unsigned char area[kScanned];
  for (std::size_t i = 0; i < kScanned; ++i) area[i] = 0xA5;
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

// Copies the bytes left below the caller's frame; reading them is what this
// is for.
__attribute__((noinline)) inline std::vector<unsigned char> ReadStack() {
  volatile unsigned char area[kScanned];
  std::vector<unsigned char> copy(kScanned);
  for (std::size_t i = 0; i < kScanned; ++i) copy[i] = area[i];
  return copy;
}

// Every 4-byte word of `secret`, in both byte orders, looked up in `stack`:
// the first found, named, or "" for none. Out of line, so that the words it
// compares stay in its own registers: inlined, they would be left in the
// caller's, which the next call under test saves into the stack scanned.
__attribute__((noinline)) inline std::string FindWords(const std::vector<unsigned char>& stack,
                                                       const std::vector<unsigned char>& secret) {
  for (std::size_t w = 0; w + 4 <= secret.size(); w += 4) {
    const unsigned char* word = secret.data() + w;
    const unsigned char swapped[4] = {word[3], word[2], word[1], word[0]};
    for (std::size_t at = 0; at + 4 <= stack.size(); ++at) {
      if (std::memcmp(&stack[at], word, 4) == 0 || std::memcmp(&stack[at], swapped, 4) == 0) {
        return "word " + std::to_string(w / 4) + " at stack offset " + std::to_string(at);
      }
    }
  }
  return "";
}

}  // namespace qztest
