// The hex codec: arbitrary lengths and capacities, refusals that change
// nothing, nothing past any capacity, decode(encode(x)) == x, and decoding equal
// to reading "0x" c1 c2 with strtol, as the record format defines it.
#include <qz/rsa.h>

#include <climits>
#include <cstdlib>

#include "fuzz/fuzz.h"

namespace {

unsigned char ByStrtol(unsigned char c1, unsigned char c2) {
  char text[5] = {'0', 'x', static_cast<char>(c1), static_cast<char>(c2), '\0'};
  return static_cast<unsigned char>(std::strtol(text, nullptr, 16));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzfuzz::Reader in(data, size);
  const bool encode = in.Byte() & 1;
  const std::vector<std::uint8_t> src = in.Bytes(in.Range(0, 600));
  const int n = static_cast<int>(src.size());
  // Lengths up to the bytes at hand, and a few that must be refused unread.
  int srcLen = static_cast<int>(in.Range(-2, n));
  const int capacity = static_cast<int>(in.Range(-2, 2 * n + 3));
  if (in.Byte() == 0xFF && capacity < 8) srcLen = INT_MAX - static_cast<int>(in.Range(0, 3));

  qzfuzz::Guarded dst(capacity > 0 ? static_cast<std::size_t>(capacity) : 0);
  int len = capacity;
  if (encode) {
    const bool ok = srcLen > 0 && 2 * static_cast<long long>(srcLen) < capacity;
    const int result = RsaStuff::ByteEncode(src.data(), srcLen, dst.data(), &len);
    QZ_FUZZ_CHECK(result == (ok ? 1 : 0));
    if (!ok) {
      QZ_FUZZ_CHECK(len == capacity && dst.Untouched());
      return 0;
    }
    QZ_FUZZ_CHECK(len == 2 * srcLen && dst.data()[len] == 0 && dst.GuardIntact());
    std::vector<std::uint8_t> back(static_cast<std::size_t>(srcLen) + 1);
    int backLen = static_cast<int>(back.size());
    QZ_FUZZ_CHECK(RsaStuff::ByteDecode(dst.data(), len, back.data(), &backLen) == 1);
    QZ_FUZZ_CHECK(backLen == srcLen && std::memcmp(back.data(), src.data(), back.size() - 1) == 0);
  } else {
    const bool ok = srcLen >= 0 && srcLen % 2 == 0 && srcLen / 2 < capacity;
    const int result = RsaStuff::ByteDecode(src.data(), srcLen, dst.data(), &len);
    QZ_FUZZ_CHECK(result == (ok ? 1 : 0));
    if (!ok) {
      QZ_FUZZ_CHECK(len == capacity && dst.Untouched());
      return 0;
    }
    QZ_FUZZ_CHECK(len == srcLen / 2);
    for (int k = 0; k < len; ++k)
      QZ_FUZZ_CHECK(dst.data()[k] == ByStrtol(src[2 * k], src[2 * k + 1]));
    for (int k = len; k < capacity; ++k) QZ_FUZZ_CHECK(dst.data()[k] == qzfuzz::Guarded::kFill);
    QZ_FUZZ_CHECK(dst.GuardIntact());
  }
  return 0;
}
