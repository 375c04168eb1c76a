// Key generation leaves no copy of the private key's DER in memory that OpenSSL
// frees: every block OpenSSL frees or moves is copied just before it goes, and
// the copies are searched. The hooks must be in place before OpenSSL's first
// allocation, hence a program of its own.
#include <qz/rsa.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

namespace {

using Bytes = std::vector<unsigned char>;

bool recording = false;
std::vector<Bytes>& Freed() {
  static std::vector<Bytes> blocks;
  return blocks;
}

void Keep(void* p) {
  if (!recording || p == nullptr) return;
  const auto* b = static_cast<const unsigned char*>(p);
  recording = false;  // the copy's own allocation is not OpenSSL's
  Freed().emplace_back(b, b + malloc_usable_size(p));
  recording = true;
}

void* Malloc(std::size_t n, const char*, int) { return std::malloc(n); }
void* Realloc(void* p, std::size_t n, const char*, int) {
  Keep(p);
  return std::realloc(p, n);
}
void Free(void* p, const char*, int) {
  Keep(p);
  std::free(p);
}

const bool hooked = CRYPTO_set_mem_functions(Malloc, Realloc, Free) == 1;

TEST(RsaFreedMemory, KeyGenerationLeavesNoPrivateDerBehind) {
  ASSERT_TRUE(hooked) << "OpenSSL allocated before its hooks could be set";
  RsaStuff::Init();
  RSA_KEY pub, priv;
  recording = true;
  ASSERT_EQ(1, RsaStuff::GenerateKeyPair(&pub, &priv));
  recording = false;

  // 48 bytes of the DER from the public exponent on: 02 03 01 00 01, then the
  // private exponent's header and its first bytes. Only a DER encoding of the
  // private key holds them in this order.
  const std::string text(priv.text, static_cast<std::size_t>(priv.length));
  const std::size_t at = text.find("0203010001");
  ASSERT_NE(std::string::npos, at);
  Bytes window(48);
  int len = 49;
  ASSERT_EQ(1, RsaStuff::ByteDecode(reinterpret_cast<const unsigned char*>(text.data() + at), 96,
                                    window.data(), &len));
  ASSERT_FALSE(Freed().empty());
  for (const Bytes& block : Freed()) {
    EXPECT_EQ(block.end(), std::search(block.begin(), block.end(), window.begin(), window.end()))
        << "a freed block of " << block.size() << " bytes holds the private key's DER";
  }
}

}  // namespace
