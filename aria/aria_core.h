// The ARIA round functions, shared by the one-block Crypt and the buffer
// functions, which keep several independent blocks in flight. Internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "aria/aria_tables.h"

namespace qz_aria {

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

// Word mix: with the lane copies in the tables, these XORs carry out the part
// of the diffusion layer that mixes words. The mix t1 ^= t2, t2 ^= t3, t0 ^= t1,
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

// The state of N independent blocks, transformed together so that their
// dependency chains overlap.
template <int N>
struct State {
  Block b[N];
};

// Substitution of one word: the odd rounds' SL1 or the even rounds' SL2.
QZ_ARIA_INLINE std::uint32_t Sub1(std::uint32_t x) {
  return S1[x >> 24] ^ S2[(x >> 16) & 0xff] ^ X1[(x >> 8) & 0xff] ^ X2[x & 0xff];
}
QZ_ARIA_INLINE std::uint32_t Sub2(std::uint32_t x) {
  return X1[x >> 24] ^ X2[(x >> 16) & 0xff] ^ S1[(x >> 8) & 0xff] ^ S2[x & 0xff];
}

// The diffusion layer's work after the table lookups: word mix, the byte
// permutation of an odd or an even round, word mix. With the rotations of the
// key schedule in front of it, the odd form is the layer A on its own.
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

// One round: key addition, substitution (SL1 in odd rounds, SL2 in even ones)
// and diffusion, whose byte permutation also differs between the two.
template <bool kOddRound, int N>
QZ_ARIA_INLINE void Round(State<N>& s, const unsigned char* rk) {
  const std::uint32_t k0 = Key(rk, 0), k1 = Key(rk, 1), k2 = Key(rk, 2), k3 = Key(rk, 3);
  for (Block& x : s.b) {
    if constexpr (kOddRound) {
      x.t0 = Sub1(x.t0 ^ k0);
      x.t1 = Sub1(x.t1 ^ k1);
      x.t2 = Sub1(x.t2 ^ k2);
      x.t3 = Sub1(x.t3 ^ k3);
    } else {
      x.t0 = Sub2(x.t0 ^ k0);
      x.t1 = Sub2(x.t1 ^ k1);
      x.t2 = Sub2(x.t2 ^ k2);
      x.t3 = Sub2(x.t3 ^ k3);
    }
    Diffuse<kOddRound>(x);
  }
}

template <int N>
QZ_ARIA_INLINE void Odd(State<N>& s, const unsigned char* rk) {
  Round<true>(s, rk);
}

template <int N>
QZ_ARIA_INLINE void Even(State<N>& s, const unsigned char* rk) {
  Round<false>(s, rk);
}

// Last round of one word: key addition, SL2 (one byte from each table), and
// the final round key.
QZ_ARIA_INLINE std::uint32_t LastWord(std::uint32_t t, std::uint32_t k, std::uint32_t last) {
  const std::uint32_t x = t ^ k;
  const std::uint32_t y = (X1[x >> 24] & 0x000000ffu) << 24 |
                          (X2[(x >> 16) & 0xff] & 0x0000ff00u) << 8 |
                          (S1[(x >> 8) & 0xff] & 0x000000ffu) << 8 | (S2[x & 0xff] & 0x000000ffu);
  return y ^ last;
}

template <int N>
QZ_ARIA_INLINE void Last(const State<N>& s, const unsigned char* rk, unsigned char* out) {
  for (int i = 0; i < N; ++i) {
    const Block& x = s.b[i];
    StoreBE(out + 16 * i, LastWord(x.t0, Key(rk, 0), Key(rk + 16, 0)));
    StoreBE(out + 16 * i + 4, LastWord(x.t1, Key(rk, 1), Key(rk + 16, 1)));
    StoreBE(out + 16 * i + 8, LastWord(x.t2, Key(rk, 2), Key(rk + 16, 2)));
    StoreBE(out + 16 * i + 12, LastWord(x.t3, Key(rk, 3), Key(rk + 16, 3)));
  }
}

// N blocks from in to out (16 * N bytes each; they may be the same buffer).
// The rounds are written out; only the two tests on the count remain.
template <int N>
QZ_ARIA_INLINE void CryptBlocks(const unsigned char* in, int rounds, const unsigned char* rk,
                                unsigned char* out) {
  State<N> s;
  for (int i = 0; i < N; ++i) {
    s.b[i] = {LoadBE(in + 16 * i), LoadBE(in + 16 * i + 4), LoadBE(in + 16 * i + 8),
              LoadBE(in + 16 * i + 12)};
  }
  if (rounds > 12) {
    Odd(s, rk);
    Even(s, rk + 16);
    rk += 32;
  }
  if (rounds > 14) {
    Odd(s, rk);
    Even(s, rk + 16);
    rk += 32;
  }
  Odd(s, rk);
  Even(s, rk + 16);
  Odd(s, rk + 32);
  Even(s, rk + 48);
  Odd(s, rk + 64);
  Even(s, rk + 80);
  Odd(s, rk + 96);
  Even(s, rk + 112);
  Odd(s, rk + 128);
  Even(s, rk + 144);
  Odd(s, rk + 160);
  Last(s, rk + 176, out);
}

// The key schedules behind EncKeySetup and DecKeySetup, without their stack
// burn, for callers that burn once for all their own work. Never inlined, so
// that their spills lie below the caller's frame.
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
