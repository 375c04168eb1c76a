// The buffer cipher: any key text, data and capacity. Refusals touch nothing,
// nothing is written past the capacity, the round trip gives back the zero-padded
// data, and the output equals a block-by-block EncKeySetup + Crypt of the padded
// data under the derived key (a differential check of the multi-block path).
#include <qz/aria.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz.h"

// The suite replays the seeds once for each path, named by QZ_ARIA_PATH; where
// this processor lacks the path named, the library takes another and the
// replay is skipped.
extern "C" const char* QzReplaySkipReason() {
  const char* name = std::getenv("QZ_ARIA_PATH");
  if (name == nullptr || *name == '\0' || std::strcmp(name, Aria::PathInUse()) == 0) return nullptr;
  return "this processor does not run the path it tests";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzfuzz::Reader in(data, size);
  const std::vector<std::uint8_t> keyBytes = in.Bytes(in.Range(0, 40));
  // The key is C text: it ends at the first NUL, wherever the fuzzer put one.
  const std::string keyText(std::string(keyBytes.begin(), keyBytes.end()).c_str());
  // Up to 131 blocks: whole groups of the byte-sliced paths (32 and 64 blocks)
  // and the blocks after them.
  const std::vector<std::uint8_t> src = in.Bytes(in.Range(0, 2100));
  const unsigned long padded = (src.size() + 15) / 16 * 16;
  const unsigned long capacity =
      static_cast<unsigned long>(in.Range(0, static_cast<long>(padded) + 40));

  qzfuzz::Guarded sealed(capacity);
  const unsigned long n =
      Aria::Encrypt(keyText.c_str(), src.data(), src.size(), sealed.data(), capacity);
  QZ_FUZZ_CHECK(sealed.GuardIntact());
  if (capacity < padded) {
    QZ_FUZZ_CHECK(n == 0 && sealed.Untouched());
    return 0;
  }
  QZ_FUZZ_CHECK(n == padded);
  for (unsigned long i = padded; i < capacity; ++i) QZ_FUZZ_CHECK(sealed.data()[i] == 0);
  if (src.empty()) return 0;

  // The reference: the derived key and one block at a time.
  unsigned char key[32] = {};
  std::memcpy(key, keyText.data(), keyText.size() < 32 ? keyText.size() : 32);
  unsigned char rk[272];
  QZ_FUZZ_CHECK(EncKeySetup(key, rk, 256) == 16);
  std::vector<std::uint8_t> plain(src);
  plain.resize(padded, 0);
  for (unsigned long i = 0; i < padded; i += 16) {
    unsigned char block[16];
    Crypt(plain.data() + i, 16, rk, block);
    QZ_FUZZ_CHECK(std::memcmp(block, sealed.data() + i, 16) == 0);
  }

  qzfuzz::Guarded opened(padded);
  QZ_FUZZ_CHECK(Aria::Decrypt(keyText.c_str(), sealed.data(), padded, opened.data(), padded) ==
                padded);
  QZ_FUZZ_CHECK(std::memcmp(opened.data(), plain.data(), padded) == 0 && opened.GuardIntact());

  // In place gives the same bytes.
  std::vector<std::uint8_t> inPlace(plain);
  QZ_FUZZ_CHECK(
      Aria::Encrypt(keyText.c_str(), inPlace.data(), src.size(), inPlace.data(), padded) == padded);
  QZ_FUZZ_CHECK(std::memcmp(inPlace.data(), sealed.data(), padded) == 0);
  return 0;
}
