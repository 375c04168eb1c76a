// Bitsliced ARIA in plain C++; see aria_portable.h. No memory access depends
// on the key or the data, and no branch does: the circuits take the same steps
// for every value.
#define QZ_ARIA_SLICED_IMPL
#include "aria/aria_portable.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "aria/aria_sliced.h"

namespace qz_aria {
namespace {

using W = std::uint64_t;
using sliced::WipeLocal;

#define QZ_PORTABLE_INLINE inline __attribute__((always_inline))

// An affine map of bytes: bit i of the result is the parity of x & rows[i],
// flipped where c has bit i.
struct AffineMap {
  unsigned char rows[8];
  unsigned char c;
};

// The maps before and after the inversion, by S-box (SB1..SB4). The inversion
// works in GF((2^4)^2), GF(2^4) being GF(2)[z]/(z^4 + z + 1) and the field over
// it GF(2^4)[Y]/(Y^2 + Y + 8), an element aY + b held as the byte a:b; the
// bytes of AES's field map to it linearly (x to the root 0x20 of AES's
// polynomial). So SB1 and SB2 are the change of basis, the inversion, and the
// way back folded into their own affine map; SB3 and SB4 their affine map folded
// into the change of basis, the inversion, and the way back. The tests check
// every circuit on all 256 bytes.
constexpr AffineMap kPre[4] = {{{0xa1, 0x04, 0xfc, 0x18, 0x70, 0xd2, 0xac, 0xa0}, 0x00},
                               {{0xa1, 0x04, 0xfc, 0x18, 0x70, 0xd2, 0xac, 0xa0}, 0x00},
                               {{0x62, 0x92, 0x12, 0x6f, 0xf7, 0x78, 0x71, 0xc6}, 0x47},
                               {{0x07, 0x50, 0x02, 0xf0, 0x5c, 0x27, 0x88, 0x1f}, 0xdf}};
constexpr AffineMap kPost[4] = {{{0x45, 0x3f, 0x69, 0x25, 0x3b, 0xee, 0xd0, 0x06}, 0x63},
                                {{0x7c, 0x04, 0x79, 0x6b, 0xea, 0x21, 0xe8, 0x2b}, 0xe2},
                                {{0x81, 0xb0, 0x02, 0xc2, 0xca, 0x54, 0x8e, 0xd4}, 0x00},
                                {{0x81, 0xb0, 0x02, 0xc2, 0xca, 0x54, 0x8e, 0xd4}, 0x00}};

// Product in GF(2^4) of the bit planes a and b.
QZ_PORTABLE_INLINE void Mul16(const W a[4], const W b[4], W r[4]) {
  const W c0 = a[0] & b[0];
  const W c1 = (a[0] & b[1]) ^ (a[1] & b[0]);
  const W c2 = (a[0] & b[2]) ^ (a[1] & b[1]) ^ (a[2] & b[0]);
  const W c3 = (a[0] & b[3]) ^ (a[1] & b[2]) ^ (a[2] & b[1]) ^ (a[3] & b[0]);
  const W c4 = (a[1] & b[3]) ^ (a[2] & b[2]) ^ (a[3] & b[1]);
  const W c5 = (a[2] & b[3]) ^ (a[3] & b[2]);
  const W c6 = a[3] & b[3];
  // z^4 = z + 1, z^5 = z^2 + z, z^6 = z^3 + z^2.
  r[0] = c0 ^ c4;
  r[1] = c1 ^ c4 ^ c5;
  r[2] = c2 ^ c5 ^ c6;
  r[3] = c3 ^ c6;
}

// Inverse in GF(2^4) (0 to 0), each bit from its algebraic normal form.
QZ_PORTABLE_INLINE void Inv16(const W x[4], W r[4]) {
  const W x01 = x[0] & x[1], x02 = x[0] & x[2], x12 = x[1] & x[2];
  const W x03 = x[0] & x[3], x13 = x[1] & x[3], x23 = x[2] & x[3];
  const W x012 = x01 & x[2], x013 = x01 & x[3], x023 = x02 & x[3], x123 = x12 & x[3];
  r[0] = x[0] ^ x[1] ^ x[2] ^ x[3] ^ x02 ^ x12 ^ x012 ^ x123;
  r[1] = x[3] ^ x01 ^ x02 ^ x12 ^ x13 ^ x013;
  r[2] = x[2] ^ x[3] ^ x01 ^ x02 ^ x03 ^ x023;
  r[3] = x[1] ^ x[2] ^ x[3] ^ x03 ^ x13 ^ x23 ^ x123;
}

// Inverse in the tower field (0 to 0), y[0..3] being b and y[4..7] a: with
// d = 8a^2 + ab + b^2, the inverse of aY + b is (a/d)Y + (a + b)/d.
QZ_PORTABLE_INLINE void Invert(W y[8]) {
  const W* b = y;
  const W* a = y + 4;
  W ab[4];
  Mul16(a, b, ab);
  const W d[4] = {a[2] ^ b[0] ^ b[2] ^ ab[0], a[1] ^ a[2] ^ a[3] ^ b[2] ^ ab[1],
                  a[1] ^ b[1] ^ b[3] ^ ab[2], a[0] ^ a[2] ^ a[3] ^ b[3] ^ ab[3]};
  W di[4];
  Inv16(d, di);
  const W sum[4] = {a[0] ^ b[0], a[1] ^ b[1], a[2] ^ b[2], a[3] ^ b[3]};
  W hi[4], lo[4];
  Mul16(a, di, hi);
  Mul16(sum, di, lo);
  for (int i = 0; i < 4; ++i) {
    y[i] = lo[i];
    y[4 + i] = hi[i];
  }
}

// ---- Groups of 64 blocks: bit b of every word from block b. ----

// Row i of an affine map on bit planes, its terms chosen at compile time.
template <bool kAfter, int K, int I, int... J>
QZ_PORTABLE_INLINE W MapRow(const W x[8], std::integer_sequence<int, J...>) {
  constexpr AffineMap m = kAfter ? kPost[K] : kPre[K];
  W r = ((m.c >> I) & 1) != 0 ? ~W{0} : W{0};
  ((r ^= ((m.rows[I] >> J) & 1) != 0 ? x[J] : W{0}), ...);
  return r;
}

template <bool kAfter, int K, int... I>
QZ_PORTABLE_INLINE void Map(const W x[8], W y[8], std::integer_sequence<int, I...>) {
  ((y[I] = MapRow<kAfter, K, I>(x, std::make_integer_sequence<int, 8>())), ...);
}

// S-box K + 1 on the eight planes of one byte position, in place.
template <int K>
QZ_PORTABLE_INLINE void SBox(W x[8]) {
  W y[8];
  Map<false, K>(x, y, std::make_integer_sequence<int, 8>());
  Invert(y);
  Map<true, K>(y, x, std::make_integer_sequence<int, 8>());
}

// One byte position of 64 blocks: plane j holds bit j.
struct Byte {
  W p[8];
};

// Round key bytes XORed in: a plane flipped where the key byte has its bit.
QZ_PORTABLE_INLINE void AddKey(Byte x[16], const unsigned char* key) {
  for (int i = 0; i < 16; ++i) {
    // cppcheck-suppress constStatement ; a plane is XORed, not read and dropped
    for (int j = 0; j < 8; ++j) x[i].p[j] ^= W{0} - ((key[i] >> j) & 1u);
  }
}

// SL1 (SB1 SB2 SB3 SB4 by position in each word) or SL2 (SB3 SB4 SB1 SB2).
template <bool kSl2>
QZ_PORTABLE_INLINE void Substitute(Byte x[16]) {
  for (int w = 0; w < 16; w += 4) {
    SBox<kSl2 ? 2 : 0>(x[w].p);
    SBox<kSl2 ? 3 : 1>(x[w + 1].p);
    SBox<kSl2 ? 0 : 2>(x[w + 2].p);
    SBox<kSl2 ? 1 : 3>(x[w + 3].p);
  }
}

// The diffusion layer, plane by plane, as the byte-sliced paths' program of 48
// XORs (aria_sliced.h).
struct PlaneOps {
  using V = W;
  struct Constants {};
};
using Program = sliced::Sliced<PlaneOps>;

template <int... I>
QZ_PORTABLE_INLINE void Xors(W v[16 + Program::kXors], std::integer_sequence<int, I...>) {
  ((v[16 + I] = v[Program::kXorA[I]] ^ v[Program::kXorB[I]]), ...);
}

QZ_PORTABLE_INLINE void Diffuse(Byte x[16]) {
  for (int j = 0; j < 8; ++j) {
    W v[16 + Program::kXors];
    for (int i = 0; i < 16; ++i) v[i] = x[i].p[j];
    Xors(v, std::make_integer_sequence<int, Program::kXors>());
    for (int i = 0; i < 16; ++i) x[i].p[j] = v[Program::kXorOut[i]];
  }
}

template <bool kSl2>
QZ_PORTABLE_INLINE void BulkRound(Byte x[16], const unsigned char* key) {
  AddKey(x, key);
  Substitute<kSl2>(x);
  Diffuse(x);
}

QZ_PORTABLE_INLINE W Load64(const unsigned char* p) {
  W v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

QZ_PORTABLE_INLINE void Store64(unsigned char* p, W v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Transposes the 64x64 bit matrix of rows r (bit c of row k to bit k of row c).
void Transpose64(W r[64]) {
  W m = 0x00000000ffffffffull;
  for (int j = 32; j != 0; j >>= 1, m ^= m << j) {
    for (int k = 0; k < 64; k = (k + j + 1) & ~j) {
      const W t = ((r[k] >> j) ^ r[k + j]) & m;
      r[k + j] ^= t;
      r[k] ^= t << j;
    }
  }
}

void Group(const unsigned char* in, unsigned char* out, const unsigned char* rk) {
  Byte x[16];
  W rows[64];
  // Bytes 8h..8h+7 of each block as a row: after the transpose, row 8k + j is
  // bit j of byte 8h + k of every block.
  for (int h = 0; h < 2; ++h) {
    for (int b = 0; b < 64; ++b) rows[b] = Load64(in + 16 * b + 8 * h);
    Transpose64(rows);
    for (int k = 0; k < 8; ++k) {
      for (int j = 0; j < 8; ++j) x[8 * h + k].p[j] = rows[8 * k + j];
    }
  }
  for (int r = 0; r < 14; r += 2) {
    BulkRound<false>(x, rk + 16 * r);
    BulkRound<true>(x, rk + 16 * (r + 1));
  }
  BulkRound<false>(x, rk + 16 * 14);
  AddKey(x, rk + 16 * 15);
  Substitute<true>(x);
  AddKey(x, rk + 16 * 16);
  for (int h = 0; h < 2; ++h) {
    for (int k = 0; k < 8; ++k) {
      for (int j = 0; j < 8; ++j) rows[8 * k + j] = x[8 * h + k].p[j];
    }
    Transpose64(rows);
    for (int b = 0; b < 64; ++b) Store64(out + 16 * b + 8 * h, rows[b]);
  }
  WipeLocal(x, sizeof x);
  WipeLocal(rows, sizeof rows);
}

// ---- Up to four blocks: block b in bits 16b..16b+15 of every word, byte k of
// the block at bit 16b + k. ----

constexpr W kLanes = 0x0001000100010001ull;  // a 16-bit pattern in every lane

// An affine map that differs by position: bit i of the result is the XOR of
// x[j] & l[i][j] over j, then c[i], each mask taking the lanes' bits of the
// positions whose S-box's map has that term.
struct LaneMap {
  W l[8][8];
  W c[8];
};

// The map before (kAfter false) or after the inversion for SL1 (SB1 SB2 SB3 SB4
// by position in each word) or SL2 (SB3 SB4 SB1 SB2).
constexpr LaneMap MakeLaneMap(bool after, bool sl2) {
  LaneMap m{};
  for (int k = 0; k < 4; ++k) {
    const W positions = (kLanes * 0x1111) << ((k + (sl2 ? 2 : 0)) % 4);
    const AffineMap& a = after ? kPost[k] : kPre[k];
    for (int i = 0; i < 8; ++i) {
      for (int j = 0; j < 8; ++j) {
        if (((a.rows[i] >> j) & 1) != 0) m.l[i][j] |= positions;
      }
      if (((a.c >> i) & 1) != 0) m.c[i] |= positions;
    }
  }
  return m;
}

constexpr LaneMap kLaneMaps[2][2] = {{MakeLaneMap(false, false), MakeLaneMap(true, false)},
                                     {MakeLaneMap(false, true), MakeLaneMap(true, true)}};

QZ_PORTABLE_INLINE void LaneApply(const LaneMap& m, const W x[8], W y[8]) {
  for (int i = 0; i < 8; ++i) {
    W r = m.c[i];
    for (int j = 0; j < 8; ++j) r ^= x[j] & m.l[i][j];
    y[i] = r;
  }
}

template <bool kSl2>
QZ_PORTABLE_INLINE void LaneSubstitute(W p[8]) {
  W y[8];
  LaneApply(kLaneMaps[kSl2][0], p, y);
  Invert(y);
  LaneApply(kLaneMaps[kSl2][1], y, p);
}

// The diffusion layer on one plane, word w of a block being bits 4w..4w+3 of
// its lane: M (each byte becomes the XOR of the other three of its word: the
// word's parity added to each), the word mix, the byte permutation P, the mix.
QZ_PORTABLE_INLINE W LaneM(W x) {
  W t = x ^ (x >> 1);
  t ^= t >> 2;
  return x ^ ((t & (kLanes * 0x1111)) * 0xf);
}

// Words t0..t3 become (t0^t1^t2, t0^t2^t3, t0^t1^t3, t1^t2^t3): the XOR of all
// four with t3, t1, t2, t0 in turn.
QZ_PORTABLE_INLINE W LaneMix(W x) {
  W u = x ^ (x >> 4);
  u ^= u >> 8;
  const W all = (u & (kLanes * 0x000f)) * 0x1111;
  const W swapped =
      (x & (kLanes * 0x0ff0)) | ((x >> 12) & (kLanes * 0x000f)) | ((x & (kLanes * 0x000f)) << 12);
  return all ^ swapped;
}

// P: the bytes of word 1 exchanged in pairs, the halves of word 2 exchanged,
// word 3 reversed.
QZ_PORTABLE_INLINE W LaneP(W x) {
  const W y =
      (x & (kLanes * 0x0f0f)) | ((x >> 1) & (kLanes * 0x5050)) | ((x << 1) & (kLanes * 0xa0a0));
  return (y & (kLanes * 0x00ff)) | ((y >> 2) & (kLanes * 0x3300)) | ((y << 2) & (kLanes * 0xcc00));
}

QZ_PORTABLE_INLINE W LaneA(W x) { return LaneMix(LaneP(LaneMix(LaneM(x)))); }

// A round on up to four blocks, or, with kOne, on the block in lane 0 alone:
// the diffusion layer then takes the eight planes four to a word, each in a
// lane of its own (what is above lane 0 of a plane does not matter).
template <bool kSl2, bool kOne = false>
QZ_PORTABLE_INLINE void LaneRound(W p[8], const W k[8]) {
  for (int j = 0; j < 8; ++j) p[j] ^= k[j];
  LaneSubstitute<kSl2>(p);
  if constexpr (kOne) {
    W packed[2] = {0, 0};
    for (int j = 0; j < 8; ++j) packed[j / 4] |= (p[j] & 0xffff) << (16 * (j % 4));
    packed[0] = LaneA(packed[0]);
    packed[1] = LaneA(packed[1]);
    for (int j = 0; j < 8; ++j) p[j] = packed[j / 4] >> (16 * (j % 4));
  } else {
    for (int j = 0; j < 8; ++j) p[j] = LaneA(p[j]);
  }
}

// Transposes the 8x8 bit matrix in a word (bit j of byte i to bit i of byte j).
QZ_PORTABLE_INLINE W Transpose8(W x) {
  W t = (x ^ (x >> 7)) & 0x00aa00aa00aa00aaull;
  x ^= t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000cccc0000ccccull;
  x ^= t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000f0f0f0f0ull;
  return x ^ t ^ (t << 28);
}

// Transposes the 8x8 byte matrix of eight words (byte j of word q to byte q of
// word j).
QZ_PORTABLE_INLINE void TransposeBytes(W w[8]) {
  const auto swap = [&w](int q, int s, W m) {
    const W t = ((w[q] >> s) ^ w[q + s / 8]) & m;
    w[q + s / 8] ^= t;
    w[q] ^= t << s;
  };
  for (int q = 0; q < 4; ++q) swap(q, 32, 0x00000000ffffffffull);
  for (int q : {0, 1, 4, 5}) swap(q, 16, 0x0000ffff0000ffffull);
  for (int q = 0; q < 8; q += 2) swap(q, 8, 0x00ff00ff00ff00ffull);
}

// 64 bytes (four blocks) into planes and back.
QZ_PORTABLE_INLINE void ToLanes(const unsigned char* in, W p[8]) {
  for (int q = 0; q < 8; ++q) p[q] = Transpose8(Load64(in + 8 * q));
  TransposeBytes(p);
}

QZ_PORTABLE_INLINE void FromLanes(W p[8], unsigned char* out) {
  TransposeBytes(p);
  for (int q = 0; q < 8; ++q) Store64(out + 8 * q, Transpose8(p[q]));
}

// A round key's planes, the same in every lane.
QZ_PORTABLE_INLINE void KeyLanes(const unsigned char* key, W k[8]) {
  const W lo = Transpose8(Load64(key)), hi = Transpose8(Load64(key + 8));
  for (int j = 0; j < 8; ++j) {
    k[j] = (((lo >> (8 * j)) & 0xff) | (((hi >> (8 * j)) & 0xff) << 8)) * kLanes;
  }
}

// Fewer blocks than this go four at a time; more are padded out to a group of
// 64, which costs about as much as 16 four at a time.
constexpr std::size_t kLaneLimit = 16;

}  // namespace

void CryptPortableGroups(const unsigned char* in, unsigned char* out, std::size_t groups,
                         const unsigned char* rk) {
  for (std::size_t g = 0; g < groups; ++g) Group(in + 1024 * g, out + 1024 * g, rk);
}

void CryptPortableBlocks(const unsigned char* in, unsigned char* out, std::size_t blocks,
                         const unsigned char* rk, int rounds) {
  if (rounds == 16 && blocks >= kLaneLimit) {
    CryptPortableGroups(in, out, blocks / kPortableBlocks, rk);
    const std::size_t done = blocks / kPortableBlocks * kPortableBlocks;
    in += 16 * done;
    out += 16 * done;
    blocks -= done;
    if (blocks >= kLaneLimit) {
      unsigned char group[16 * kPortableBlocks] = {};
      std::memcpy(group, in, 16 * blocks);
      CryptPortableGroups(group, group, 1, rk);
      std::memcpy(out, group, 16 * blocks);
      WipeLocal(group, sizeof group);
      return;
    }
  }
  W keys[17][8];
  for (int r = 0; r <= rounds; ++r) KeyLanes(rk + 16 * r, keys[r]);
  for (std::size_t i = 0; i < blocks; i += 4) {
    const std::size_t n = std::min<std::size_t>(4, blocks - i);
    unsigned char chunk[64] = {};
    std::memcpy(chunk, in + 16 * i, 16 * n);
    W p[8];
    ToLanes(chunk, p);
    if (n == 1) {
      for (int r = 0; r + 1 < rounds; r += 2) {
        LaneRound<false, true>(p, keys[r]);
        if (r + 2 < rounds) LaneRound<true, true>(p, keys[r + 1]);
      }
    } else {
      for (int r = 0; r + 1 < rounds; r += 2) {
        LaneRound<false>(p, keys[r]);
        if (r + 2 < rounds) LaneRound<true>(p, keys[r + 1]);
      }
    }
    for (int j = 0; j < 8; ++j) p[j] ^= keys[rounds - 1][j];
    LaneSubstitute<true>(p);
    for (int j = 0; j < 8; ++j) p[j] ^= keys[rounds][j];
    FromLanes(p, chunk);
    std::memcpy(out + 16 * i, chunk, 16 * n);
    WipeLocal(chunk, sizeof chunk);
    WipeLocal(p, sizeof p);
  }
  WipeLocal(keys, sizeof keys);
}

void RoundPortable(const unsigned char in[16], const unsigned char key[16], bool odd,
                   unsigned char out[16]) {
  unsigned char chunk[64] = {};
  std::memcpy(chunk, in, 16);
  W p[8], k[8];
  ToLanes(chunk, p);
  KeyLanes(key, k);
  if (odd) {
    LaneRound<false, true>(p, k);
  } else {
    LaneRound<true, true>(p, k);
  }
  FromLanes(p, chunk);
  std::memcpy(out, chunk, 16);
  WipeLocal(chunk, sizeof chunk);
  WipeLocal(p, sizeof p);
  WipeLocal(k, sizeof k);
}

void PortableSBox(int box, const unsigned char in[256], unsigned char out[256]) {
  for (int g = 0; g < 4; ++g) {
    W x[8] = {};
    for (int b = 0; b < 64; ++b) {
      for (int j = 0; j < 8; ++j) x[j] |= W{(in[64 * g + b] >> j) & 1u} << b;
    }
    switch (box) {
      case 1:
        SBox<0>(x);
        break;
      case 2:
        SBox<1>(x);
        break;
      case 3:
        SBox<2>(x);
        break;
      default:
        SBox<3>(x);
        break;
    }
    for (int b = 0; b < 64; ++b) {
      unsigned v = 0;
      for (int j = 0; j < 8; ++j) v |= static_cast<unsigned>((x[j] >> b) & 1) << j;
      out[64 * g + b] = static_cast<unsigned char>(v);
    }
  }
}

}  // namespace qz_aria
