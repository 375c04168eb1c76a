// ARIA key schedules and the one-block transform.
#include <qz/aria.h>

#include <algorithm>

#include "aria/aria_core.h"
#include "aria/aria_portable.h"
#include "aria/aria_simd.h"
#include "common/wipe.h"

namespace {

using namespace qz_aria;

// A 128-bit value as two 64-bit halves, most significant first.
struct Half2 {
  std::uint64_t hi, lo;
};

Half2 Load128(const unsigned char* p) {
  const auto be64 = [](const unsigned char* q) {
    return std::uint64_t{LoadBE(q)} << 32 | LoadBE(q + 4);
  };
  return {be64(p), be64(p + 8)};
}

// Round key k: x XOR (y rotated right by n bits over all 128), stored as native
// words, most significant first. n is public (it depends on k alone).
void StoreRoundKey(unsigned char* roundKeys, int k, const Half2& x, Half2 y, int n) {
  if (n >= 64) y = {y.lo, y.hi};
  const int r = n % 64;  // never 0: the rotations are 19, 31, 67, 97 and 109
  // cppcheck-suppress shiftTooManyBits ; r is never 0 (above)
  const Half2 v{x.hi ^ (y.hi >> r) ^ (y.lo << (64 - r)), x.lo ^ (y.lo >> r) ^ (y.hi << (64 - r))};
  std::uint32_t w[4] = {static_cast<std::uint32_t>(v.hi >> 32), static_cast<std::uint32_t>(v.hi),
                        static_cast<std::uint32_t>(v.lo >> 32), static_cast<std::uint32_t>(v.lo)};
  std::memcpy(roundKeys + 16 * k, w, sizeof w);
}

void XorInto(unsigned char x[16], const unsigned char y[16]) {
  for (int i = 0; i < 16; ++i) x[i] = static_cast<unsigned char>(x[i] ^ y[i]);
}

// The diffusion layer A alone, applied to round key k in place: each byte
// becomes the XOR of the other three of its word, then the odd rounds' mix and
// permutation.
void DiffuseKey(unsigned char* roundKeys, int k) {
  std::uint32_t t[4];
  for (int j = 0; j < 4; ++j) {
    const std::uint32_t x = Key(roundKeys + 16 * k, j);
    t[j] = (x << 8) ^ (x >> 8) ^ (x << 16) ^ (x >> 16) ^ (x << 24) ^ (x >> 24);
  }
  Block b{t[0], t[1], t[2], t[3]};
  Diffuse<true>(b);
  std::uint32_t out[4] = {b.t0, b.t1, b.t2, b.t3};
  std::memcpy(roundKeys + 16 * k, out, sizeof out);
}

}  // namespace

int qz_aria::EncKeySchedule(const unsigned char* key, unsigned char* roundKeys, int keyBits) {
  if (keyBits != 128 && keyBits != 192 && keyBits != 256) return 0;
  // The path is chosen before the key is read: its first choice calls into the
  // C library, which may save every register to the stack to bind the call.
  if (ChosenPath() != Path::kPortable) return EncKeyScheduleAesni(key, roundKeys, keyBits);

  // W0 is the key's first half and KR its second, zero-filled.
  unsigned char w[4][16], kr[16] = {};
  std::memcpy(w[0], key, 16);
  std::memcpy(kr, key + 16, static_cast<std::size_t>(keyBits / 8 - 16));

  // The constants in the order this key size takes them (its size is public).
  const int q = (keyBits - 128) / 64;
  unsigned char ck[3][16];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) StoreBE(ck[i] + 4 * j, kKrk[(q + i) % 3][j]);
  }

  // W1 = FO(W0, CK1) ^ KR, W2 = FE(W1, CK2) ^ W0, W3 = FO(W2, CK3) ^ W1.
  RoundPortable(w[0], ck[0], true, w[1]);
  XorInto(w[1], kr);
  RoundPortable(w[1], ck[1], false, w[2]);
  XorInto(w[2], w[0]);
  RoundPortable(w[2], ck[2], true, w[3]);
  XorInto(w[3], w[1]);

  Half2 b[4];
  for (int i = 0; i < 4; ++i) b[i] = Load128(w[i]);
  const int keys = keyBits == 128 ? 13 : keyBits == 192 ? 15 : 17;
  static const int kRotation[5] = {19, 31, 67, 97, 109};
  for (int k = 0; k < keys; ++k) {
    StoreRoundKey(roundKeys, k, b[k % 4], b[(k + 1) % 4], kRotation[k / 4]);
  }
  return (keyBits + 256) / 32;
}

int qz_aria::DecKeySchedule(const unsigned char* key, unsigned char* roundKeys, int keyBits) {
  const int n = EncKeySchedule(key, roundKeys, keyBits);
  if (n == 0) return 0;

  auto at = [roundKeys](int i) { return roundKeys + 16 * i; };
  std::swap_ranges(at(0), at(1), at(n));
  for (int i = 1; i < n - i; ++i) {
    DiffuseKey(roundKeys, i);
    DiffuseKey(roundKeys, n - i);
    std::swap_ranges(at(i), at(i + 1), at(n - i));
  }
  DiffuseKey(roundKeys, n / 2);
  return n;
}

int EncKeySetup(const unsigned char* key, unsigned char* roundKeys, int keyBits) {
  const int rounds = EncKeySchedule(key, roundKeys, keyBits);
  qz::BurnStack<kKeySetupBurn>();
  ClearRegisters();
  return rounds;
}

int DecKeySetup(const unsigned char* key, unsigned char* roundKeys, int keyBits) {
  const int rounds = DecKeySchedule(key, roundKeys, keyBits);
  qz::BurnStack<kKeySetupBurn>();
  ClearRegisters();
  return rounds;
}

void Crypt(const unsigned char* in, int rounds, const unsigned char* roundKeys,
           unsigned char* out) {
  rounds = rounds <= 12 ? 12 : rounds <= 14 ? 14 : 16;
  if (ChosenPath() != Path::kPortable) {
    CryptOneAesni(in, rounds, roundKeys, out);
    ClearRegisters();
    return;
  }
  // The portable rounds take the keys as bytes in the cipher's order.
  unsigned char keyBytes[272];
  for (int i = 0; i < 4 * (rounds + 1); ++i) StoreBE(keyBytes + 4 * i, Key(roundKeys, i));
  CryptPortableBlocks(in, out, 1, keyBytes, rounds);
  qz::Wipe(keyBytes, sizeof keyBytes);
  ClearRegisters();
}

const char* Aria::PathInUse() { return PathName(ChosenPath()); }
