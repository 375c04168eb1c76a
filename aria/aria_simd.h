// ARIA-256 on whole blocks with AES-NI, for the buffer functions. Internal.
//
// All four ARIA S-boxes are affine maps around inversion in GF(2^8): SB1 is the
// AES S-box and SB3 its inverse, SB2 is a linear map L of SB1 plus a constant,
// and SB4 is the AES inverse S-box after the inverse affine map. AESENCLAST and
// AESDECLAST supply the inversions, two nibble lookups each affine map, and the
// diffusion layer A is the XOR of seven byte permutations. There are no table
// lookups in memory, so this path does not leak through cache timing. Two
// blocks share each 256-bit register.
#pragma once

#include <cstddef>

namespace qz_aria {

// True when the processor has what CryptBlocksSimd needs (AES-NI and AVX2).
bool HaveSimd();

// Transforms `blocks` 16-byte blocks from in to out (which may be in itself)
// with 16 rounds, under the 17 round keys of rk as bytes in the cipher's order
// (byte 0 first), from an encryption or a decryption schedule.
void CryptBlocksSimd(const unsigned char* in, unsigned char* out, std::size_t blocks,
                     const unsigned char* rk);

}  // namespace qz_aria
