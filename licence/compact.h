// The compact form of a JWS (RFC 7515, section 7.1): base64url segments joined
// by dots. Encoding and strict decoding of unpadded base64 and base64url, and
// the splitting of a token into its decoded header, payload and signature.
// Internal; header-only, as the licence code that uses it is compiled into
// more than one program.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace qz::compact {

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Unpadded base64 in the given alphabet.
inline std::string Base64(const unsigned char* p, std::size_t n, const char* alphabet) {
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const unsigned v = unsigned{p[i]} << 16 | unsigned{p[i + 1]} << 8 | p[i + 2];
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  if (n - i == 1) {
    out += alphabet[p[i] >> 2];
    out += alphabet[(p[i] & 3) << 4];
  } else if (n - i == 2) {
    const unsigned v = unsigned{p[i]} << 8 | p[i + 1];
    out += alphabet[v >> 10];
    out += alphabet[(v >> 4) & 63];
    out += alphabet[(v & 15) << 2];
  }
  return out;
}

inline std::string Base64Url(const std::string& s) {
  return Base64(reinterpret_cast<const unsigned char*>(s.data()), s.size(), kBase64Url);
}

// Strict unpadded base64url: only its 64 characters, no padding, no length that
// leaves a lone character, and zero bits past the last byte, so that every
// byte string has exactly one text.
inline bool DecodeBase64Url(const char* p, std::size_t n, std::string* out) {
  // Each character's value, or 64 for one outside the alphabet.
  static const auto kValues = [] {
    std::array<unsigned char, 256> v{};
    v.fill(64);
    for (unsigned char i = 0; i < 64; ++i) v[static_cast<unsigned char>(kBase64Url[i])] = i;
    return v;
  }();
  if (n % 4 == 1) return false;
  out->clear();
  out->reserve(n * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned v = kValues[static_cast<unsigned char>(p[i])];
    if (v == 64) return false;
    acc = (acc << 6 | v) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return (acc & ((1u << bits) - 1)) == 0;
}

// The token's three segments, decoded; the signing input is the text before the
// second dot.
struct Segments {
  std::string header, payload, signature;
  std::size_t signedLength = 0;
};

inline bool Split(const std::string& token, Segments* s, std::string* why) {
  const std::size_t a = token.find('.');
  const std::size_t b = a == std::string::npos ? a : token.find('.', a + 1);
  if (b == std::string::npos || token.find('.', b + 1) != std::string::npos) {
    *why = "not three segments joined by dots";
    return false;
  }
  s->signedLength = b;
  const char* t = token.data();
  const char* bad = !DecodeBase64Url(t, a, &s->header)                                 ? "header"
                    : !DecodeBase64Url(t + a + 1, b - a - 1, &s->payload)              ? "payload"
                    : !DecodeBase64Url(t + b + 1, token.size() - b - 1, &s->signature) ? "signature"
                                                                                       : nullptr;
  if (bad != nullptr) *why = std::string("the ") + bad + " is not unpadded base64url";
  return bad == nullptr;
}

}  // namespace qz::compact
