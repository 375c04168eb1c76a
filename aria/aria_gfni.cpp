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

struct Avx512Ops {
  using V = __m512i;
  struct Constants {
    V m1, m2, m3, m4, id;
  };
  static Constants Make() {
    return {_mm512_set1_epi64(static_cast<long long>(kGfniM1)),
            _mm512_set1_epi64(static_cast<long long>(kGfniM2)),
            _mm512_set1_epi64(static_cast<long long>(kGfniM3)),
            _mm512_set1_epi64(static_cast<long long>(kGfniM4)),
            _mm512_set1_epi64(static_cast<long long>(kGfniIdentity))};
  }
  static V Load(const unsigned char* p) { return _mm512_loadu_si512(p); }
  static void Store(unsigned char* p, V v) { _mm512_storeu_si512(p, v); }
  static V Xor(V a, V b) { return _mm512_xor_si512(a, b); }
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
  static V Sb1(V x, const Constants& c) {
    return _mm512_gf2p8affineinv_epi64_epi8(x, c.m1, kGfniC1);
  }
  static V Sb2(V x, const Constants& c) {
    return _mm512_gf2p8affineinv_epi64_epi8(x, c.m2, kGfniC2);
  }
  static V Sb3(V x, const Constants& c) {
    return _mm512_gf2p8affineinv_epi64_epi8(_mm512_gf2p8affine_epi64_epi8(x, c.m3, kGfniC3), c.id,
                                            0);
  }
  static V Sb4(V x, const Constants& c) {
    return _mm512_gf2p8affineinv_epi64_epi8(_mm512_gf2p8affine_epi64_epi8(x, c.m4, kGfniC4), c.id,
                                            0);
  }
};

}  // namespace

namespace qz_aria {

void CryptSlicedGfni(const unsigned char* in, unsigned char* out, std::size_t groups,
                     const unsigned char* rk) {
  using S = Sliced<Avx512Ops>;
  // Round key bytes broadcast as they are used: a table of them would take 17 KiB.
  struct Keys {
    const unsigned char* rk;
    __m512i operator()(int r, int i) const {
      return _mm512_set1_epi8(static_cast<char>(rk[16 * r + i]));
    }
  };
  const Keys keys{rk};
  const Avx512Ops::Constants c = Avx512Ops::Make();
  for (std::size_t g = 0; g < groups; ++g) S::Group(in + 1024 * g, out + 1024 * g, keys, c);
}

}  // namespace qz_aria

#else

namespace qz_aria {
void CryptSlicedGfni(const unsigned char*, unsigned char*, std::size_t, const unsigned char*) {}
}  // namespace qz_aria

#endif
