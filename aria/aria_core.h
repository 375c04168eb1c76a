// The ARIA round functions, shared by the one-block Crypt and the buffer
// functions, which keep several independent blocks in flight. Internal.
#pragma once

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

QZ_ARIA_INLINE std::uint32_t SwapHalves(std::uint32_t x) {
  return ((x << 8) & 0xff00ff00u) ^ ((x >> 8) & 0x00ff00ffu);
}
QZ_ARIA_INLINE std::uint32_t Rotate16(std::uint32_t x) { return (x << 16) | (x >> 16); }
QZ_ARIA_INLINE std::uint32_t Reverse(std::uint32_t x) { return __builtin_bswap32(x); }

// Word mix: with the lane copies in the tables, these XORs carry out the part
// of the diffusion layer that mixes words.
QZ_ARIA_INLINE void Mix(std::uint32_t& t0, std::uint32_t& t1, std::uint32_t& t2, std::uint32_t& t3) {
  t1 ^= t2;
  t2 ^= t3;
  t0 ^= t1;
  t3 ^= t1;
  t2 ^= t0;
  t1 ^= t2;
}

// The state of N independent blocks, four words each.
template <int N>
struct State {
  std::uint32_t t[N][4];
};

// Odd round: key addition, substitution SL1, diffusion.
template <int N>
QZ_ARIA_INLINE void Odd(State<N>& s, const unsigned char* rk) {
  for (int b = 0; b < N; ++b) {
    std::uint32_t* t = s.t[b];
    for (int j = 0; j < 4; ++j) {
      const std::uint32_t x = t[j] ^ Key(rk, j);
      t[j] = S1[x >> 24] ^ S2[(x >> 16) & 0xff] ^ X1[(x >> 8) & 0xff] ^ X2[x & 0xff];
    }
    Mix(t[0], t[1], t[2], t[3]);
    t[1] = SwapHalves(t[1]);
    t[2] = Rotate16(t[2]);
    t[3] = Reverse(t[3]);
    Mix(t[0], t[1], t[2], t[3]);
  }
}

// Even round: key addition, substitution SL2, diffusion.
template <int N>
QZ_ARIA_INLINE void Even(State<N>& s, const unsigned char* rk) {
  for (int b = 0; b < N; ++b) {
    std::uint32_t* t = s.t[b];
    for (int j = 0; j < 4; ++j) {
      const std::uint32_t x = t[j] ^ Key(rk, j);
      t[j] = X1[x >> 24] ^ X2[(x >> 16) & 0xff] ^ S1[(x >> 8) & 0xff] ^ S2[x & 0xff];
    }
    Mix(t[0], t[1], t[2], t[3]);
    t[3] = SwapHalves(t[3]);
    t[0] = Rotate16(t[0]);
    t[1] = Reverse(t[1]);
    Mix(t[0], t[1], t[2], t[3]);
  }
}

// Last round: key addition, SL2, and the final round key.
template <int N>
QZ_ARIA_INLINE void Last(const State<N>& s, const unsigned char* rk, unsigned char* out) {
  for (int b = 0; b < N; ++b) {
    for (int j = 0; j < 4; ++j) {
      const std::uint32_t x = s.t[b][j] ^ Key(rk, j);
      const std::uint32_t y = (X1[x >> 24] & 0x000000ffu) << 24 |
                              (X2[(x >> 16) & 0xff] & 0x0000ff00u) << 8 |
                              (S1[(x >> 8) & 0xff] & 0x000000ffu) << 8 |
                              (S2[x & 0xff] & 0x000000ffu);
      StoreBE(out + 16 * b + 4 * j, y ^ Key(rk + 16, j));
    }
  }
}

// N blocks from in to out (16 * N bytes each; they may be the same buffer).
// The rounds are written out; only the two tests on the count remain.
template <int N>
QZ_ARIA_INLINE void CryptBlocks(const unsigned char* in, int rounds, const unsigned char* rk,
                                unsigned char* out) {
  State<N> s;
  for (int b = 0; b < N; ++b) {
    for (int j = 0; j < 4; ++j) s.t[b][j] = LoadBE(in + 16 * b + 4 * j);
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

}  // namespace qz_aria
