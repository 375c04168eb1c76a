// The licence tests' own view of tokens and keys, through OpenSSL alone: bytes
// as OpenSSL takes them, unpadded base64url both ways, and a key written in a
// form OpenSSL's encoders know.
#pragma once

#include <string>

#include <openssl/encoder.h>
#include <openssl/evp.h>

namespace qztest {

inline const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

inline std::string B64Url(const std::string& s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), U(s), static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// The bytes of unpadded base64url text.
inline std::string FromB64Url(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::size_t pad = 0;
  while (s.size() % 4 != 0) s += '=', ++pad;
  std::string out(s.size(), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]), U(s), static_cast<int>(s.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - pad);
  return out;
}

// A key as `form` ("PEM", "DER") and `structure` ("PrivateKeyInfo", ...) write it.
inline std::string Encode(EVP_PKEY* key, int selection, const char* form, const char* structure) {
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, form, structure, nullptr);
  unsigned char* data = nullptr;
  std::size_t len = 0;
  const bool ok = ctx != nullptr && OSSL_ENCODER_to_data(ctx, &data, &len) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  std::string out = ok ? std::string(reinterpret_cast<char*>(data), len) : "";
  OPENSSL_free(data);
  return out;
}

}  // namespace qztest
