// ARIA with AES-NI, and the choice among the ways to transform blocks.
// Internal.
//
// All four ARIA S-boxes are affine maps around inversion in GF(2^8): SB1 is the
// AES S-box and SB3 its inverse, SB2 is a linear map L of SB1 plus a constant,
// and SB4 is the AES inverse S-box after the inverse affine map. AESENCLAST and
// AESDECLAST supply the inversions, two nibble lookups in registers each affine
// map, and the diffusion layer A is the XOR of seven byte permutations. There
// are no table lookups in memory and no branches on the data, so this path does
// not leak through cache or branch timing. The buffer functions put two blocks
// in each 256-bit register; Crypt and the key schedules one in a 128-bit one.
#pragma once

#include <cstddef>

namespace qz_aria {

// True when the processor has what CryptBlocksSimd needs (AES-NI and AVX2).
bool HaveSimd();

// The ways the buffer functions can transform whole blocks, slowest first:
// portable bitsliced C++; two blocks to an AVX2 register (AES-NI); 32 blocks
// byte-sliced on AVX2 with AES-NI on each half, with VAES, or with GFNI; 64
// blocks byte-sliced on AVX-512 with GFNI. Each takes the groups it can and
// leaves the rest to the next slower one that runs here (the AES-NI one, or on
// the portable path the portable one). On every path but the portable one,
// Crypt and the key schedules use AES-NI on one block.
enum class Path { kPortable, kAesni, kSlicedAesni, kSlicedVaes, kGfniAvx2, kGfni };

// Every path, fastest first, with the name QZ_ARIA_PATH takes for it. The one
// place these names are written: the suite's CMake (one run of the ARIA tests
// a path), make memcheck and the benchmark take them from this table.
struct PathEntry {
  Path path;
  const char* name;
};
// clang-format off
constexpr PathEntry kPaths[] = {
    {Path::kGfni, "gfni-avx512"},
    {Path::kGfniAvx2, "gfni-avx2"},
    {Path::kSlicedVaes, "vaes-sliced"},
    {Path::kSlicedAesni, "aesni-sliced"},
    {Path::kAesni, "aesni"},
    {Path::kPortable, "portable"},
};
// clang-format on

// Whether the processor (and its operating system) runs a path.
bool PathRuns(Path path);

// The path in use: the one QZ_ARIA_PATH names (read once) where it runs here,
// otherwise the fastest that runs.
Path ChosenPath();

// The name QZ_ARIA_PATH takes for a path (kPaths).
const char* PathName(Path path);

// Transforms `blocks` 16-byte blocks from in to out (which may be in itself)
// with 16 rounds, under the 17 round keys of rk as bytes in the cipher's order
// (byte 0 first), from an encryption or a decryption schedule.
void CryptBlocksSimd(const unsigned char* in, unsigned char* out, std::size_t blocks,
                     const unsigned char* rk);

// Crypt on AES-NI (with SSE4.1): rounds is 12, 14 or 16, the round keys as
// EncKeySetup writes them. Only where HaveSimd().
void CryptOneAesni(const unsigned char* in, int rounds, const unsigned char* roundKeys,
                   unsigned char* out);

// EncKeySchedule on AES-NI (with SSE4.1), in registers; keyBits is 128, 192 or
// 256. Only where HaveSimd().
int EncKeyScheduleAesni(const unsigned char* key, unsigned char* roundKeys, int keyBits);

// Zeroes the vector registers and the scratch registers a call need not keep
// (x86; elsewhere nothing), for a function that has held a key in them to call
// last: the dynamic linker saves every register to the stack when it binds a
// caller's later call to a shared library, where no wipe of ours reaches.
void ClearRegisters();

}  // namespace qz_aria
