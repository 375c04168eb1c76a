// The GF(2^8) affine maps behind ARIA's S-boxes, for the GFNI path. All four
// are affine maps around inversion in AES's field: SB1(x) = M1 inv(x) ^ C1 and
// SB2(x) = M2 inv(x) ^ C2 (one GF2P8AFFINEINVQB each), SB3(y) = inv(M3 y ^ C3)
// and SB4(y) = inv(M4 y ^ C4) (a GF2P8AFFINEQB, then an inversion through the
// identity). A matrix is in GF2P8AFFINEQB's layout: byte 7 - i of the quadword
// is the row that gives bit i. The tests derive all of them from the S-box
// tables. Internal.
#pragma once

#include <cstdint>

namespace qz_aria {

constexpr std::uint64_t kGfniM1 = 0xf1e3c78f1f3e7cf8, kGfniM2 = 0xeafcb7c3c273c66f,
                        kGfniM3 = 0xa44992254a942952, kGfniM4 = 0x186450c737d6bdc9,
                        kGfniIdentity = 0x0102040810204080;
constexpr unsigned char kGfniC1 = 0x63, kGfniC2 = 0xe2, kGfniC3 = 0x05, kGfniC4 = 0x2c;

}  // namespace qz_aria
