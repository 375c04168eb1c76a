// Whole-buffer ARIA-256 in ECB mode under a text key, with zero padding.
#include <qz/aria.h>

#include <cstring>

#include "aria/aria_core.h"
#include "aria/aria_portable.h"
#include "aria/aria_simd.h"
#include "aria/aria_sliced.h"
#include "common/wipe.h"

namespace {

using KeySetup = int (*)(const unsigned char*, unsigned char*, int);

constexpr int kRounds = 16;  // ARIA-256

// Whole blocks from in to out (in may be out: each group is read before it is
// written): the largest groups through the chosen path, what is left through
// the next slower ones, the last few two to an AVX2 register or, on the
// portable path, by its own code for a few blocks.
void CryptWhole(const unsigned char* in, unsigned char* out, unsigned long blocks,
                const unsigned char* keyBytes, qz_aria::Path path) {
  using qz_aria::Path;
  const auto take = [&](std::size_t groupBlocks, auto crypt) {
    const unsigned long groups = blocks / groupBlocks;
    if (groups == 0) return;
    crypt(in, out, groups, keyBytes);
    in += 16 * groupBlocks * groups;
    out += 16 * groupBlocks * groups;
    blocks -= groupBlocks * groups;
  };
  if (path == Path::kGfni) {
    take(qz_aria::kGfniBlocks, qz_aria::CryptSlicedGfni);
    path = Path::kGfniAvx2;  // which runs wherever that one does
  }
  if (path == Path::kGfniAvx2) take(qz_aria::kSlicedBlocks, qz_aria::CryptSlicedGfniAvx2);
  if (path == Path::kSlicedVaes) take(qz_aria::kSlicedBlocks, qz_aria::CryptSlicedVaes);
  if (path == Path::kSlicedAesni) take(qz_aria::kSlicedBlocks, qz_aria::CryptSlicedAesni);
  if (blocks == 0) return;
  if (path != Path::kPortable) {
    qz_aria::CryptBlocksSimd(in, out, blocks, keyBytes);
    return;
  }
  qz_aria::CryptPortableBlocks(in, out, blocks, keyBytes, kRounds);
}

__attribute__((noinline)) unsigned long Transform(KeySetup setup, const char* keyText,
                                                  const unsigned char* src, unsigned long srcLen,
                                                  unsigned char* dst, unsigned long dstCap) {
  // A length within 15 of the top would wrap when padded: no buffer is that large.
  if (srcLen > static_cast<unsigned long>(-1) - 15) return 0;
  const unsigned long padded = (srcLen + 15) / 16 * 16;
  if (dstCap < padded) return 0;
  if (srcLen == 0) {
    std::memset(dst, 0, dstCap);
    return 0;
  }

  // Only the first 32 bytes count, so no more are read: a key of exactly 32
  // bytes need not be NUL-terminated.
  unsigned char key[32] = {};
  std::memcpy(key, keyText, strnlen(keyText, sizeof key));
  alignas(16) unsigned char roundKeys[272];
  setup(key, roundKeys, 256);

  // The rounds take the round keys as bytes in the cipher's order.
  alignas(16) unsigned char keyBytes[272];
  const qz_aria::Path path = qz_aria::ChosenPath();
  for (int i = 0; i < 17 * 4; ++i) qz_aria::StoreBE(keyBytes + 4 * i, qz_aria::Key(roundKeys, i));

  // Whole blocks go straight from src to dst; only the last, partial block is
  // copied out to be padded.
  const unsigned long whole = srcLen / 16;
  CryptWhole(src, dst, whole, keyBytes, path);
  unsigned char last[16] = {};
  if (const unsigned long tail = srcLen % 16; tail != 0) {
    std::memcpy(last, src + 16 * whole, tail);
    CryptWhole(last, dst + 16 * whole, 1, keyBytes, path);
  }
  std::memset(dst + padded, 0, dstCap - padded);

  qz::Wipe(key, sizeof key);
  qz::Wipe(roundKeys, sizeof roundKeys);
  qz::Wipe(keyBytes, sizeof keyBytes);
  qz::Wipe(last, sizeof last);
  return padded;
}

}  // namespace

unsigned long Aria::Encrypt(const char* keyText, const unsigned char* src, unsigned long srcLen,
                            unsigned char* dst, unsigned long dstCap) {
  const unsigned long n = Transform(qz_aria::EncKeySchedule, keyText, src, srcLen, dst, dstCap);
  qz::BurnStack<qz_aria::kBufferBurn>();
  qz_aria::ClearRegisters();
  return n;
}

unsigned long Aria::Decrypt(const char* keyText, const unsigned char* src, unsigned long srcLen,
                            unsigned char* dst, unsigned long dstCap) {
  const unsigned long n = Transform(qz_aria::DecKeySchedule, keyText, src, srcLen, dst, dstCap);
  qz::BurnStack<qz_aria::kBufferBurn>();
  qz_aria::ClearRegisters();
  return n;
}
