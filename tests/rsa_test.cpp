// RSA key records: the hex codec, generated records, OpenSSL as a live peer both
// ways, the failure table and the capacity rules.
#include <qz/rsa.h>

#include <climits>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "tests/vectors.h"

namespace {

using Bytes = std::vector<unsigned char>;
using qztest::ToHex;

std::string Hex(const Bytes& b) { return ToHex(b.data(), b.size()); }
const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// ---- the codec -------------------------------------------------------------

TEST(RsaCodec, EncodeTable) {
  struct Row {
    std::string srcHex;  // the bytes to encode
    int srcLen;          // as passed (may differ from the bytes, to test refusals)
    int capacity;
    int result;
    std::string text;  // expected characters, with the NUL, when accepted
  };
  const Row rows[] = {
      {"000fa0ff", 4, 9, 1, std::string("000fa0ff\0", 9)},
      {"000fa0ff", 4, 8, 0, ""},
      {"616263", 3, 100, 1, std::string("616263\0", 7)},
      {"00", 0, 100, 0, ""},
      {"00", -1, 100, 0, ""},
  };
  for (const Row& r : rows) {
    const Bytes src = qztest::FromHex(r.srcHex);
    Bytes dst(110, '#');
    int len = r.capacity;
    SCOPED_TRACE(r.srcHex + " srcLen " + std::to_string(r.srcLen) + " capacity " +
                 std::to_string(r.capacity));
    EXPECT_EQ(r.result, RsaStuff::ByteEncode(src.data(), r.srcLen, dst.data(), &len));
    if (r.result == 1) {
      EXPECT_EQ(static_cast<int>(r.text.size()) - 1, len);
      EXPECT_EQ(r.text, std::string(dst.begin(), dst.begin() + static_cast<long>(r.text.size())));
      EXPECT_EQ('#', dst[r.text.size()]);
    } else {
      EXPECT_EQ(r.capacity, len);
      EXPECT_EQ(Bytes(110, '#'), dst);
    }
  }
}

TEST(RsaCodec, EncodeLimitsOfARecord) {
  const Bytes src(1024, 0xAB);
  RSA_KEY key;
  std::memset(&key, 'z', sizeof key);
  key.length = sizeof key.text;
  EXPECT_EQ(0, RsaStuff::ByteEncode(src.data(), 1024, reinterpret_cast<unsigned char*>(key.text),
                                    &key.length));
  EXPECT_EQ(2048, key.length);
  EXPECT_EQ(1, RsaStuff::ByteEncode(src.data(), 1023, reinterpret_cast<unsigned char*>(key.text),
                                    &key.length));
  EXPECT_EQ(2046, key.length);
  EXPECT_EQ('\0', key.text[2046]);
  EXPECT_EQ('z', key.text[2047]);  // the last byte is never written
  // A length whose double does not fit an int is refused, never wrapped.
  int len = INT_MAX;
  EXPECT_EQ(0, RsaStuff::ByteEncode(src.data(), INT_MAX / 2 + 1,
                                    reinterpret_cast<unsigned char*>(key.text), &len));
  EXPECT_EQ(INT_MAX, len);
  EXPECT_EQ(0, RsaStuff::ByteEncode(nullptr, 1, reinterpret_cast<unsigned char*>(key.text), &len));
  EXPECT_EQ(0, RsaStuff::ByteEncode(src.data(), 1, nullptr, &len));
  EXPECT_EQ(
      0, RsaStuff::ByteEncode(src.data(), 1, reinterpret_cast<unsigned char*>(key.text), nullptr));
}

TEST(RsaCodec, DecodeTable) {
  struct Row {
    std::string text;
    int srcLen, capacity, result;
    std::string bytesHex;  // expected output when accepted
  };
  const Row rows[] = {
      {"000FA0ff", 8, 5, 1, "000fa0ff"},
      {"abcd", 4, 2, 0, ""},
      {"abcd", 4, 3, 1, "abcd"},
      {"5gg5zz", 6, 4, 1, "050000"},
      {std::string("a\0 1+2-3", 8), 8, 5, 1, "0a000000"},
      {"abc", 3, 10, 0, ""},
      {"ab", -2, 10, 0, ""},
      {"", 0, 1, 1, ""},
      {"", 0, 0, 0, ""},
  };
  for (const Row& r : rows) {
    Bytes dst(12, 0xEE);
    int len = r.capacity;
    SCOPED_TRACE("\"" + r.text + "\" srcLen " + std::to_string(r.srcLen) + " capacity " +
                 std::to_string(r.capacity));
    EXPECT_EQ(r.result, RsaStuff::ByteDecode(U(r.text.data()), r.srcLen, dst.data(), &len));
    if (r.result == 1) {
      Bytes want = qztest::FromHex(r.bytesHex);
      EXPECT_EQ(static_cast<int>(want.size()), len);
      want.resize(12, 0xEE);
      EXPECT_EQ(Hex(want), Hex(dst));
    } else {
      EXPECT_EQ(r.capacity, len);
      EXPECT_EQ(Bytes(12, 0xEE), dst);
    }
  }
  int len = 10;
  unsigned char dst[10];
  EXPECT_EQ(0, RsaStuff::ByteDecode(nullptr, 2, dst, &len));
  EXPECT_EQ(0, RsaStuff::ByteDecode(U("ab"), 2, nullptr, &len));
  EXPECT_EQ(0, RsaStuff::ByteDecode(U("ab"), 2, dst, nullptr));
}

TEST(RsaCodec, DecodeOfEncodeGivesTheBytesBack) {
  std::mt19937 rng(7);
  for (int i = 0; i < 100; ++i) {
    Bytes src(1 + rng() % 300);
    for (auto& b : src) b = static_cast<unsigned char>(rng());
    Bytes text(2 * src.size() + 1), back(src.size() + 1);
    int tlen = static_cast<int>(text.size()), blen = static_cast<int>(back.size());
    ASSERT_EQ(1,
              RsaStuff::ByteEncode(src.data(), static_cast<int>(src.size()), text.data(), &tlen));
    ASSERT_EQ(1, RsaStuff::ByteDecode(text.data(), tlen, back.data(), &blen));
    back.resize(static_cast<std::size_t>(blen));
    ASSERT_EQ(src, back);
  }
}

// ---- OpenSSL as a peer -------------------------------------------------------

Bytes RecordDer(const RSA_KEY& key) {
  Bytes der(static_cast<std::size_t>(key.length / 2 + 1));
  int len = static_cast<int>(der.size());
  EXPECT_EQ(1, RsaStuff::ByteDecode(U(key.text), key.length, der.data(), &len));
  der.resize(static_cast<std::size_t>(len));
  return der;
}

RSA_KEY RecordOf(const Bytes& der) {
  RSA_KEY key;
  std::memset(&key, 0, sizeof key);
  key.length = sizeof key.text;
  EXPECT_EQ(1, RsaStuff::ByteEncode(der.data(), static_cast<int>(der.size()),
                                    reinterpret_cast<unsigned char*>(key.text), &key.length));
  return key;
}

EVP_PKEY* PeerKey(const Bytes& der, int selection) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA",
                                                         selection, nullptr, nullptr);
  const unsigned char* p = der.data();
  std::size_t len = der.size();
  EXPECT_EQ(1, OSSL_DECODER_from_data(dctx, &p, &len));
  OSSL_DECODER_CTX_free(dctx);
  return pkey;
}

Bytes PeerDer(EVP_PKEY* pkey, int selection) {
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "DER", "type-specific", nullptr);
  unsigned char* data = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(1, OSSL_ENCODER_to_data(ectx, &data, &len));
  OSSL_ENCODER_CTX_free(ectx);
  Bytes der(data, data + len);
  OPENSSL_free(data);
  return der;
}

Bytes PeerCrypt(EVP_PKEY* pkey, const Bytes& in, bool encrypt) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(pkey)));
  std::size_t len = out.size();
  const bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                  (encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size())
                           : EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size())) == 1;
  EXPECT_TRUE(ok);
  EVP_PKEY_CTX_free(ctx);
  out.resize(ok ? len : 0);
  return out;
}

class Rsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RsaStuff::Init();
    std::memset(&pub_, 0x7F, sizeof pub_);
    std::memset(&priv_, 0x7F, sizeof priv_);
    ASSERT_EQ(1, RsaStuff::GenerateKeyPair(&pub_, &priv_));
  }
  static Bytes Message(std::size_t n) {
    Bytes m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i * 13 + 5);
    return m;
  }
  static Bytes Encrypt(const RSA_KEY& key, const Bytes& msg) {
    Bytes ct(128);
    int len = 0;
    EXPECT_EQ(1, RsaStuff::PublicEncrypt(&key, msg.data(), static_cast<int>(msg.size()), ct.data(),
                                         &len));
    EXPECT_EQ(128, len);
    return ct;
  }
  static RSA_KEY pub_, priv_;
};
RSA_KEY Rsa::pub_, Rsa::priv_;

TEST_F(Rsa, GeneratedRecordsHaveTheirShapes) {
  const std::string pub(pub_.text, static_cast<std::size_t>(pub_.length));
  EXPECT_EQ(280, pub_.length);
  EXPECT_EQ("30818902818100", pub.substr(0, 14));
  EXPECT_EQ("0203010001", pub.substr(270));
  EXPECT_EQ('\0', pub_.text[280]);
  EXPECT_EQ(0x7F, pub_.text[281]);  // the rest of the text area is untouched

  const std::string priv(priv_.text, static_cast<std::size_t>(priv_.length));
  EXPECT_LE(priv_.length, 1222);
  EXPECT_EQ(0, priv_.length % 2);
  EXPECT_EQ("308202", priv.substr(0, 6));
  EXPECT_EQ("02010002818100", priv.substr(8, 14));
  EXPECT_EQ('\0', priv_.text[priv_.length]);
  EXPECT_EQ(0x7F, priv_.text[priv_.length + 1]);
  EXPECT_EQ(std::string::npos, (pub + priv).find_first_not_of("0123456789abcdef"));

  // Byte for byte what OpenSSL's own encoder makes of the same key.
  EVP_PKEY* peer = PeerKey(RecordDer(priv_), EVP_PKEY_KEYPAIR);
  ASSERT_NE(nullptr, peer);
  EXPECT_EQ(Hex(PeerDer(peer, EVP_PKEY_KEYPAIR)), priv);
  EXPECT_EQ(Hex(PeerDer(peer, EVP_PKEY_PUBLIC_KEY)), pub);
  EVP_PKEY_free(peer);
}

TEST_F(Rsa, RoundTripOfTheLongestMessage) {
  const Bytes msg = Message(117);
  const Bytes ct1 = Encrypt(pub_, msg), ct2 = Encrypt(pub_, msg);
  EXPECT_NE(ct1, ct2);  // random padding
  for (const Bytes& ct : {ct1, ct2}) {
    Bytes out(128);
    int len = 128;
    EXPECT_EQ(1, RsaStuff::PrivateDecrypt(&priv_, ct.data(), 128, out.data(), &len));
    ASSERT_EQ(117, len);
    out.resize(117);
    EXPECT_EQ(msg, out);
  }
}

TEST_F(Rsa, OpenSSLDecryptsOursAndWeDecryptItsCiphertexts) {
  EVP_PKEY* peerPub = PeerKey(RecordDer(pub_), EVP_PKEY_PUBLIC_KEY);
  EVP_PKEY* peerPriv = PeerKey(RecordDer(priv_), EVP_PKEY_KEYPAIR);
  ASSERT_NE(nullptr, peerPub);
  ASSERT_NE(nullptr, peerPriv);
  const Bytes msg = Message(50);
  EXPECT_EQ(msg, PeerCrypt(peerPriv, Encrypt(pub_, msg), false));

  const Bytes ct = PeerCrypt(peerPub, msg, true);
  Bytes out(128);
  int len = 128;
  EXPECT_EQ(1, RsaStuff::PrivateDecrypt(&priv_, ct.data(), static_cast<int>(ct.size()), out.data(),
                                        &len));
  out.resize(static_cast<std::size_t>(std::max(len, 0)));
  EXPECT_EQ(msg, out);
  EVP_PKEY_free(peerPub);
  EVP_PKEY_free(peerPriv);
}

TEST_F(Rsa, OpenSSLKeysOfOtherSizesWork) {
  for (unsigned bits : {1024u, 1536u}) {
    EVP_PKEY* peer = EVP_RSA_gen(bits);
    ASSERT_NE(nullptr, peer);
    const RSA_KEY pub = RecordOf(PeerDer(peer, EVP_PKEY_PUBLIC_KEY));
    const RSA_KEY priv = RecordOf(PeerDer(peer, EVP_PKEY_KEYPAIR));
    const int m = static_cast<int>(bits / 8);
    const Bytes msg = Message(static_cast<std::size_t>(m - 11));
    Bytes ct(static_cast<std::size_t>(m)), out(static_cast<std::size_t>(m));
    int ctLen = 0, outLen = m;
    EXPECT_EQ(1, RsaStuff::PublicEncrypt(&pub, msg.data(), m - 11, ct.data(), &ctLen));
    EXPECT_EQ(m, ctLen) << bits;
    EXPECT_EQ(msg, PeerCrypt(peer, ct, false)) << bits;
    EXPECT_EQ(1, RsaStuff::PrivateDecrypt(&priv, ct.data(), m, out.data(), &outLen));
    EXPECT_EQ(m - 11, outLen) << bits;
    EVP_PKEY_free(peer);
  }
}

// The largest public key a record holds: 1023 DER bytes, a modulus of 1012
// bytes (top bit clear, so no sign byte) and the exponent 3. Its ciphertext is
// 1012 bytes long, the most PublicEncrypt ever writes.
TEST_F(Rsa, LargestRecordKeyWritesItsWholeModulus) {
  Bytes der = {0x30, 0x82, 0x03, 0xfb, 0x02, 0x82, 0x03, 0xf4};
  der.push_back(0x7f);
  for (int i = 1; i < 1011; ++i) der.push_back(static_cast<unsigned char>(i * 7 + 1));
  der.push_back(0x01);  // odd
  for (unsigned char b : {0x02, 0x01, 0x03}) der.push_back(b);
  ASSERT_EQ(1023u, der.size());
  const RSA_KEY key = RecordOf(der);
  EXPECT_EQ(2046, key.length);
  Bytes out(1100, 0xEE);
  int len = 0;
  EXPECT_EQ(1, RsaStuff::PublicEncrypt(&key, U("hi"), 2, out.data(), &len));
  EXPECT_EQ(1012, len);
  EXPECT_EQ(Bytes(88, 0xEE), Bytes(out.begin() + 1012, out.end()));
}

TEST_F(Rsa, EncryptionFailuresAreReportedInTheLength) {
  Bytes out(128 + 4, 0xEE);
  int len = 7;
  const Bytes msg = Message(118);
  EXPECT_EQ(1, RsaStuff::PublicEncrypt(&pub_, msg.data(), 118, out.data(), &len));
  EXPECT_EQ(-1, len);
  len = 7;
  EXPECT_EQ(1, RsaStuff::PublicEncrypt(&pub_, msg.data(), -1, out.data(), &len));
  EXPECT_EQ(-1, len);
}

TEST_F(Rsa, DecryptionFailuresClearTheCapacity) {
  struct Row {
    const char* what;
    Bytes ct;
    int inLen, capacity, result, outLen;
  };
  const Bytes empty = Encrypt(pub_, {});
  const Bytes five = Encrypt(pub_, Message(5));
  Bytes longer = Encrypt(pub_, Message(5));
  longer.push_back(0);
  const Row rows[] = {
      {"empty plaintext", empty, 128, 50, 0, 0}, {"129-byte ciphertext", longer, 129, 50, 0, -1},
      {"negative length", five, -1, 50, 0, -1},  {"5 bytes into 200", five, 128, 200, 1, 5},
      {"5 bytes into 5", five, 128, 5, 1, 5},    {"5 bytes into 3", five, 128, 3, 0, -1},
      {"5 bytes into 0", five, 128, 0, 0, -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Bytes out(static_cast<std::size_t>(r.capacity) + 8, 0xEE);
    int len = r.capacity;
    EXPECT_EQ(r.result, RsaStuff::PrivateDecrypt(&priv_, r.ct.data(), r.inLen, out.data(), &len));
    EXPECT_EQ(r.outLen, len);
    Bytes want(static_cast<std::size_t>(r.capacity), 0);
    if (r.outLen > 0) std::memcpy(want.data(), Message(5).data(), 5);
    want.resize(want.size() + 8, 0xEE);  // nothing past the capacity
    EXPECT_EQ(Hex(want), Hex(out));
  }
}

TEST_F(Rsa, UnusableRecordsTouchNothing) {
  RSA_KEY odd = pub_, zero = pub_, negative = pub_, huge = pub_, damaged = priv_, truncated = priv_;
  odd.length = 279;
  zero.length = 0;
  negative.length = -2;
  huge.length = 2050;
  damaged.text[0] = '4';  // no longer a SEQUENCE
  truncated.length -= 2;
  // The version as 02 81 01 00: a length in the long form where the short one
  // serves, which DER forbids; the SEQUENCE's length grows by one to match.
  Bytes der = RecordDer(priv_);
  der.insert(der.begin() + 5, 0x81);
  der[3] = static_cast<unsigned char>(der[3] + 1);
  const RSA_KEY nonMinimal = RecordOf(der);
  struct Row {
    const char* what;
    const RSA_KEY* key;
    bool forEncrypt;
  };
  const Row rows[] = {
      {"private record to encrypt", &priv_, true},
      {"public record to decrypt", &pub_, false},
      {"odd length", &odd, true},
      {"odd length", &odd, false},
      {"zero length", &zero, true},
      {"zero length", &zero, false},
      {"negative length", &negative, true},
      {"over 2048", &huge, false},
      {"damaged text", &damaged, false},
      {"truncated text", &truncated, false},
      {"non-minimal length", &nonMinimal, false},
  };
  const Bytes ct = Encrypt(pub_, Message(5));
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.what) + (r.forEncrypt ? ", encrypting" : ", decrypting"));
    Bytes out(136, 0xEE);
    int len = 128;
    const int result = r.forEncrypt
                           ? RsaStuff::PublicEncrypt(r.key, ct.data(), 5, out.data(), &len)
                           : RsaStuff::PrivateDecrypt(r.key, ct.data(), 128, out.data(), &len);
    EXPECT_EQ(0, result);
    EXPECT_EQ(128, len);
    EXPECT_EQ(Bytes(136, 0xEE), out);
  }
  Bytes out(8, 0xEE);
  int len = -1;
  EXPECT_EQ(0, RsaStuff::PrivateDecrypt(&priv_, ct.data(), 128, out.data(), &len));
  EXPECT_EQ(-1, len);
  EXPECT_EQ(Bytes(8, 0xEE), out);
}

// Every call, failing or not, leaves the thread's OpenSSL error queue as it
// found it: here holding one error of the caller's own.
TEST_F(Rsa, CallsLeaveTheErrorQueueAsTheyFoundIt) {
  RSA_KEY odd = pub_;
  odd.length = 279;
  const Bytes ct = Encrypt(pub_, Message(5)), empty = Encrypt(pub_, {});
  const Bytes msg = Message(118), garbage(128, 0x42);
  Bytes out(128);
  int len = 0;
  const auto encrypt = [&](const RSA_KEY& key, int n) {
    return RsaStuff::PublicEncrypt(&key, msg.data(), n, out.data(), &(len = 128));
  };
  const auto decrypt = [&](const RSA_KEY& key, const Bytes& in, int n) {
    return RsaStuff::PrivateDecrypt(&key, in.data(), n, out.data(), &(len = 128));
  };
  struct Row {
    const char* what;
    std::function<int()> call;
    int result;
  };
  const Row rows[] = {
      {"key generation",
       [&] {
         RSA_KEY a, b;
         return RsaStuff::GenerateKeyPair(&a, &b);
       },
       1},
      {"encryption", [&] { return encrypt(pub_, 100); }, 1},
      {"118-byte message", [&] { return encrypt(pub_, 118); }, 1},
      {"private record to encrypt", [&] { return encrypt(priv_, 5); }, 0},
      {"odd record", [&] { return encrypt(odd, 5); }, 0},
      {"decryption", [&] { return decrypt(priv_, ct, 128); }, 1},
      {"public record to decrypt", [&] { return decrypt(pub_, ct, 128); }, 0},
      {"ciphertext that does not decrypt", [&] { return decrypt(priv_, garbage, 128); }, 0},
      {"129-byte ciphertext", [&] { return decrypt(priv_, garbage, 129); }, 0},
      {"empty plaintext", [&] { return decrypt(priv_, empty, 128); }, 0},
      {"init",
       [&] {
         RsaStuff::Init();
         return 1;
       },
       1},
  };
  const unsigned long own = ERR_PACK(ERR_LIB_USER, 0, 42);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ERR_clear_error();
    ERR_raise(ERR_LIB_USER, 42);
    EXPECT_EQ(r.result, r.call());
    EXPECT_EQ(own, ERR_get_error());
    EXPECT_EQ(0ul, ERR_get_error());
  }
}

TEST_F(Rsa, UsableAfterCleanUpAndInitAgain) {
  RsaStuff::CleanUp();
  RsaStuff::Init();
  RSA_KEY pub, priv;
  ASSERT_EQ(1, RsaStuff::GenerateKeyPair(&pub, &priv));
  const Bytes msg = Message(20);
  const Bytes ct = Encrypt(pub, msg);
  RsaStuff::CleanUp();
  Bytes out(20);
  int len = 20;
  EXPECT_EQ(1, RsaStuff::PrivateDecrypt(&priv, ct.data(), 128, out.data(), &len));
  EXPECT_EQ(msg, out);
}

}  // namespace
