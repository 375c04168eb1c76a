// OpenSSL as a live peer for the cipher tests: raw ECB, no padding.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace qztest {

// Runs data through the cipher in one update, with no IV and padding off, so its size must be a
// whole number of blocks or the final step fails. A failure is recorded without stopping the test.
inline std::vector<unsigned char> PeerEcb(const char* cipherName, const unsigned char* key,
                                          const std::vector<unsigned char>& data, bool encrypt) {
  std::vector<unsigned char> out(data.size() + 32);
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, cipherName, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  const bool ok =
      cipher != nullptr && ctx != nullptr &&
      EVP_CipherInit_ex2(ctx, cipher, key, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
      EVP_CipherUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
      EVP_CipherFinal_ex(ctx, out.data() + len, &fin) == 1;
  EXPECT_TRUE(ok) << "OpenSSL " << cipherName;
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  // len and fin count what was really written; the spare bytes go.
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

}  // namespace qztest
