// The byte-sliced path on AVX-512 with GFNI: 64 blocks in 16 registers of 512
// bits, each S-box from GF(2^8) affine instructions (aria_gfni.h). Compiled with
// -mavx512f -mavx512bw -mavx512vl -mgfni, or, with QZ_ARIA_SIMDE, against
// SIMDe's portable versions of the same instructions (Intel's semantics), so
// that the path runs and is tested on processors without them.
#define QZ_ARIA_SLICED_IMPL
#include "aria/aria_sliced.h"

#include <cstdint>

#include "aria/aria_gfni.h"

#if defined(QZ_ARIA_SIMDE)
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>
#include <simde/x86/gfni.h>
#define QZ_GFNI_BUILT 1
#elif (defined(__x86_64__) || defined(__i386__)) && !defined(QZ_ARIA_NO_SIMD)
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

// A round's substitution, then the diffusion layer A and the next round key
// (key: its 16 bytes). A is M (each byte of a word becomes the XOR of the
// word's other three), a word mix, a byte permutation P (a renaming) and the
// word mix again; the mix takes words t0..t3 to (t0^t1^t2, t0^t2^t3, t0^t1^t3,
// t1^t2^t3). The first two are one three-way XOR an output; the last shares
// t0^t1 and t2^t3 between its outputs, which leaves room for the key: 56
// instructions in all.
template <bool kSl2>
inline void Round(V x[16], const std::uint64_t* key, const Matrices& c) {
  Substitute<kSl2>(x, c);
  V m[16];
  for (int w = 0; w < 16; w += 4) {
    m[w] = Xor3(x[w + 1], x[w + 2], x[w + 3]);
    m[w + 1] = Xor3(x[w], x[w + 2], x[w + 3]);
    m[w + 2] = Xor3(x[w], x[w + 1], x[w + 3]);
    m[w + 3] = Xor3(x[w], x[w + 1], x[w + 2]);
  }
  V u[16];
  for (int b = 0; b < 4; ++b) {
    u[b] = Xor3(m[b], m[4 + b], m[8 + b]);
    u[4 + b] = Xor3(m[b], m[8 + b], m[12 + b]);
    u[8 + b] = Xor3(m[b], m[4 + b], m[12 + b]);
    u[12 + b] = Xor3(m[4 + b], m[8 + b], m[12 + b]);
  }
  static constexpr int kP[16] = {0, 1, 2, 3, 5, 4, 7, 6, 10, 11, 8, 9, 15, 14, 13, 12};
  for (int b = 0; b < 4; ++b) {
    const V t0 = u[kP[b]], t1 = u[kP[4 + b]], t2 = u[kP[8 + b]], t3 = u[kP[12 + b]];
    const V p = _mm512_xor_si512(t0, t1), q = _mm512_xor_si512(t2, t3);
    x[b] = Xor3(p, t2, Key(key, b));
    x[4 + b] = Xor3(t0, q, Key(key, 4 + b));
    x[8 + b] = Xor3(p, t3, Key(key, 8 + b));
    x[12 + b] = Xor3(t1, q, Key(key, 12 + b));
  }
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
