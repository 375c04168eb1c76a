// ARIA key schedules and the one-block transform.
#include <qz/aria.h>

#include "aria/aria_core.h"
#include "common/wipe.h"

namespace {

using namespace qz_aria;

// The 128-bit value w0..w3 (w0 most significant) rotated right by n bits, XORed
// into x, stored as round key k (native words).
void StoreRoundKey(unsigned char* roundKeys, int k, const std::uint32_t x[4],
                   const std::uint32_t y[4], int n) {
  const int q = 4 - n / 32;
  const int r = n % 32;
  for (int j = 0; j < 4; ++j) {
    const std::uint32_t w = x[j] ^ (y[(q + j) % 4] >> r) ^ (y[(q + j + 3) % 4] << (32 - r));
    std::memcpy(roundKeys + 16 * k + 4 * j, &w, 4);
  }
}

void XorInto(Block& x, const Block& y) {
  x.t0 ^= y.t0;
  x.t1 ^= y.t1;
  x.t2 ^= y.t2;
  x.t3 ^= y.t3;
}

void XorInto(Block& x, const std::uint32_t y[4]) { XorInto(x, Block{y[0], y[1], y[2], y[3]}); }

// The diffusion layer A alone, applied to round key k in place.
void Diffuse(unsigned char* roundKeys, int k) {
  std::uint32_t t[4];
  for (int j = 0; j < 4; ++j) {
    const std::uint32_t x = Key(roundKeys + 16 * k, j);
    t[j] = (x << 8) ^ (x >> 8) ^ (x << 16) ^ (x >> 16) ^ (x << 24) ^ (x >> 24);
  }
  Mix(t[0], t[1], t[2], t[3]);
  t[1] = SwapHalves(t[1]);
  t[2] = Rotate16(t[2]);
  t[3] = Reverse(t[3]);
  Mix(t[0], t[1], t[2], t[3]);
  std::memcpy(roundKeys + 16 * k, t, sizeof t);
}

}  // namespace

int EncKeySetup(const unsigned char* key, unsigned char* roundKeys, int keyBits) {
  if (keyBits != 128 && keyBits != 192 && keyBits != 256) return 0;

  State<1> w0, w1, w2, w3;
  std::uint32_t kr[4] = {0, 0, 0, 0};
  w0.b[0] = {LoadBE(key), LoadBE(key + 4), LoadBE(key + 8), LoadBE(key + 12)};
  if (keyBits > 128) {
    kr[0] = LoadBE(key + 16);
    kr[1] = LoadBE(key + 20);
  }
  if (keyBits > 192) {
    kr[2] = LoadBE(key + 24);
    kr[3] = LoadBE(key + 28);
  }

  const int q = (keyBits - 128) / 64;
  unsigned char ck[3][16];
  for (int i = 0; i < 3; ++i) std::memcpy(ck[i], KRK[(q + i) % 3], 16);

  // W1 = FO(W0, CK1) ^ KR, W2 = FE(W1, CK2) ^ W0, W3 = FO(W2, CK3) ^ W1.
  w1 = w0;
  Odd(w1, ck[0]);
  XorInto(w1.b[0], kr);
  w2 = w1;
  Even(w2, ck[1]);
  XorInto(w2.b[0], w0.b[0]);
  w3 = w2;
  Odd(w3, ck[2]);
  XorInto(w3.b[0], w1.b[0]);

  std::uint32_t w[4][4];
  for (int i = 0; i < 4; ++i) {
    const Block& b = (i == 0 ? w0 : i == 1 ? w1 : i == 2 ? w2 : w3).b[0];
    w[i][0] = b.t0;
    w[i][1] = b.t1;
    w[i][2] = b.t2;
    w[i][3] = b.t3;
  }
  const int keys = keyBits == 128 ? 13 : keyBits == 192 ? 15 : 17;
  static const int kRotation[5] = {19, 31, 67, 97, 109};
  for (int k = 0; k < keys; ++k) {
    StoreRoundKey(roundKeys, k, w[k % 4], w[(k + 1) % 4], kRotation[k / 4]);
  }

  qz::Wipe(w, sizeof w);
  qz::Wipe(&w0, sizeof w0);
  qz::Wipe(&w1, sizeof w1);
  qz::Wipe(&w2, sizeof w2);
  qz::Wipe(&w3, sizeof w3);
  qz::Wipe(kr, sizeof kr);
  return (keyBits + 256) / 32;
}

int DecKeySetup(const unsigned char* key, unsigned char* roundKeys, int keyBits) {
  const int n = EncKeySetup(key, roundKeys, keyBits);
  if (n == 0) return 0;

  unsigned char tmp[16];
  std::memcpy(tmp, roundKeys, 16);
  std::memcpy(roundKeys, roundKeys + 16 * n, 16);
  std::memcpy(roundKeys + 16 * n, tmp, 16);
  for (int i = 1; i < n - i; ++i) {
    Diffuse(roundKeys, i);
    Diffuse(roundKeys, n - i);
    std::memcpy(tmp, roundKeys + 16 * i, 16);
    std::memcpy(roundKeys + 16 * i, roundKeys + 16 * (n - i), 16);
    std::memcpy(roundKeys + 16 * (n - i), tmp, 16);
  }
  Diffuse(roundKeys, n / 2);
  qz::Wipe(tmp, sizeof tmp);
  return n;
}

void Crypt(const unsigned char* in, int rounds, const unsigned char* roundKeys,
           unsigned char* out) {
  CryptBlocks<1>(in, rounds, roundKeys, out);
}
