// Whole-buffer ARIA-256 in ECB mode under a text key, with zero padding.
#include <qz/aria.h>

#include <cstring>

#include "aria/aria_core.h"
#include "common/wipe.h"

namespace {

using KeySetup = int (*)(const unsigned char*, unsigned char*, int);

constexpr int kRounds = 16;   // ARIA-256
constexpr int kInFlight = 2;  // independent blocks transformed together

unsigned long Transform(KeySetup setup, const char* keyText, const unsigned char* src,
                        unsigned long srcLen, unsigned char* dst, unsigned long dstCap) {
  // A length within 15 of the top would wrap when padded: no buffer is that large.
  if (srcLen > static_cast<unsigned long>(-1) - 15) return 0;
  const unsigned long padded = (srcLen + 15) / 16 * 16;
  if (dstCap < padded) return 0;
  if (srcLen == 0) {
    std::memset(dst, 0, dstCap);
    return 0;
  }

  unsigned char key[32] = {};
  std::size_t keyLen = std::strlen(keyText);
  if (keyLen > sizeof key) keyLen = sizeof key;
  std::memcpy(key, keyText, keyLen);
  alignas(16) unsigned char roundKeys[272];
  setup(key, roundKeys, 256);

  // Whole blocks go straight from src to dst, several at a time; only the
  // last, partial block is copied out to be padded. Each group is read before it
  // is written, so dst may be src itself.
  const unsigned long whole = srcLen / 16;
  unsigned long i = 0;
  for (; i + kInFlight <= whole; i += kInFlight) {
    qz_aria::CryptBlocks<kInFlight>(src + 16 * i, kRounds, roundKeys, dst + 16 * i);
  }
  for (; i < whole; ++i) qz_aria::CryptBlocks<1>(src + 16 * i, kRounds, roundKeys, dst + 16 * i);
  unsigned char last[16] = {};
  if (const unsigned long tail = srcLen % 16; tail != 0) {
    std::memcpy(last, src + 16 * whole, tail);
    qz_aria::CryptBlocks<1>(last, kRounds, roundKeys, dst + 16 * whole);
  }
  std::memset(dst + padded, 0, dstCap - padded);

  qz::Wipe(key, sizeof key);
  qz::Wipe(roundKeys, sizeof roundKeys);
  qz::Wipe(last, sizeof last);
  return padded;
}

}  // namespace

unsigned long Aria::Encrypt(const char* keyText, const unsigned char* src, unsigned long srcLen,
                            unsigned char* dst, unsigned long dstCap) {
  return Transform(EncKeySetup, keyText, src, srcLen, dst, dstCap);
}

unsigned long Aria::Decrypt(const char* keyText, const unsigned char* src, unsigned long srcLen,
                            unsigned char* dst, unsigned long dstCap) {
  return Transform(DecKeySetup, keyText, src, srcLen, dst, dstCap);
}
