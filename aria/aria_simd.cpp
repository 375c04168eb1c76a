// ARIA-256 rounds with AES-NI; see aria_simd.h for how the pieces map.
#include "aria/aria_simd.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <immintrin.h>

#include "aria/aria_core.h"
#include "common/wipe.h"

namespace qz_aria {
namespace {

// clang-format off
// SB2(x) = L(SB1(x)) ^ 0x88: L by nibbles, the constant folded into the low table.
alignas(16) const unsigned char kLLo[16] = {
  0x88, 0x0d, 0x37, 0xb2, 0x00, 0x85, 0xbf, 0x3a, 0xa8, 0x2d, 0x17, 0x92, 0x20, 0xa5, 0x9f, 0x1a};
alignas(16) const unsigned char kLHi[16] = {
  0x00, 0x3e, 0xd4, 0xea, 0x84, 0xba, 0x50, 0x6e, 0xcd, 0xf3, 0x19, 0x27, 0x49, 0x77, 0x9d, 0xa3};
// SB4(y) = SB3(Linv(y ^ 0x88)): Linv by nibbles, Linv(0x88) folded into the low table.
alignas(16) const unsigned char kLinvLo[16] = {
  0x04, 0x45, 0xee, 0xaf, 0x17, 0x56, 0xfd, 0xbc, 0x53, 0x12, 0xb9, 0xf8, 0x40, 0x01, 0xaa, 0xeb};
alignas(16) const unsigned char kLinvHi[16] = {
  0x00, 0xb6, 0x08, 0xbe, 0xd6, 0x60, 0xde, 0x68, 0x53, 0xe5, 0x5b, 0xed, 0x85, 0x33, 0x8d, 0x3b};
// AESENCLAST leaves its result in ShiftRows order, and so does AESDECLAST after
// this shuffle (ShiftRows applied twice) of its input; positions keep their
// value mod 4, so one set of masks serves both orders.
alignas(16) const unsigned char kShiftRowsTwice[16] = {0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12, 5, 14, 7};
// Back to the natural order, after the last round.
alignas(16) const unsigned char kInvShiftRows[16] = {0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3};
// The diffusion layer A as seven byte permutations of a state in ShiftRows
// order: output byte j of term k is input byte kA[k][j], and A is the XOR of
// the seven terms.
alignas(16) const unsigned char kA[7][16] = {
  { 8, 11,  4, 15,  6,  2,  5,  9,  3, 14,  7, 10, 12,  0,  1, 13},
  { 6, 12,  2, 11,  3, 13,  0, 15,  4,  1,  9,  5, 14,  8,  7, 10},
  { 7,  1, 15,  2,  0,  3, 11, 13,  9,  6,  8, 12, 10, 14,  5,  4},
  { 9,  5, 13,  0,  8,  6, 10, 14, 11, 12,  3,  7, 15,  2,  4,  1},
  {14, 10,  3,  9, 15,  5,  2, 12, 13,  0,  1,  4, 11,  7,  6,  8},
  { 4,  3, 12,  1, 10,  7,  9,  8,  0, 13, 14,  6,  5, 11, 15,  2},
  { 5,  8, 14,  6,  1,  4, 12,  7,  2, 15, 10, 11, 13,  9,  0,  3},
};
// clang-format on

// Two blocks to a 256-bit register: the byte shuffles work within each 128-bit
// half, so one instruction serves both blocks; the AES instructions take the
// halves one at a time.
#define QZ_SIMD_TARGET __attribute__((target("avx2,aes"), always_inline)) inline

using V = __m256i;

QZ_SIMD_TARGET V Twice(const unsigned char* p) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Lanes whose position mod 4 is `which` set to all ones.
QZ_SIMD_TARGET V Lanes(int which) {
  return _mm256_set1_epi32(static_cast<int>(0xffu << (8 * which)));
}

struct Constants {
  V lLo, lHi, linvLo, linvHi, nibble, srsr, isr;
  V a[7];
  // Byte masks of the S-box each position takes in the odd rounds' SL1
  // (SB1 SB2 SB3 SB4 repeated) and the even rounds' SL2 (SB3 SB4 SB1 SB2).
  V oddSb2, oddSb4, oddInv, evenSb2, evenSb4, evenInv;
};

QZ_SIMD_TARGET Constants MakeConstants() {
  Constants c;
  c.lLo = Twice(kLLo);
  c.lHi = Twice(kLHi);
  c.linvLo = Twice(kLinvLo);
  c.linvHi = Twice(kLinvHi);
  c.nibble = _mm256_set1_epi8(0x0f);
  c.srsr = Twice(kShiftRowsTwice);
  c.isr = Twice(kInvShiftRows);
  for (int k = 0; k < 7; ++k) c.a[k] = Twice(kA[k]);
  c.oddSb2 = Lanes(1);
  c.oddSb4 = Lanes(3);
  c.oddInv = _mm256_or_si256(Lanes(2), Lanes(3));
  c.evenSb2 = Lanes(3);
  c.evenSb4 = Lanes(1);
  c.evenInv = _mm256_or_si256(Lanes(0), Lanes(1));
  return c;
}

// An affine map of each byte through its two nibbles.
QZ_SIMD_TARGET V Affine(V x, V lo, V hi, V nibble) {
  const V l = _mm256_and_si256(x, nibble);
  const V h = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
  return _mm256_xor_si256(_mm256_shuffle_epi8(lo, l), _mm256_shuffle_epi8(hi, h));
}

QZ_SIMD_TARGET V EncLast(V x) {
  const __m128i zero = _mm_setzero_si128();
  return _mm256_set_m128i(_mm_aesenclast_si128(_mm256_extracti128_si256(x, 1), zero),
                          _mm_aesenclast_si128(_mm256_castsi256_si128(x), zero));
}

QZ_SIMD_TARGET V DecLast(V x) {
  const __m128i zero = _mm_setzero_si128();
  return _mm256_set_m128i(_mm_aesdeclast_si128(_mm256_extracti128_si256(x, 1), zero),
                          _mm_aesdeclast_si128(_mm256_castsi256_si128(x), zero));
}

// A substitution layer, its result in ShiftRows order: SB1 and SB2 from AES
// SubBytes, SB3 and SB4 from AES InvSubBytes, each position taking the one its
// mask says.
QZ_SIMD_TARGET V Substitute(V x, const Constants& c, V sb2, V sb4, V inv) {
  const V sub = EncLast(x);
  const V sb2v = Affine(sub, c.lLo, c.lHi, c.nibble);
  const V pre = _mm256_blendv_epi8(x, Affine(x, c.linvLo, c.linvHi, c.nibble), sb4);
  const V invSub = DecLast(_mm256_shuffle_epi8(pre, c.srsr));
  return _mm256_blendv_epi8(_mm256_blendv_epi8(sub, sb2v, sb2), invSub, inv);
}

QZ_SIMD_TARGET V Diffuse(V x, const Constants& c) {
  const V t01 = _mm256_xor_si256(_mm256_shuffle_epi8(x, c.a[0]), _mm256_shuffle_epi8(x, c.a[1]));
  const V t23 = _mm256_xor_si256(_mm256_shuffle_epi8(x, c.a[2]), _mm256_shuffle_epi8(x, c.a[3]));
  const V t45 = _mm256_xor_si256(_mm256_shuffle_epi8(x, c.a[4]), _mm256_shuffle_epi8(x, c.a[5]));
  return _mm256_xor_si256(_mm256_xor_si256(t01, t23),
                          _mm256_xor_si256(t45, _mm256_shuffle_epi8(x, c.a[6])));
}

// 2N blocks through the 16 rounds together, so that their chains overlap.
template <int N>
QZ_SIMD_TARGET void Blocks(const unsigned char* in, unsigned char* out, const V rk[17],
                           const Constants& c) {
  V x[N];
  for (int b = 0; b < N; ++b) x[b] = _mm256_loadu_si256(reinterpret_cast<const V*>(in + 32 * b));
  for (int r = 0; r < 15; ++r) {
    const bool odd = r % 2 == 0;
    for (int b = 0; b < N; ++b) {
      const V k = _mm256_xor_si256(x[b], rk[r]);
      const V s = odd ? Substitute(k, c, c.oddSb2, c.oddSb4, c.oddInv)
                      : Substitute(k, c, c.evenSb2, c.evenSb4, c.evenInv);
      x[b] = Diffuse(s, c);
    }
  }
  for (int b = 0; b < N; ++b) {
    const V s = Substitute(_mm256_xor_si256(x[b], rk[15]), c, c.evenSb2, c.evenSb4, c.evenInv);
    const V natural = _mm256_shuffle_epi8(s, c.isr);
    _mm256_storeu_si256(reinterpret_cast<V*>(out + 32 * b), _mm256_xor_si256(natural, rk[16]));
  }
}

// ---- One block in a 128-bit register, for Crypt and the key schedules. ----

#define QZ_ONE_TARGET __attribute__((target("sse4.1,aes"), always_inline)) inline

using V1 = __m128i;

QZ_ONE_TARGET V1 Load1(const unsigned char* p) {
  return _mm_loadu_si128(reinterpret_cast<const V1*>(p));
}

QZ_ONE_TARGET V1 Lanes1(int which) {
  return _mm_set1_epi32(static_cast<int>(0xffu << (8 * which)));
}

QZ_ONE_TARGET V1 Affine1(V1 x, V1 lo, V1 hi) {
  const V1 nibble = _mm_set1_epi8(0x0f);
  const V1 l = _mm_and_si128(x, nibble);
  const V1 h = _mm_and_si128(_mm_srli_epi16(x, 4), nibble);
  return _mm_xor_si128(_mm_shuffle_epi8(lo, l), _mm_shuffle_epi8(hi, h));
}

// As Substitute, on one block: SL1 (kSl2 false) or SL2, the result in
// ShiftRows order. For a shorter chain, SB3 and SB4 each take their own
// AESDECLAST of every byte, and the affine map of SB4's commutes with the
// shuffle in front of it.
template <bool kSl2>
QZ_ONE_TARGET V1 Substitute1(V1 x) {
  const V1 zero = _mm_setzero_si128();
  const V1 sub = _mm_aesenclast_si128(x, zero);
  const V1 sb2v = Affine1(sub, Load1(kLLo), Load1(kLHi));
  const V1 shuffled = _mm_shuffle_epi8(x, Load1(kShiftRowsTwice));
  const V1 sb3v = _mm_aesdeclast_si128(shuffled, zero);
  const V1 sb4v = _mm_aesdeclast_si128(Affine1(shuffled, Load1(kLinvLo), Load1(kLinvHi)), zero);
  const V1 forward = _mm_blendv_epi8(sub, sb2v, Lanes1(kSl2 ? 3 : 1));
  const V1 inverse = _mm_blendv_epi8(sb3v, sb4v, Lanes1(kSl2 ? 1 : 3));
  return _mm_blendv_epi8(forward, inverse,
                         _mm_or_si128(Lanes1(kSl2 ? 0 : 2), Lanes1(kSl2 ? 1 : 3)));
}

QZ_ONE_TARGET V1 Term1(V1 x, int k) { return _mm_shuffle_epi8(x, Load1(kA[k])); }

QZ_ONE_TARGET V1 Diffuse1(V1 x) {
  const V1 t01 = _mm_xor_si128(Term1(x, 0), Term1(x, 1));
  const V1 t23 = _mm_xor_si128(Term1(x, 2), Term1(x, 3));
  const V1 t45 = _mm_xor_si128(Term1(x, 4), Term1(x, 5));
  return _mm_xor_si128(_mm_xor_si128(t01, t23), _mm_xor_si128(t45, Term1(x, 6)));
}

// Round key r of Crypt's native words, in the cipher's byte order.
QZ_ONE_TARGET V1 NativeKey(const unsigned char* roundKeys, int r, V1 order) {
  return _mm_shuffle_epi8(Load1(roundKeys + 16 * r), order);
}

// Round keys as Crypt takes them, native 32-bit words, into the cipher's byte
// order.
alignas(16) const
    unsigned char kWordBytes[16] = {3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12};

}  // namespace

bool HaveSimd() {
  static const bool have = __builtin_cpu_supports("aes") && __builtin_cpu_supports("avx2");
  return have;
}

namespace {

// CPUID leaf 7's extended features, read directly: not every compiler's
// __builtin_cpu_supports knows VAES and GFNI.
struct Leaf7 {
  bool vaes = false, gfni = false, ymm = false, avx512 = false;
};

Leaf7 ReadLeaf7() {
  Leaf7 f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & (1u << 27)) == 0) return f;  // no OSXSAVE
  unsigned lo = 0, hi = 0;
  __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  const bool ymm = (lo & 0x6u) == 0x6u;           // SSE and AVX state
  const bool zmm = ymm && (lo & 0xe0u) == 0xe0u;  // opmask and both halves of the ZMM state
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return f;
  f.ymm = ymm;
  f.vaes = ymm && (c & (1u << 9)) != 0;
  f.gfni = (c & (1u << 8)) != 0;
  f.avx512 = zmm && (b & (1u << 16)) != 0 && (b & (1u << 30)) != 0 && (b & (1u << 31)) != 0;
  return f;
}

const Leaf7& Features() {
  static const Leaf7 f = ReadLeaf7();
  return f;
}

}  // namespace

bool PathRuns(Path path) {
  switch (path) {
    case Path::kPortable:
      return true;
    case Path::kAesni:
    case Path::kSlicedAesni:
      return HaveSimd();
    case Path::kSlicedVaes:
      return HaveSimd() && Features().vaes;
#if defined(QZ_ARIA_SIMDE)
    case Path::kGfniAvx2:
    case Path::kGfni:
      return HaveSimd();  // SIMDe's portable instructions; the rest of the way natively
#else
    case Path::kGfniAvx2:
      return HaveSimd() && Features().gfni && Features().ymm;
    case Path::kGfni:
      return HaveSimd() && Features().gfni && Features().avx512;
#endif
  }
  return false;
}

__attribute__((target("avx2,aes"))) void CryptBlocksSimd(const unsigned char* in,
                                                         unsigned char* out, std::size_t blocks,
                                                         const unsigned char* rk) {
  const Constants c = MakeConstants();
  V keys[17];
  for (int i = 0; i < 17; ++i) keys[i] = Twice(rk + 16 * i);
  std::size_t i = 0;
  for (; i + 8 <= blocks; i += 8) Blocks<4>(in + 16 * i, out + 16 * i, keys, c);
  if (i < blocks) {
    // The last few blocks go through one group, padded out in scratch.
    const std::size_t bytes = 16 * (blocks - i);
    alignas(32) unsigned char group[128] = {};
    std::memcpy(group, in + 16 * i, bytes);
    Blocks<4>(group, group, keys, c);
    std::memcpy(out + 16 * i, group, bytes);
    qz::Wipe(group, sizeof group);
  }
  // The copies of the round keys made here are wiped before the call returns.
  qz::Wipe(keys, sizeof keys);
}

__attribute__((target("sse4.1,aes"))) void CryptOneAesni(const unsigned char* in, int rounds,
                                                         const unsigned char* roundKeys,
                                                         unsigned char* out) {
  const V1 order = Load1(kWordBytes);
  V1 x = Load1(in);
  for (int r = 0; r + 1 < rounds; r += 2) {
    x = Diffuse1(Substitute1<false>(_mm_xor_si128(x, NativeKey(roundKeys, r, order))));
    if (r + 2 < rounds) {
      x = Diffuse1(Substitute1<true>(_mm_xor_si128(x, NativeKey(roundKeys, r + 1, order))));
    }
  }
  x = Substitute1<true>(_mm_xor_si128(x, NativeKey(roundKeys, rounds - 1, order)));
  x = _mm_shuffle_epi8(x, Load1(kInvShiftRows));
  _mm_storeu_si128(reinterpret_cast<V1*>(out),
                   _mm_xor_si128(x, NativeKey(roundKeys, rounds, order)));
}

namespace {

// A 128-bit value held as a little-endian integer (lane 1 the high half),
// rotated right by kN bits (kN not a multiple of 64).
template <int kN>
QZ_ONE_TARGET V1 RotateRight(V1 x) {
  if constexpr (kN > 64) x = _mm_shuffle_epi32(x, 0x4e);
  constexpr int r = kN % 64;
  return _mm_or_si128(_mm_srli_epi64(x, r), _mm_slli_epi64(_mm_shuffle_epi32(x, 0x4e), 64 - r));
}

// Round keys first .. first + 3, those below `keys`: W[k % 4] XOR W[(k + 1) %
// 4] rotated right by kN, stored as native words, most significant first.
template <int kN>
QZ_ONE_TARGET void StoreRoundKeys(unsigned char* roundKeys, int first, int keys, const V1 (&w)[4]) {
  for (int i = 0; i < 4 && first + i < keys; ++i) {
    const V1 v = _mm_xor_si128(w[i], RotateRight<kN>(w[(i + 1) % 4]));
    _mm_storeu_si128(reinterpret_cast<V1*>(roundKeys + 16 * (first + i)),
                     _mm_shuffle_epi32(v, 0x1b));
  }
}

// The key schedule's constant i in the cipher's byte order.
QZ_ONE_TARGET V1 Constant(int i) {
  return _mm_shuffle_epi8(Load1(reinterpret_cast<const unsigned char*>(kKrk[i])),
                          Load1(kWordBytes));
}

// Bytes in the reverse order: the cipher's big-endian bytes to a
// little-endian integer.
alignas(16) const
    unsigned char kReverse[16] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

}  // namespace

__attribute__((target("sse4.1,aes"))) int EncKeyScheduleAesni(const unsigned char* key,
                                                              unsigned char* roundKeys,
                                                              int keyBits) {
  // W0 is the key's first half and KR its second, zero-filled.
  const V1 w0 = Load1(key);
  const V1 kr = keyBits == 128   ? _mm_setzero_si128()
                : keyBits == 192 ? _mm_loadl_epi64(reinterpret_cast<const V1*>(key + 16))
                                 : Load1(key + 16);
  // The constants in the order this key size takes them (its size is public).
  const int q = (keyBits - 128) / 64;
  const V1 ck1 = Constant(q), ck2 = Constant((q + 1) % 3), ck3 = Constant((q + 2) % 3);
  // W1 = FO(W0, CK1) ^ KR, W2 = FE(W1, CK2) ^ W0, W3 = FO(W2, CK3) ^ W1.
  const V1 w1 = _mm_xor_si128(Diffuse1(Substitute1<false>(_mm_xor_si128(w0, ck1))), kr);
  const V1 w2 = _mm_xor_si128(Diffuse1(Substitute1<true>(_mm_xor_si128(w1, ck2))), w0);
  const V1 w3 = _mm_xor_si128(Diffuse1(Substitute1<false>(_mm_xor_si128(w2, ck3))), w1);

  const V1 reverse = Load1(kReverse);
  const V1 w[4] = {_mm_shuffle_epi8(w0, reverse), _mm_shuffle_epi8(w1, reverse),
                   _mm_shuffle_epi8(w2, reverse), _mm_shuffle_epi8(w3, reverse)};
  const int keys = keyBits == 128 ? 13 : keyBits == 192 ? 15 : 17;
  StoreRoundKeys<19>(roundKeys, 0, keys, w);
  StoreRoundKeys<31>(roundKeys, 4, keys, w);
  StoreRoundKeys<67>(roundKeys, 8, keys, w);
  StoreRoundKeys<97>(roundKeys, 12, keys, w);
  StoreRoundKeys<109>(roundKeys, 16, keys, w);
  return (keyBits + 256) / 32;
}

namespace {

__attribute__((target("avx"))) void ClearYmm() { _mm256_zeroall(); }

#if defined(__x86_64__)
__attribute__((target("avx512f"))) void ClearZmm16To31() {
  __asm__ __volatile__(
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\tvpxord %%zmm17, %%zmm17, %%zmm17\n\t"
      "vpxord %%zmm18, %%zmm18, %%zmm18\n\tvpxord %%zmm19, %%zmm19, %%zmm19\n\t"
      "vpxord %%zmm20, %%zmm20, %%zmm20\n\tvpxord %%zmm21, %%zmm21, %%zmm21\n\t"
      "vpxord %%zmm22, %%zmm22, %%zmm22\n\tvpxord %%zmm23, %%zmm23, %%zmm23\n\t"
      "vpxord %%zmm24, %%zmm24, %%zmm24\n\tvpxord %%zmm25, %%zmm25, %%zmm25\n\t"
      "vpxord %%zmm26, %%zmm26, %%zmm26\n\tvpxord %%zmm27, %%zmm27, %%zmm27\n\t"
      "vpxord %%zmm28, %%zmm28, %%zmm28\n\tvpxord %%zmm29, %%zmm29, %%zmm29\n\t"
      "vpxord %%zmm30, %%zmm30, %%zmm30\n\tvpxord %%zmm31, %%zmm31, %%zmm31"
      :
      :
      : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25",
        "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}
#endif

__attribute__((target("sse2"))) void ClearXmm() {
  __asm__ __volatile__(
      "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
      "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
      "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7"
      :
      :
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7");
#if defined(__x86_64__)
  __asm__ __volatile__(
      "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\tpxor %%xmm10, %%xmm10\n\t"
      "pxor %%xmm11, %%xmm11\n\tpxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\t"
      "pxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15"
      :
      :
      : "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#endif
}

}  // namespace

void ClearRegisters() {
  if (Features().ymm) {
    ClearYmm();
#if defined(__x86_64__)
    if (Features().avx512) ClearZmm16To31();
#endif
  } else if (__builtin_cpu_supports("sse2")) {
    ClearXmm();
  }
  // The general registers a function need not keep for its caller.
#if defined(__x86_64__)
  __asm__ __volatile__(
      "xor %%eax, %%eax\n\txor %%ecx, %%ecx\n\txor %%edx, %%edx\n\txor %%esi, %%esi\n\t"
      "xor %%edi, %%edi\n\txor %%r8d, %%r8d\n\txor %%r9d, %%r9d\n\txor %%r10d, %%r10d\n\t"
      "xor %%r11d, %%r11d"
      :
      :
      : "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11");
#else
  __asm__ __volatile__("xor %%eax, %%eax\n\txor %%ecx, %%ecx\n\txor %%edx, %%edx"
                       :
                       :
                       : "eax", "ecx", "edx");
#endif
}

}  // namespace qz_aria

#else  // no x86: the portable path only

namespace qz_aria {
bool HaveSimd() { return false; }
void CryptBlocksSimd(const unsigned char*, unsigned char*, std::size_t, const unsigned char*) {}
bool PathRuns(Path path) { return path == Path::kPortable; }
void CryptOneAesni(const unsigned char*, int, const unsigned char*, unsigned char*) {}
int EncKeyScheduleAesni(const unsigned char*, unsigned char*, int) { return 0; }
void ClearRegisters() {}
}  // namespace qz_aria

#endif

namespace qz_aria {

Path ChosenPath() {
  static const Path chosen = [] {
    if (const char* name = secure_getenv("QZ_ARIA_PATH")) {
      for (const PathEntry& p : kPaths) {
        // cppcheck-suppress useStlAlgorithm ; a name not found falls through to the fastest
        if (std::strcmp(name, p.name) == 0 && PathRuns(p.path)) return p.path;
      }
    }
    return std::find_if(std::begin(kPaths), std::end(kPaths),
                        [](const PathEntry& p) { return PathRuns(p.path); })
        ->path;
  }();
  return chosen;
}

const char* PathName(Path path) {
  for (const PathEntry& p : kPaths) {
    // cppcheck-suppress useStlAlgorithm ; a plain loop over six entries
    if (p.path == path) return p.name;
  }
  return "?";
}

}  // namespace qz_aria
