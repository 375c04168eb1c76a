// Byte-sliced ARIA-256: many blocks at once, with register i holding byte i of
// every block. Internal to the buffer functions.
//
// A 16x16 byte transpose within each 128-bit lane turns 16 loaded registers into
// that form and back. Then the diffusion layer A is XORs of whole registers: A
// is M (each byte of a 32-bit word becomes the XOR of the word's other three),
// a word mix, a fixed byte permutation (a renaming, free) and the word mix
// again, 72 XORs for all blocks; or, as each output byte is the XOR of 7 input
// bytes, a program of 48 XORs that keeps more registers live (the AVX-512 path
// has its own rounds of three-way XORs). Each register takes one S-box, from AES
// instructions with nibble-table affine fix-ups or from GFNI, and each round key byte is XORed in
// broadcast. No step looks up memory by a secret.
//
// The templates take an Ops type, which supplies the vector type and the
// instructions of one instruction set; each instruction set's file is compiled
// for it alone, and its entry points run only where the processor has it.
#pragma once

#include <cstddef>

namespace qz_aria {

// Entry points, each for `groups` whole groups of blocks from in to out (which
// may be in itself) under the 17 round keys of rk as bytes in the cipher's
// order, from an encryption or a decryption schedule.
constexpr std::size_t kSlicedBlocks = 32;  // with AVX2 (AES-NI, VAES or GFNI)
constexpr std::size_t kGfniBlocks = 64;    // with AVX-512
void CryptSlicedVaes(const unsigned char* in, unsigned char* out, std::size_t groups,
                     const unsigned char* rk);  // AVX2, VAES
void CryptSlicedAesni(const unsigned char* in, unsigned char* out, std::size_t groups,
                      const unsigned char* rk);  // AVX2, AES-NI on each 128-bit half
void CryptSlicedGfni(const unsigned char* in, unsigned char* out, std::size_t groups,
                     const unsigned char* rk);  // AVX-512 F, BW and VL, GFNI
void CryptSlicedGfniAvx2(const unsigned char* in, unsigned char* out, std::size_t groups,
                         const unsigned char* rk);  // AVX2, GFNI

// Whether the processor runs each (the GFNI one always, when it is built
// against SIMDe's portable versions of its instructions).
bool HaveSlicedVaes();
bool HaveSlicedAesni();
bool HaveSlicedGfni();

}  // namespace qz_aria

#if defined(QZ_ARIA_SLICED_IMPL)
#include <cstring>
#include <utility>

// The shared templates, for the files that implement the entry points only.
// Each file instantiates them with Ops of its own, local to it, so that no copy
// compiled for one instruction set serves another file.
namespace qz_aria::sliced {

// Zeroes n bytes in a way the optimiser keeps (the asm claims to read them);
// static, for the same reason.
static inline void WipeLocal(void* p, std::size_t n) {
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Whether an Ops XORs the round keys in after its S-boxes (kKeyAfterSbox).
template <class Ops>
constexpr auto KeyAfterSbox(int) -> decltype(static_cast<bool>(Ops::kKeyAfterSbox)) {
  return Ops::kKeyAfterSbox;
}
template <class Ops>
constexpr bool KeyAfterSbox(long) {
  return false;
}

// Whether an Ops takes A as Sliced::Diffuse's program of XORs (kXorProgram):
// fewer XORs, more registers live.
template <class Ops>
constexpr auto XorProgram(int) -> decltype(static_cast<bool>(Ops::kXorProgram)) {
  return Ops::kXorProgram;
}
template <class Ops>
constexpr bool XorProgram(long) {
  return false;
}

template <class Ops>
struct Sliced {
  using V = typename Ops::V;
  static constexpr std::size_t kBytes = sizeof(V);

  // The in-lane transpose: four rounds of unpacks of register pairs. Fed rows
  // r[j] = (row j of each lane), it leaves in r[k] element bitrev(k) of every
  // row, in row order; fed its own output reordered, it undoes itself.
  static void Network(V r[16]) {
    V y[16];
    Pairs<Ops::Lo8, Ops::Hi8>(r, y);
    Pairs<Ops::Lo16, Ops::Hi16>(y, r);
    Pairs<Ops::Lo32, Ops::Hi32>(r, y);
    Pairs<Ops::Lo64, Ops::Hi64>(y, r);
  }

  // One round of the network: register pairs unpacked, low halves first.
  template <V (*Lo)(V, V), V (*Hi)(V, V)>
  static void Pairs(const V in[16], V out[16]) {
    for (int k = 0; k < 8; ++k) {
      out[k] = Lo(in[2 * k], in[2 * k + 1]);
      out[k + 8] = Hi(in[2 * k], in[2 * k + 1]);
    }
  }

  static constexpr int kBitReverse[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

  // 16 registers of consecutive blocks into x[i] = byte i of every block.
  static void Load(const unsigned char* in, V x[16]) {
    V r[16];
    for (int j = 0; j < 16; ++j) r[j] = Ops::Load(in + kBytes * j);
    Network(r);
    for (int i = 0; i < 16; ++i) x[i] = r[kBitReverse[i]];
  }

  static void Store(const V x[16], unsigned char* out) {
    V r[16];
    for (int j = 0; j < 16; ++j) r[j] = x[j];
    Network(r);
    for (int k = 0; k < 16; ++k) Ops::Store(out + kBytes * kBitReverse[k], r[k]);
  }

  // The diffusion layer A on the 16 bytes of one block, step by step (for keys,
  // not data).
  static void DiffuseBytes(unsigned char b[16]) {
    for (int w = 0; w < 16; w += 4) {
      const int s = b[w] ^ b[w + 1] ^ b[w + 2] ^ b[w + 3];
      for (int k = 0; k < 4; ++k) b[w + k] = static_cast<unsigned char>(b[w + k] ^ s);
    }
    const auto mix = [](unsigned char* x) {
      for (int i = 0; i < 4; ++i) {
        const int t0 = x[i], t1 = x[4 + i], t2 = x[8 + i], t3 = x[12 + i];
        x[i] = static_cast<unsigned char>(t0 ^ t1 ^ t2);
        x[4 + i] = static_cast<unsigned char>(t0 ^ t2 ^ t3);
        x[8 + i] = static_cast<unsigned char>(t0 ^ t1 ^ t3);
        x[12 + i] = static_cast<unsigned char>(t1 ^ t2 ^ t3);
      }
    };
    mix(b);
    unsigned char y[16];
    for (int i = 0; i < 16; ++i) y[i] = b[kP[i]];
    mix(y);
    for (int i = 0; i < 16; ++i) b[i] = y[i];
    WipeLocal(y, sizeof y);
  }

  // The byte permutation P of the diffusion layer.
  static constexpr int kP[16] = {0, 1, 2, 3, 5, 4, 7, 6, 10, 11, 8, 9, 15, 14, 13, 12};

  // A on the registers as 48 XORs of two (not the 72 of M, Mix, P and Mix
  // one after the other): each output byte is the XOR of 7 inputs, and a
  // greedy search for the pairs most outputs share (Paar's method) found this
  // program. v[16 + k] = v[kXorA[k]] ^ v[kXorB[k]], output byte i is
  // v[kXorOut[i]].
  static constexpr int kXors = 48;
  static constexpr unsigned char kXorA[kXors] = {
      1, 11, 8,  0,  4, 2,  15, 5,  6,  3, 6,  1,  12, 4,  14, 11, 7,  0, 9,  2,  3,  5,  18, 0,
      2, 3,  28, 24, 5, 21, 34, 10, 29, 7, 23, 33, 25, 26, 31, 13, 32, 9, 36, 15, 33, 22, 8,  31};
  static constexpr unsigned char kXorB[kXors] = {10, 12, 13, 14, 9,  7,  16, 19, 17, 20, 18, 24,
                                                 21, 22, 25, 23, 10, 13, 28, 15, 26, 8,  27, 36,
                                                 37, 38, 30, 29, 35, 27, 37, 34, 40, 29, 27, 47,
                                                 31, 30, 35, 32, 39, 45, 44, 46, 49, 30, 54, 55};
  static constexpr unsigned char kXorOut[16] = {53, 59, 43, 63, 62, 61, 51, 41,
                                                60, 50, 58, 42, 57, 56, 52, 48};

  template <std::size_t... I>
  static void Xors(V v[16 + kXors], std::index_sequence<I...>) {
    ((v[16 + I] = Ops::Xor(v[kXorA[I]], v[kXorB[I]])), ...);
  }

  static void Diffuse(V x[16]) {
    V v[16 + kXors];
    for (int i = 0; i < 16; ++i) v[i] = x[i];
    Xors(v, std::make_index_sequence<kXors>());
    for (int i = 0; i < 16; ++i) x[i] = v[kXorOut[i]];
  }

  // Key and substitution for the four bytes of word w: the odd rounds' SL1
  // (r even, counting from 0) takes SB1 SB2 SB3 SB4 by position, the even
  // rounds' SL2 SB3 SB4 SB1 SB2. With Ops::kKeyAfterSbox, the S-boxes XOR in
  // row r + 1 of keys instead (which must be arranged for it), and Group XORs
  // row 0 into the input.
  template <bool kSl2, class Keys>
  static void KeyAndSubstitute(V* t, int r, int w, const Keys& keys,
                               const typename Ops::Constants& c) {
    if constexpr (KeyAfterSbox<Ops>(0)) {
      const auto k = [&](int i) { return keys(r + 1, 4 * w + i); };
      t[0] = kSl2 ? Ops::Sb3(t[0], k(0), c) : Ops::Sb1(t[0], k(0), c);
      t[1] = kSl2 ? Ops::Sb4(t[1], k(1), c) : Ops::Sb2(t[1], k(1), c);
      t[2] = kSl2 ? Ops::Sb1(t[2], k(2), c) : Ops::Sb3(t[2], k(2), c);
      t[3] = kSl2 ? Ops::Sb2(t[3], k(3), c) : Ops::Sb4(t[3], k(3), c);
    } else {
      for (int k = 0; k < 4; ++k) t[k] = Ops::Xor(t[k], keys(r, 4 * w + k));
      if (!kSl2) {
        t[0] = Ops::Sb1(t[0], c);
        t[1] = Ops::Sb2(t[1], c);
        t[2] = Ops::Sb3(t[2], c);
        t[3] = Ops::Sb4(t[3], c);
      } else {
        t[0] = Ops::Sb3(t[0], c);
        t[1] = Ops::Sb4(t[1], c);
        t[2] = Ops::Sb1(t[2], c);
        t[3] = Ops::Sb2(t[3], c);
      }
    }
  }

  // Words t0..t3 become (t0^t1^t2, t0^t2^t3, t0^t1^t3, t1^t2^t3).
  static void Mix(V x[16]) {
    for (int b = 0; b < 4; ++b) {
      const V t0 = x[b], t1 = x[4 + b], t2 = x[8 + b], t3 = x[12 + b];
      const V p = Ops::Xor(t0, t1), q = Ops::Xor(t2, t3);
      x[b] = Ops::Xor(p, t2);
      x[4 + b] = Ops::Xor(t0, q);
      x[8 + b] = Ops::Xor(p, t3);
      x[12 + b] = Ops::Xor(t1, q);
    }
  }

  // A round. With Ops::kXorProgram, key and substitution, then A by Diffuse;
  // otherwise one word at a time as far as it goes, so that fewer registers
  // are live at once (Diffuse needs up to 28): key, substitution and M (each
  // byte of a word becomes the XOR of the word's other three, from the XORs of
  // its two halves); then A's rest, Mix . P . Mix, where P exchanges the bytes
  // within the halves of word 1, the halves of word 2, and reverses word 3.
  template <bool kSl2, class Keys>
  static void Round(V x[16], int r, const Keys& keys, const typename Ops::Constants& c) {
    if constexpr (XorProgram<Ops>(0)) {
      for (int w = 0; w < 4; ++w) KeyAndSubstitute<kSl2>(x + 4 * w, r, w, keys, c);
      Diffuse(x);
    } else {
      for (int w = 0; w < 4; ++w) {
        V* t = x + 4 * w;
        KeyAndSubstitute<kSl2>(t, r, w, keys, c);
        const V p = Ops::Xor(t[0], t[1]), q = Ops::Xor(t[2], t[3]);
        const V t0 = t[0], t2 = t[2];
        t[0] = Ops::Xor(t[1], q);
        t[1] = Ops::Xor(t0, q);
        t[2] = Ops::Xor(t[3], p);
        t[3] = Ops::Xor(t2, p);
      }
      Mix(x);
      V y[16];
      for (int i = 0; i < 16; ++i) y[i] = x[kP[i]];
      Mix(y);
      for (int i = 0; i < 16; ++i) x[i] = y[i];
    }
  }

  // One group: 15 rounds of key, substitution and diffusion, then the last
  // key, SL2 and the final key. keys(r, i) is byte i of round key r, broadcast.
  template <class Keys>
  static void Group(const unsigned char* in, unsigned char* out, const Keys& keys,
                    const typename Ops::Constants& c) {
    V x[16];
    Load(in, x);
    if constexpr (KeyAfterSbox<Ops>(0)) {
      for (int i = 0; i < 16; ++i) x[i] = Ops::Xor(x[i], keys(0, i));
    }
    for (int r = 0; r < 14; r += 2) {
      Round<false>(x, r, keys, c);
      Round<true>(x, r + 1, keys, c);
    }
    Round<false>(x, 14, keys, c);
    for (int w = 0; w < 4; ++w) KeyAndSubstitute<true>(x + 4 * w, 15, w, keys, c);
    if constexpr (!KeyAfterSbox<Ops>(0)) {
      for (int i = 0; i < 16; ++i) x[i] = Ops::Xor(x[i], keys(16, i));
    }
    Store(x, out);
    WipeLocal(x, sizeof x);
  }
};

}  // namespace qz_aria::sliced
#endif
