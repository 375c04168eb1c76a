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

// The ways the buffer functions can transform whole blocks, slowest first:
// the tables; two blocks to an AVX2 register (AES-NI); 32 blocks byte-sliced on
// AVX2 with AES-NI on each half, with VAES, or with GFNI; 64 blocks byte-sliced
// on AVX-512 with GFNI. Each takes the groups it can and leaves the rest to the
// next slower one that runs here.
enum class Path { kTables, kAvx2, kSlicedAesni, kSlicedVaes, kGfniAvx2, kGfni };

// Whether the processor (and its operating system) runs a path.
bool PathRuns(Path path);

// The path the buffer functions take: the fastest that runs here. A test build
// names another with QZ_ARIA_FORCE_PATH (a Path's name, such as kSlicedAesni);
// where that one does not run, its tests are skipped.
Path ChosenPath();

// "tables", "AVX2", "AES-NI byte-sliced", "VAES byte-sliced", "GFNI/AVX2",
// "GFNI/AVX-512".
const char* PathName(Path path);

// Transforms `blocks` 16-byte blocks from in to out (which may be in itself)
// with 16 rounds, under the 17 round keys of rk as bytes in the cipher's order
// (byte 0 first), from an encryption or a decryption schedule.
void CryptBlocksSimd(const unsigned char* in, unsigned char* out, std::size_t blocks,
                     const unsigned char* rk);

}  // namespace qz_aria
