// The byte-sliced path on AVX2 with GFNI, for processors without AVX-512: 32
// blocks in 16 registers of 256 bits, each S-box from GF(2^8) affine
// instructions (aria_gfni.h), the rounds those of the shared templates.
// Compiled with -mavx2 -mgfni, or, with QZ_ARIA_SIMDE, against SIMDe's portable
// versions of the same instructions, so that it runs and is tested anywhere.
#define QZ_ARIA_SLICED_IMPL
#include <cstdint>

#include "aria/aria_gfni.h"
#include "aria/aria_sliced.h"

#if defined(QZ_ARIA_SIMDE)
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx2.h>
#include <simde/x86/gfni.h>
#define QZ_GFNI_AVX2_BUILT 1
#elif (defined(__x86_64__) || defined(__i386__)) && !defined(QZ_ARIA_NO_SIMD)
#include <immintrin.h>
#define QZ_GFNI_AVX2_BUILT 1
#else
#define QZ_GFNI_AVX2_BUILT 0
#endif

#if QZ_GFNI_AVX2_BUILT

namespace {

using qz_aria::sliced::Sliced;
using qz_aria::sliced::WipeLocal;

using namespace qz_aria;  // the matrices and constants

// The matrices, each four times over, read from memory by the instructions
// that use them: with 16 registers, the state has them all.
alignas(32) const std::uint64_t kMatrices[5][4] = {
    {kGfniM1, kGfniM1, kGfniM1, kGfniM1},
    {kGfniM2, kGfniM2, kGfniM2, kGfniM2},
    {kGfniM3, kGfniM3, kGfniM3, kGfniM3},
    {kGfniM4, kGfniM4, kGfniM4, kGfniM4},
    {kGfniIdentity, kGfniIdentity, kGfniIdentity, kGfniIdentity}};

struct GfniAvx2Ops {
  using V = __m256i;
  struct Constants {
    const std::uint64_t (*m)[4];
    V operator[](int i) const { return _mm256_load_si256(reinterpret_cast<const V*>(m[i])); }
  };
  static V Load(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
  }
  static void Store(unsigned char* p, V v) { _mm256_storeu_si256(reinterpret_cast<V*>(p), v); }
  static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  static V Lo8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
  static V Hi8(V a, V b) { return _mm256_unpackhi_epi8(a, b); }
  static V Lo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
  static V Hi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
  static V Lo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
  static V Hi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
  static V Lo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
  static V Hi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
  static V Sb1(V x, const Constants& c) {
    return _mm256_gf2p8affineinv_epi64_epi8(x, c[0], kGfniC1);
  }
  static V Sb2(V x, const Constants& c) {
    return _mm256_gf2p8affineinv_epi64_epi8(x, c[1], kGfniC2);
  }
  static V Sb3(V x, const Constants& c) {
    return _mm256_gf2p8affineinv_epi64_epi8(_mm256_gf2p8affine_epi64_epi8(x, c[2], kGfniC3), c[4],
                                            0);
  }
  static V Sb4(V x, const Constants& c) {
    return _mm256_gf2p8affineinv_epi64_epi8(_mm256_gf2p8affine_epi64_epi8(x, c[3], kGfniC4), c[4],
                                            0);
  }
};

}  // namespace

namespace qz_aria {

void CryptSlicedGfniAvx2(const unsigned char* in, unsigned char* out, std::size_t groups,
                         const unsigned char* rk) {
  using S = Sliced<GfniAvx2Ops>;
  // Every round key byte broadcast once for all groups (8.5 KiB, wiped at the
  // end), read by the XORs that use it.
  struct Keys {
    const __m256i* k;
    __m256i operator()(int r, int i) const { return _mm256_load_si256(k + 16 * r + i); }
  };
  alignas(32) __m256i table[17 * 16];
  for (int i = 0; i < 17 * 16; ++i) table[i] = _mm256_set1_epi8(static_cast<char>(rk[i]));
  for (std::size_t g = 0; g < groups; ++g) {
    // Hidden from the optimiser, so that the keys and matrices stay in memory,
    // read where they are used, rather than taking registers the state needs.
    const __m256i* keys = table;
    const std::uint64_t(*matrices)[4] = kMatrices;
    __asm__("" : "+r"(keys), "+r"(matrices));
    S::Group(in + 512 * g, out + 512 * g, Keys{keys}, GfniAvx2Ops::Constants{matrices});
  }
  WipeLocal(table, sizeof table);
}

}  // namespace qz_aria

#else

namespace qz_aria {
void CryptSlicedGfniAvx2(const unsigned char*, unsigned char*, std::size_t, const unsigned char*) {}
}  // namespace qz_aria

#endif
