// Word helpers and the key-schedule constants shared by the key schedules and
// the buffer functions. Internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qz_aria {

// The key schedule's constants C1, C2 and C3 (RFC 5794, section 2.2), most
// significant word first.
constexpr std::uint32_t kKrk[3][4] = {{0x517cc1b7, 0x27220a94, 0xfe13abe8, 0xfa9a6ee0},
                                      {0x6db14acc, 0x9e21c820, 0xff28b1d5, 0xef5de2b0},
                                      {0xdb92371d, 0x2126e970, 0x03249775, 0x04e8c90e}};

#define QZ_ARIA_INLINE inline __attribute__((always_inline))

QZ_ARIA_INLINE std::uint32_t LoadBE(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

QZ_ARIA_INLINE void StoreBE(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Round keys are native words; memcpy keeps the read free of alignment rules.
QZ_ARIA_INLINE std::uint32_t Key(const unsigned char* rk, int word) {
  std::uint32_t v;
  std::memcpy(&v, rk + 4 * word, 4);
  return v;
}

QZ_ARIA_INLINE std::uint32_t Rotate16(std::uint32_t x) { return (x << 16) | (x >> 16); }
QZ_ARIA_INLINE std::uint32_t Reverse(std::uint32_t x) { return __builtin_bswap32(x); }
// Exchanges the two bytes of each 16-bit half, ((x << 8) & 0xff00ff00) ^
// ((x >> 8) & 0x00ff00ff), as a reversal and a rotation: two operations, not five.
QZ_ARIA_INLINE std::uint32_t SwapHalves(std::uint32_t x) { return Rotate16(Reverse(x)); }

// Word mix: the part of the diffusion layer that mixes words. The mix t1 ^= t2, t2 ^= t3, t0 ^= t1,
// t3 ^= t1, t2 ^= t0, t1 ^= t2 gives (t0^t1^t2, t0^t2^t3, t0^t1^t3, t1^t2^t3):
// computed as below it takes the same six XORs, but two deep instead of four on
// the chain through a block.
QZ_ARIA_INLINE void Mix(std::uint32_t& t0, std::uint32_t& t1, std::uint32_t& t2,
                        std::uint32_t& t3) {
  const std::uint32_t p = t0 ^ t1, q = t2 ^ t3;
  const std::uint32_t u0 = p ^ t2, u1 = t0 ^ q, u2 = p ^ t3, u3 = t1 ^ q;
  t0 = u0;
  t1 = u1;
  t2 = u2;
  t3 = u3;
}

// One block's state: the four words t0..t3 of RFC 5794's 128-bit value.
struct Block {
  std::uint32_t t0, t1, t2, t3;
};

// The diffusion layer's work after M (each byte becoming the XOR of the other
// three of its word): word mix, the byte permutation of an odd or an even
// round, word mix. With M in front of it, the odd form is the layer A.
template <bool kOddRound>
QZ_ARIA_INLINE void Diffuse(Block& x) {
  Mix(x.t0, x.t1, x.t2, x.t3);
  if constexpr (kOddRound) {
    x.t1 = SwapHalves(x.t1);
    x.t2 = Rotate16(x.t2);
    x.t3 = Reverse(x.t3);
  } else {
    x.t3 = SwapHalves(x.t3);
    x.t0 = Rotate16(x.t0);
    x.t1 = Reverse(x.t1);
  }
  Mix(x.t0, x.t1, x.t2, x.t3);
}

// The key schedules behind EncKeySetup and DecKeySetup, without their stack
// burn, for callers that burn once for all their own work: they wipe none of
// their locals themselves. Never inlined, so that their spills lie below the
// caller's frame, where its burn reaches.
__attribute__((noinline)) int EncKeySchedule(const unsigned char* key, unsigned char* roundKeys,
                                             int keyBits);
__attribute__((noinline)) int DecKeySchedule(const unsigned char* key, unsigned char* roundKeys,
                                             int keyBits);

// How much stack the key setups and the buffer functions clear when they
// finish: more than the deepest of their calls reaches, with either compiler
// (measured at about 250 and 4000 bytes).
constexpr std::size_t kKeySetupBurn = 1024;
constexpr std::size_t kBufferBurn = 6144;

}  // namespace qz_aria
