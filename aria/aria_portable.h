// ARIA in plain C++ for any processor, bitsliced: no step looks up memory or
// branches by the key or the data. Internal.
//
// All four S-boxes are affine maps around inversion in GF(2^8): SB1 is the AES
// S-box and SB3 its inverse; SB2 and SB4 are variants with other affine maps.
// Each S-box is one Boolean circuit for that inversion, computed in the tower
// field GF((2^4)^2), with the change of basis folded into the affine maps before
// and after it. The circuit works on bit planes: word j holds bit j of many
// bytes, so one pass of it substitutes all of them.
//
// Two layouts:
// - groups of 64 blocks, bit b of each word from block b: every byte position
//   has its own eight words and takes its own S-box;
// - up to 4 blocks, a 16-bit lane of each word to a block: the S-boxes of all
//   positions run as one circuit whose affine maps differ by lane, and the
//   diffusion layer works on the lanes with shifts and masks. One block costs
//   as much as four, far less than a group of 64.
#pragma once

#include <cstddef>

namespace qz_aria {

constexpr std::size_t kPortableBlocks = 64;

// `groups` groups of 64 blocks from in to out (which may be in itself), 16
// rounds, under the 17 round keys of rk as bytes in the cipher's order (byte 0
// first), from an encryption or a decryption schedule.
void CryptPortableGroups(const unsigned char* in, unsigned char* out, std::size_t groups,
                         const unsigned char* rk);

// Any number of blocks, four at a time, with `rounds` rounds (12, 14 or 16)
// under the rounds + 1 round keys of rk as bytes in the cipher's order.
void CryptPortableBlocks(const unsigned char* in, unsigned char* out, std::size_t blocks,
                         const unsigned char* rk, int rounds);

// One round function of the key schedule: out = A(SL(in ^ key)), with SL1 when
// odd is true (FO) and SL2 otherwise (FE). out may be in.
void RoundPortable(const unsigned char in[16], const unsigned char key[16], bool odd,
                   unsigned char out[16]);

// SB1..SB4 (box 1..4) of each of 256 bytes through the circuit, for tests.
void PortableSBox(int box, const unsigned char in[256], unsigned char out[256]);

}  // namespace qz_aria
