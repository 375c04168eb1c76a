// Text forms that the qz command, qz-client, qz-server and the Python module
// read or write.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>

namespace qz {

// Text from elsewhere (a server's words, a file's name) as it may be shown:
// printable ASCII kept, anything else (terminal escapes, newlines, bytes of
// other encodings) and backslashes as \xNN, and at most `most` characters.
inline std::string Printable(const std::string& text, std::size_t most = 200) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (out.size() >= most) return out + "...";
    if (u >= 0x20 && u < 0x7f && c != '\\') {
      out += c;
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// A hex digit's value (either case), or -1 for any other character.
inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hardware address as six octets of two hex digits each, either case, with
// ':' or '-' between them. Returns false, leaving mac alone, for anything else.
inline bool ParseMac(const std::string& text, unsigned char mac[6]) {
  if (text.size() != 17) return false;
  unsigned char octets[6];
  for (int i = 0; i < 6; ++i) {
    const int hi = HexValue(text[3 * i]), lo = HexValue(text[3 * i + 1]);
    if (hi < 0 || lo < 0 || (i < 5 && text[3 * i + 2] != ':' && text[3 * i + 2] != '-')) {
      return false;
    }
    octets[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  std::memcpy(mac, octets, sizeof octets);
  return true;
}

// n bytes as 2n lowercase hex digits, high nibble first.
inline std::string LowerHex(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = kHex[p[i] >> 4];
    s[2 * i + 1] = kHex[p[i] & 15];
  }
  return s;
}

// The warning for a key text over 32 bytes, of which only the first 32 are the
// key. A hex text is the usual case: openssl rand -hex 32 makes 64 digits.
inline const char* LongKeyTextWarning() {
  return "the key text is longer than 32 bytes; only the first 32 are used (of hex digits, "
         "as openssl rand -hex 32 makes, that is 128 bits): qz aria keygen makes a full key text";
}

// The warning a key text of n bytes gets, or "": under 16 bytes it is a weak
// key; over 32, only the first 32 are the key, which for hex digits (openssl
// rand -hex 32 makes 64) is half of what was meant.
inline std::string KeyTextWarning(const unsigned char* text, std::size_t n) {
  const std::string fix = "qz aria keygen makes a full key text";
  if (n < 16) {
    return "the key text is " + std::to_string(n) + (n == 1 ? " byte" : " bytes") +
           ": a weak key (" + fix + ")";
  }
  if (n <= 32) return "";
  std::string warning = "the key text is longer than 32 bytes; only the first 32 bytes are used";
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isxdigit(text[i]) == 0) return warning;
  }
  return warning + " (of hex digits, as openssl rand -hex 32 makes, that is 128 bits): " + fix;
}

// What follows the first PEM block of a key file that begins with one: "" when
// nothing but blanks does, else why the file is refused. Readers take only the
// first block, so a file of two keys would silently be read as one of them.
inline std::string AfterPemKey(const char* p, std::size_t n) {
  const std::string text(p, n);
  const std::size_t end = text.find("-----END ");
  const std::size_t close = end == std::string::npos ? end : text.find("-----", end + 9);
  if (close == std::string::npos) return "";  // no whole block: the reader refuses it
  const std::size_t rest = close + 5;
  if (text.find("-----BEGIN", rest) != std::string::npos) return "holds more than one key";
  if (text.find_first_not_of(" \t\r\n", rest) != std::string::npos) return "bytes after the key";
  return "";
}

}  // namespace qz
