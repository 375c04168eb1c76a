// The hex codec of RSA key records.
#include <qz/rsa.h>

#include <array>

namespace {

// Value of each byte as a hex digit, or kNotHex.
constexpr unsigned char kNotHex = 0xFF;
constexpr std::array<unsigned char, 256> MakeDigits() {
  std::array<unsigned char, 256> v{};
  for (int c = 0; c < 256; ++c) {
    v[c] = c >= '0' && c <= '9'   ? static_cast<unsigned char>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<unsigned char>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<unsigned char>(c - 'A' + 10)
                                  : kNotHex;
  }
  return v;
}
constexpr std::array<unsigned char, 256> kDigit = MakeDigits();

}  // namespace

int RsaStuff::ByteEncode(const unsigned char* src, int srcLen, unsigned char* dst, int* dstLen) {
  if (src == nullptr || dst == nullptr || dstLen == nullptr || srcLen <= 0) return 0;
  // Compared in 64 bits: a length too large to double is refused, not wrapped.
  const std::int64_t chars = 2 * static_cast<std::int64_t>(srcLen);
  if (chars >= *dstLen) return 0;

  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < srcLen; ++i) {
    dst[2 * i] = static_cast<unsigned char>(kHex[src[i] >> 4]);
    dst[2 * i + 1] = static_cast<unsigned char>(kHex[src[i] & 0x0f]);
  }
  dst[chars] = '\0';
  *dstLen = static_cast<int>(chars);
  return 1;
}

int RsaStuff::ByteDecode(const unsigned char* src, int srcLen, unsigned char* dst, int* dstLen) {
  if (src == nullptr || dst == nullptr || dstLen == nullptr) return 0;
  if (srcLen < 0 || srcLen % 2 != 0 || srcLen / 2 >= *dstLen) return 0;

  // Each pair reads as "0x" c1 c2 would through strtol in base 16: the longest
  // hex prefix, so a bad first digit gives 0 and a bad second digit c1 alone.
  for (int k = 0; k < srcLen / 2; ++k) {
    const unsigned char hi = kDigit[src[2 * k]];
    const unsigned char lo = kDigit[src[2 * k + 1]];
    dst[k] = hi == kNotHex ? 0 : lo == kNotHex ? hi : static_cast<unsigned char>(16 * hi + lo);
  }
  *dstLen = srcLen / 2;
  return 1;
}
