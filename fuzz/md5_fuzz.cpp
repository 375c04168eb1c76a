// MD5: any data split anywhere gives one digest: piecewise MD5Update equals one
// call, equals DoMD5's text, and the context ends all zero.
#include <qz/digest.h>

#include <algorithm>
#include <string>

#include "fuzz/fuzz.h"

// Takes the number of cuts from the first byte and the message from the rest, then hashes that
// message whole and in pieces and compares the results.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzfuzz::Reader in(data, size);
  std::vector<std::size_t> cuts(in.Byte() % 8);
  const std::vector<std::uint8_t> msg = in.Rest();
  // Rereads the input from its start, so cut positions overlap the message; seven cuts need 14
  // bytes at most. Input starting 3, 0, 7, 0, 64, 0 cuts at 3, 7 and 64 if the message is that
  // long.
  qzfuzz::Reader cutter(data, size > 16 ? 16 : size);
  for (auto& c : cuts) c = static_cast<std::size_t>(cutter.U16()) % (msg.size() + 1);
  // Ascending order keeps cut - at from wrapping below zero; equal cuts give empty updates.
  std::sort(cuts.begin(), cuts.end());

  CMD5 md5;
  MD5_CTX whole, pieces;
  unsigned char a[16], b[16];
  md5.MD5Init(&whole);
  md5.MD5Update(&whole, msg.data(), static_cast<unsigned int>(msg.size()));
  md5.MD5Final(a, &whole);

  md5.MD5Init(&pieces);
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    md5.MD5Update(&pieces, msg.data() + at, static_cast<unsigned int>(cut - at));
    at = cut;
  }
  md5.MD5Update(&pieces, msg.data() + at, static_cast<unsigned int>(msg.size() - at));
  md5.MD5Final(b, &pieces);
  QZ_FUZZ_CHECK(std::memcmp(a, b, 16) == 0);

  const MD5_CTX zero{};
  QZ_FUZZ_CHECK(std::memcmp(&pieces, &zero, sizeof zero) == 0);

  static const char kHex[] = "0123456789abcdef";
  std::string text;
  // High nibble first, so 0x0f becomes "0f".
  for (unsigned char byte : a) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  QZ_FUZZ_CHECK(DoMD5(msg.data(), msg.size()) == text);
  return 0;
}
