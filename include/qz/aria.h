// The ARIA block cipher (RFC 5794) and whole-buffer ARIA-256 under a text key.
// No function here looks up memory or branches by the key or the data, on any
// processor: the S-boxes come from AES instructions or GF(2^8) affine
// instructions, or, in plain C++, from one Boolean circuit for inversion in
// GF(2^8) on bit planes. The key setups and Crypt take one block with AES-NI
// where the processor has it (and AVX2), else the portable circuit. The buffer
// functions transform blocks on the fastest of these paths that runs:
// - gfni-avx512 (GFNI and AVX-512 F, BW, VL): 64 blocks at a time, byte-sliced,
//   the S-boxes from GF(2^8) affine instructions;
// - gfni-avx2 (GFNI, AES-NI, AVX2): the same, 32 blocks at a time;
// - vaes-sliced (VAES, AES-NI, AVX2): 32 blocks at a time, the S-boxes from AES
//   instructions with nibble-table fix-ups in registers;
// - aesni-sliced (AES-NI, AVX2): the same with AES-NI on each 128-bit half;
// - aesni (AES-NI, AVX2): two blocks to a register; also the blocks left over
//   from the groups above;
// - portable (any processor): bitsliced, 64 blocks to a 64-bit word, and up to
//   four blocks to a word for fewer; 0.8x to 1.0x OpenSSL's table-driven time
//   on a megabyte, about 8x on a single Crypt call.
// QZ_ARIA_PATH, read once, names another path where it runs here. All give the
// same bytes. ECB with zero padding, and a text key used without a
// key-derivation function, are kept only for compatibility with data that
// already exists; they hide neither repeated blocks nor weak keys.
#pragma once

#include <qz/export.h>

// Writes the encryption round keys of a keyBits-bit key (128, 192 or 256) into
// roundKeys, (rounds + 1) * 16 bytes (at most 272), and returns the number of
// rounds: 12, 14 or 16. Any other keyBits returns 0 and writes nothing. Reads
// keyBits / 8 key bytes. No other argument is checked.
QZ_API int EncKeySetup(const unsigned char* key, unsigned char* roundKeys, int keyBits);

// As EncKeySetup, but writes the decryption round keys.
QZ_API int DecKeySetup(const unsigned char* key, unsigned char* roundKeys, int keyBits);

// Transforms one 16-byte block with round keys from EncKeySetup (encrypting) or
// DecKeySetup (decrypting) and the count they returned; 12 or fewer rounds mean
// 12, 13 or 14 mean 14, more mean 16. in and out may be the same buffer.
QZ_API void Crypt(const unsigned char* in, int rounds, const unsigned char* roundKeys,
                  unsigned char* out);

namespace Aria {

// Encrypts srcLen bytes with ARIA-256 in ECB mode under the key formed from the
// first 32 bytes of keyText (zero-filled), the last block padded with zeros.
// Returns the padded length (srcLen rounded up to 16). Returns 0 with dst
// untouched when dstCap is smaller than that; returns 0 with all dstCap bytes of
// dst zeroed when srcLen is 0. Bytes of dst past the padded length are zeroed.
// dst may be src itself; other overlaps are not supported.
QZ_API unsigned long Encrypt(const char* keyText, const unsigned char* src, unsigned long srcLen,
                             unsigned char* dst, unsigned long dstCap);

// The inverse of Encrypt under the same key text, with the same rules. No padding
// is removed: the caller knows the original length.
QZ_API unsigned long Decrypt(const char* keyText, const unsigned char* src, unsigned long srcLen,
                             unsigned char* dst, unsigned long dstCap);

// The name of the path in use, as QZ_ARIA_PATH takes it: "portable", "aesni",
// "aesni-sliced", "vaes-sliced", "gfni-avx2" or "gfni-avx512".
QZ_API const char* PathInUse();

}  // namespace Aria
