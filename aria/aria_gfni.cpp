// The byte-sliced path on AVX-512 with GFNI: 64 blocks in 16 registers of 512
// bits, each S-box from GF(2^8) affine instructions (aria_gfni.h). Compiled with
// -mavx512f -mavx512bw -mavx512vl -mgfni, or, with QZ_ARIA_SIMDE, against
// SIMDe's portable versions of the same instructions (Intel's semantics), so
// that the path runs and is tested on processors without them.
//
// Valgrind cannot run these instructions, so the constant-time check under
// memcheck does not reach this file: it stays lookup-free by construction. No
// step takes a memory address or a branch from the key or the data; keep it so.
#define QZ_ARIA_SLICED_IMPL
#include "aria/aria_sliced.h"

#include <cstdint>
#include <utility>

#include "aria/aria_gfni.h"

#if defined(QZ_ARIA_SIMDE)
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>
#include <simde/x86/gfni.h>
#define QZ_GFNI_BUILT 1
#elif defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QZ_GFNI_BUILT 1
#else
#define QZ_GFNI_BUILT 0
#endif

#if QZ_GFNI_BUILT

namespace {

using qz_aria::sliced::Sliced;
using qz_aria::sliced::WipeLocal;

using namespace qz_aria;  // the matrices and constants

using V = __m512i;

// The in-lane transposes of the shared templates; the rounds are this file's own.
struct Avx512Ops {
  using V = __m512i;
  struct Constants {};
  static V Load(const unsigned char* p) { return _mm512_loadu_si512(p); }
  static void Store(unsigned char* p, V v) { _mm512_storeu_si512(p, v); }
  static V Lo8(V a, V b) { return _mm512_unpacklo_epi8(a, b); }
  static V Hi8(V a, V b) { return _mm512_unpackhi_epi8(a, b); }
  static V Lo16(V a, V b) { return _mm512_unpacklo_epi16(a, b); }
  static V Hi16(V a, V b) { return _mm512_unpackhi_epi16(a, b); }
  // The zero-masked forms with every lane kept: the plain ones start from an
  // undefined vector, which GCC 12 reports as maybe used uninitialized.
  static V Lo32(V a, V b) { return _mm512_maskz_unpacklo_epi32(0xffff, a, b); }
  static V Hi32(V a, V b) { return _mm512_maskz_unpackhi_epi32(0xffff, a, b); }
  static V Lo64(V a, V b) { return _mm512_maskz_unpacklo_epi64(0xff, a, b); }
  static V Hi64(V a, V b) { return _mm512_maskz_unpackhi_epi64(0xff, a, b); }
};

struct Matrices {
  V m1, m2, m3, m4, id;
};

// a ^ b ^ c in one instruction.
inline V Xor3(V a, V b, V c) { return _mm512_ternarylogic_epi64(a, b, c, 0x96); }

// Round key byte i of a key row, kept as 8 copies in 64 bits and broadcast
// from memory inside the instruction that uses it.
inline V Key(const std::uint64_t* row, int i) {
  return _mm512_set1_epi64(static_cast<long long>(row[i]));
}

inline V Sb1(V x, const Matrices& c) { return _mm512_gf2p8affineinv_epi64_epi8(x, c.m1, kGfniC1); }
inline V Sb2(V x, const Matrices& c) { return _mm512_gf2p8affineinv_epi64_epi8(x, c.m2, kGfniC2); }
inline V Sb3(V x, const Matrices& c) {
  return _mm512_gf2p8affineinv_epi64_epi8(_mm512_gf2p8affine_epi64_epi8(x, c.m3, kGfniC3), c.id, 0);
}
inline V Sb4(V x, const Matrices& c) {
  return _mm512_gf2p8affineinv_epi64_epi8(_mm512_gf2p8affine_epi64_epi8(x, c.m4, kGfniC4), c.id, 0);
}

// The substitution layer: SL1 (SB1 SB2 SB3 SB4 by position in each word) in the
// odd rounds, counted from 1; SL2 (SB3 SB4 SB1 SB2) in the even ones.
template <bool kSl2>
inline void Substitute(V x[16], const Matrices& c) {
  for (int w = 0; w < 16; w += 4) {
    x[w] = kSl2 ? Sb3(x[w], c) : Sb1(x[w], c);
    x[w + 1] = kSl2 ? Sb4(x[w + 1], c) : Sb2(x[w + 1], c);
    x[w + 2] = kSl2 ? Sb1(x[w + 2], c) : Sb3(x[w + 2], c);
    x[w + 3] = kSl2 ? Sb2(x[w + 3], c) : Sb4(x[w + 3], c);
  }
}

// The diffusion layer A with the next round key XORed in, as 44 instructions
// of two or three inputs (where M, Mix, P and Mix one after the other take 56):
// the 48 XORs of two that Sliced::Diffuse uses (aria_sliced.h), those whose
// result feeds a single other folded into it, and the key taken as a third
// input where there is room. Registers 0-15 hold the S-boxes' outputs, 16-31
// the key's bytes; v[32 + k] = v[kOpA[k]] ^ v[kOpB[k]] ^ v[kOpC[k]] (255: no
// third), and output byte i is v[kOpOut[i]].
constexpr int kOps = 44;
constexpr unsigned char kOpA[kOps] = {8,  2,  15, 5,  6,  3,  6,  1,  12, 4,  14, 11, 7,  0,  9,
                                      2,  3,  5,  3,  40, 36, 41, 35, 45, 37, 38, 44, 9,  48, 15,
                                      45, 34, 8,  43, 61, 65, 64, 55, 50, 62, 60, 59, 58, 53};
constexpr unsigned char kOpB[kOps] = {13, 7,  1,  0,  11, 4,  32, 36, 33, 34, 37, 35, 10, 13, 40,
                                      15, 38, 8,  32, 42, 41, 2,  39, 10, 43, 42, 0,  33, 5,  46,
                                      7,  42, 43, 13, 17, 19, 20, 22, 23, 24, 26, 28, 29, 31};
constexpr unsigned char kOpC[kOps] = {255, 255, 10,  14,  12,  9,   255, 255, 255, 255, 255,
                                      255, 255, 255, 255, 255, 255, 255, 39,  27,  18,  49,
                                      25,  46,  30,  16,  48,  39,  47,  49,  41,  21,  47,
                                      44,  255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
constexpr unsigned char kOpOut[16] = {57, 66, 52, 67, 68, 63, 69, 70,
                                      71, 54, 72, 51, 73, 74, 56, 75};

template <int I>
inline void Op(V v[32 + kOps]) {
  if constexpr (kOpC[I] == 255) {
    v[32 + I] = _mm512_xor_si512(v[kOpA[I]], v[kOpB[I]]);
  } else {
    v[32 + I] = Xor3(v[kOpA[I]], v[kOpB[I]], v[kOpC[I]]);
  }
}

template <int... I>
inline void Program(V v[32 + kOps], std::integer_sequence<int, I...>) {
  (Op<I>(v), ...);
}

// A round's substitution, then A and the next round key (key: its 16 bytes).
template <bool kSl2>
inline void Round(V x[16], const std::uint64_t* key, const Matrices& c) {
  Substitute<kSl2>(x, c);
  V v[32 + kOps];
  for (int i = 0; i < 16; ++i) {
    v[i] = x[i];
    v[16 + i] = Key(key, i);
  }
  Program(v, std::make_integer_sequence<int, kOps>());
  for (int i = 0; i < 16; ++i) x[i] = v[kOpOut[i]];
}

// One group of 64 blocks under the 17 key rows of kq.
inline void Group(const unsigned char* in, unsigned char* out, const std::uint64_t* kq,
                  const Matrices& c) {
  using S = Sliced<Avx512Ops>;
  V x[16];
  S::Load(in, x);
  for (int i = 0; i < 16; ++i) x[i] = _mm512_xor_si512(x[i], Key(kq, i));
  for (int r = 0; r < 14; r += 2) {
    Round<false>(x, kq + 16 * (r + 1), c);
    Round<true>(x, kq + 16 * (r + 2), c);
  }
  Round<false>(x, kq + 16 * 15, c);
  Substitute<true>(x, c);
  for (int i = 0; i < 16; ++i) x[i] = _mm512_xor_si512(x[i], Key(kq + 16 * 16, i));
  // x now holds only the output; the rounds' spills lie below the caller's
  // frame, which the buffer functions burn.
  S::Store(x, out);
}

}  // namespace

namespace qz_aria {

void CryptSlicedGfni(const unsigned char* in, unsigned char* out, std::size_t groups,
                     const unsigned char* rk) {
  // Each round key byte as 8 copies in 64 bits (2 KiB in all, wiped at the end).
  alignas(64) std::uint64_t kq[17 * 16];
  for (int i = 0; i < 17 * 16; ++i) kq[i] = rk[i] * 0x0101010101010101ull;
  const Matrices c{_mm512_set1_epi64(static_cast<long long>(kGfniM1)),
                   _mm512_set1_epi64(static_cast<long long>(kGfniM2)),
                   _mm512_set1_epi64(static_cast<long long>(kGfniM3)),
                   _mm512_set1_epi64(static_cast<long long>(kGfniM4)),
                   _mm512_set1_epi64(static_cast<long long>(kGfniIdentity))};
  for (std::size_t g = 0; g < groups; ++g) {
    // Hidden from the optimiser, so that it reads the keys from kq inside the
    // instructions that use them rather than keeping broadcast copies on the stack.
    const std::uint64_t* keys = kq;
    __asm__("" : "+r"(keys));
    Group(in + 1024 * g, out + 1024 * g, keys, c);
  }
  WipeLocal(kq, sizeof kq);
}

}  // namespace qz_aria

#else

namespace qz_aria {
void CryptSlicedGfni(const unsigned char*, unsigned char*, std::size_t, const unsigned char*) {}
}  // namespace qz_aria

#endif
