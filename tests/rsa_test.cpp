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
  // The capacity must hold two characters a byte and the NUL: 4 bytes need 9, so 9 is accepted and
  // 8 refused. A length of zero or below is refused however large the buffer is.
  const Row rows[] = {
      {"000fa0ff", 4, 9, 1, std::string("000fa0ff\0", 9)},
      {"000fa0ff", 4, 8, 0, ""},
      {"616263", 3, 100, 1, std::string("616263\0", 7)},
      {"00", 0, 100, 0, ""},
      {"00", -1, 100, 0, ""},
  };
  for (const Row& r : rows) {
    const Bytes src = qztest::FromHex(r.srcHex);
    // The filler shows how far the encoder wrote: the byte right after the NUL must still be '#'.
    Bytes dst(110, '#');
    int len = r.capacity;
    SCOPED_TRACE(r.srcHex + " srcLen " + std::to_string(r.srcLen) + " capacity " +
                 std::to_string(r.capacity));
    EXPECT_EQ(r.result, RsaStuff::ByteEncode(src.data(), r.srcLen, dst.data(), &len));
    if (r.result == 1) {
      // The length reported back leaves out the NUL: 9 expected characters give 8.
      EXPECT_EQ(static_cast<int>(r.text.size()) - 1, len);
      EXPECT_EQ(r.text, std::string(dst.begin(), dst.begin() + static_cast<long>(r.text.size())));
      EXPECT_EQ('#', dst[r.text.size()]);
    } else {
      // A refusal changes neither the length nor a byte of the buffer, so a caller can retry with
      // the same variables.
      EXPECT_EQ(r.capacity, len);
      EXPECT_EQ(Bytes(110, '#'), dst);
    }
  }
}

TEST(RsaCodec, EncodeLimitsOfARecord) {
  const Bytes src(1024, 0xAB);
  RSA_KEY key;
  std::memset(&key, 'z', sizeof key);
  // The length field goes in as the capacity and comes out as the text's length, so it must be set
  // before each encoding into a record.
  key.length = sizeof key.text;
  // 1024 bytes would need 2049 characters with the NUL, one more than the text area has. 1023
  // bytes need 2047, which puts the NUL at index 2046 and leaves index 2047 alone.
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
  // INT_MAX / 2 + 1 is 2^30, whose double, 2^31, is one above INT_MAX. The source really has 1024
  // bytes, so the refusal must come before anything is read.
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
  // The capacity must exceed the byte count by one: "abcd" makes 2 bytes and is refused at 2 but
  // taken at 3, and an empty text needs 1. Each pair is read up to its first character that is not
  // a hex digit: "5g" gives 05, "g5" gives 00, and a leading space or sign gives 00 as well. Odd
  // and negative lengths are refused.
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
      // The spare byte that the capacity must include is not written: everything after the decoded
      // bytes still holds 0xEE.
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
  // A fixed seed gives the same 100 inputs on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 100; ++i) {
    Bytes src(1 + rng() % 300);
    for (auto& b : src) b = static_cast<unsigned char>(rng());
    // The smallest buffers the codec accepts: two characters a byte plus the NUL one way, one
    // spare byte the other way.
    Bytes text(2 * src.size() + 1), back(src.size() + 1);
    int tlen = static_cast<int>(text.size()), blen = static_cast<int>(back.size());
    ASSERT_EQ(1,
              RsaStuff::ByteEncode(src.data(), static_cast<int>(src.size()), text.data(), &tlen));
    // tlen now holds the text's length without the NUL, which is the even count that decoding
    // requires.
    ASSERT_EQ(1, RsaStuff::ByteDecode(text.data(), tlen, back.data(), &blen));
    back.resize(static_cast<std::size_t>(blen));
    ASSERT_EQ(src, back);
  }
}

// ---- OpenSSL as a peer -------------------------------------------------------

Bytes RecordDer(const RSA_KEY& key) {
  // Half the text's length plus the spare byte ByteDecode asks for: 280 characters get a buffer of
  // 141 and leave 140 bytes after the resize.
  Bytes der(static_cast<std::size_t>(key.length / 2 + 1));
  int len = static_cast<int>(der.size());
  EXPECT_EQ(1, RsaStuff::ByteDecode(U(key.text), key.length, der.data(), &len));
  der.resize(static_cast<std::size_t>(len));
  return der;
}

// The reverse of RecordDer, for DER that came from OpenSSL or was built by hand. It takes at most
// 1023 bytes, since the text and its NUL must fit the record.
RSA_KEY RecordOf(const Bytes& der) {
  RSA_KEY key;
  std::memset(&key, 0, sizeof key);
  key.length = sizeof key.text;
  EXPECT_EQ(1, RsaStuff::ByteEncode(der.data(), static_cast<int>(der.size()),
                                    reinterpret_cast<unsigned char*>(key.text), &key.length));
  return key;
}

// Reads the bare RSA structure that records carry, which OpenSSL calls type-specific, and not one
// wrapped with an algorithm identifier. The selection says whether a public key or a whole pair is
// expected. The caller owns the result and must free it.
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
  // Starting from null makes the encoder allocate the output itself, so it is copied out and then
  // released with OPENSSL_free.
  unsigned char* data = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(1, OSSL_ENCODER_to_data(ectx, &data, &len));
  OSSL_ENCODER_CTX_free(ectx);
  Bytes der(data, data + len);
  OPENSSL_free(data);
  return der;
}

// Encrypts or decrypts under PKCS #1 v1.5 padding, the scheme the records' operations must agree
// with. The buffer has the modulus's size and is then cut to the real length; a failure gives an
// empty result.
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

// The tests share one 1024-bit pair, generated once for the suite. They must copy a record before
// changing it, or later tests would run with a damaged key.
class Rsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RsaStuff::Init();
    // The 0x7F filler lets GeneratedRecordsHaveTheirShapes see where writing stopped. It also
    // fills the length fields, so generation has to work without a sensible capacity in them.
    std::memset(&pub_, 0x7F, sizeof pub_);
    std::memset(&priv_, 0x7F, sizeof priv_);
    ASSERT_EQ(1, RsaStuff::GenerateKeyPair(&pub_, &priv_));
  }
  // A fixed pattern: 5, 18, 31 and so on, cut to a byte. The same n gives the same bytes, so a
  // test can rebuild the expected plaintext instead of keeping it.
  static Bytes Message(std::size_t n) {
    Bytes m(n);
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<unsigned char>(i * 13 + 5);
    return m;
  }
  static Bytes Encrypt(const RSA_KEY& key, const Bytes& msg) {
    Bytes ct(128);
    // PublicEncrypt takes no capacity from the length, which only carries the result out. The
    // buffer must therefore have room for the whole modulus, 128 bytes here.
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
  // 140 DER bytes: 3 for the SEQUENCE's header, 132 for the modulus with its header and sign byte,
  // and 5 for the exponent 65537. The exponent thus fills the last ten characters, from 270 on.
  EXPECT_EQ(280, pub_.length);
  EXPECT_EQ("30818902818100", pub.substr(0, 14));
  EXPECT_EQ("0203010001", pub.substr(270));
  EXPECT_EQ('\0', pub_.text[280]);
  EXPECT_EQ(0x7F, pub_.text[281]);  // the rest of the text area is untouched

  const std::string priv(priv_.text, static_cast<std::size_t>(priv_.length));
  // The most is 611 bytes: 4 of header, 3 of version, 132 of modulus, 5 of public exponent, up to
  // 132 of private exponent and up to 67 for each of the five half-size numbers. Numbers with
  // shorter encodings make the record shorter, so only the bound is fixed.
  EXPECT_LE(priv_.length, 1222);
  EXPECT_EQ(0, priv_.length % 2);
  EXPECT_EQ("308202", priv.substr(0, 6));
  // Characters 6 and 7 are skipped because they hold the low byte of the SEQUENCE's length, which
  // changes from key to key. After them come the version 0 and the modulus's header with its sign
  // byte.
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
  // PKCS #1 v1.5 padding takes at least 11 bytes, which leaves 117 of the 128.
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
  // One direction at a time: a fault shared by our encryption and our decryption would pass a
  // round trip, but not a check against the peer.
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
    // The longest message for each size: 117 bytes for a 128-byte modulus, 181 for one of 192.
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
  // The SEQUENCE's length 0x3fb is 1019: 4 bytes of header and 1012 of modulus, then 3 for the
  // exponent. With its own 4-byte header that makes 1023.
  Bytes der = {0x30, 0x82, 0x03, 0xfb, 0x02, 0x82, 0x03, 0xf4};
  // Encryption uses just the modulus and the exponent, so an odd number with no known factors will
  // do. The first byte, 1010 from the loop and the last one make up the 1012.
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
  // The 88 bytes behind the ciphertext must be untouched.
  EXPECT_EQ(Bytes(88, 0xEE), Bytes(out.begin() + 1012, out.end()));
}

TEST_F(Rsa, EncryptionFailuresAreReportedInTheLength) {
  Bytes out(128 + 4, 0xEE);
  int len = 7;
  const Bytes msg = Message(118);
  // 118 bytes is one more than the padding leaves room for. The return value is still 1, because
  // the record was usable, and just the length of -1 tells of the failure; callers have to look at
  // both.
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
  // An empty plaintext returns 0 like a failure, but with length 0 instead of -1. A capacity equal
  // to the plaintext is enough, with no spare byte as in ByteDecode, and one too small is refused,
  // never filled with a part.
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
    // For 5 bytes into 200 this is the message, 195 zeros and then 8 guard bytes of 0xEE. For a
    // failure the whole capacity is zeros, so no plaintext stays behind in it.
    Bytes want(static_cast<std::size_t>(r.capacity), 0);
    if (r.outLen > 0) std::memcpy(want.data(), Message(5).data(), 5);
    want.resize(want.size() + 8, 0xEE);  // nothing past the capacity
    EXPECT_EQ(Hex(want), Hex(out));
  }
}

TEST_F(Rsa, UnusableRecordsTouchNothing) {
  // These records fail before any cryptography starts. Unlike a failed decryption, that leaves the
  // length and the output buffer as the caller had them.
  RSA_KEY odd = pub_, zero = pub_, negative = pub_, huge = pub_, damaged = priv_, truncated = priv_;
  odd.length = 279;
  zero.length = 0;
  negative.length = -2;
  // More than the 2048 characters of the text area, so believing this length would mean reading
  // past the record.
  huge.length = 2050;
  damaged.text[0] = '4';  // no longer a SEQUENCE
  // Two characters are one DER byte: the text is still even and valid hex, but the SEQUENCE now
  // claims a byte that is not there.
  truncated.length -= 2;
  // The version as 02 81 01 00: a length in the long form where the short one
  // serves, which DER forbids; the SEQUENCE's length grows by one to match.
  Bytes der = RecordDer(priv_);
  // The DER starts 30 82, two length bytes, 02 01 00, so index 5 is the version's length byte and
  // index 3 the low byte of the SEQUENCE's length. The contents are at most 607 bytes, 0x25f, so
  // adding one does not carry into index 2.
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
    // Five bytes of the ciphertext serve as a short message when encrypting; their value does not
    // matter, as the record has to be refused first.
    const int result = r.forEncrypt
                           ? RsaStuff::PublicEncrypt(r.key, ct.data(), 5, out.data(), &len)
                           : RsaStuff::PrivateDecrypt(r.key, ct.data(), 128, out.data(), &len);
    EXPECT_EQ(0, result);
    EXPECT_EQ(128, len);
    EXPECT_EQ(Bytes(136, 0xEE), out);
  }
  Bytes out(8, 0xEE);
  // A negative capacity counts as a bad argument even with a good record: the call returns 0 and
  // neither clears nor writes anything.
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
  // The length is set to 128 again inside each call, because an earlier row may have left -1 or a
  // shorter length in it, which the next call would take as its capacity.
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
  // The rows cover successes, refused records and failures inside OpenSSL, since each may leave
  // errors behind by a different path. The 118-byte message expects 1, as encryption reports that
  // failure through the length.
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
      {"signature",
       [&] { return RsaStuff::Sign(&priv_, msg.data(), 20, out.data(), &(len = 128)); }, 1},
      {"signature under a public record",
       [&] { return RsaStuff::Sign(&pub_, msg.data(), 20, out.data(), &(len = 128)); }, 0},
      {"bad signature",
       [&] { return RsaStuff::Verify(&pub_, msg.data(), 20, garbage.data(), 128); }, 0},
      {"init",
       [&] {
         RsaStuff::Init();
         return 1;
       },
       1},
  };
  // The same code that ERR_raise queues below, so it can be compared with what comes out.
  const unsigned long own = ERR_PACK(ERR_LIB_USER, 0, 42);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ERR_clear_error();
    ERR_raise(ERR_LIB_USER, 42);
    EXPECT_EQ(r.result, r.call());
    // Reading takes the oldest error first. A call that cleared the queue fails this line, and one
    // that left an error of its own behind fails the next, where the queue must be empty.
    EXPECT_EQ(own, ERR_get_error());
    EXPECT_EQ(0ul, ERR_get_error());
  }
}

// ---- records that no generator makes ----------------------------------------

// The contents of the INTEGERs in a SEQUENCE (sign bytes kept), and back.
std::vector<Bytes> Integers(const Bytes& der) {
  std::vector<Bytes> out;
  // Reads a DER length and moves i past it. A first byte up to 0x7f is the length itself; 82 02 5f
  // says that two bytes follow, which give 0x25f, or 607.
  const auto length = [&](std::size_t& i) {
    std::size_t len = der[i++];
    if (len > 0x80) {
      const std::size_t bytes = len - 0x80;
      len = 0;
      for (std::size_t k = 0; k < bytes; ++k) len = len << 8 | der[i++];
    }
    return len;
  };
  // Index 0 is the SEQUENCE's tag, so reading starts at its length.
  std::size_t i = 1;
  const std::size_t end = length(i) + i;
  while (i < end) {
    ++i;  // 02
    const std::size_t len = length(i);
    out.emplace_back(der.begin() + static_cast<long>(i), der.begin() + static_cast<long>(i + len));
    i += len;
  }
  return out;
}

Bytes Tlv(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  // DER wants the shortest length form: 5 is written 05, 129 as 81 81 and 607 as 82 02 5f. The low
  // byte is added after the branches in each case. Contents over 65535 bytes would not fit, but a
  // record holds far less.
  if (n >= 0x100)
    out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8)});
  else if (n >= 0x80)
    out.push_back(0x81);
  out.push_back(static_cast<unsigned char>(n));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The reverse of Integers. The contents go in as they are, so a number whose top bit is set must
// already carry its 00 sign byte, or it would read as negative.
Bytes Sequence(const std::vector<Bytes>& integers) {
  Bytes content;
  for (const Bytes& v : integers) {
    const Bytes tlv = Tlv(0x02, v);
    content.insert(content.end(), tlv.begin(), tlv.end());
  }
  return Tlv(0x30, content);
}

// A public record with its numbers changed, and the private record with the
// same change to its public half: both are refused by every operation.
TEST_F(Rsa, UnsoundPublicHalvesAreRefused) {
  // The public list is modulus, exponent. The private one starts with the version, so the same two
  // numbers are at 1 and 2, where the loop below replaces them.
  const std::vector<Bytes> pub = Integers(RecordDer(pub_)), priv = Integers(RecordDer(priv_));
  const Bytes n = pub[0];
  Bytes evenN = n;
  evenN.back() &= 0xFE;
  Bytes short511(64, 0x5A);  // a 511-bit odd number
  // 0x7F on top leaves the highest of 512 bits clear, and setting the last bit turns 0x5A into the
  // odd 0x5B. That leaves the size as the number's flaw.
  short511[0] = 0x7F;
  short511.back() |= 1;
  Bytes aboveN = n;  // n's content starts with its sign byte, 00
  aboveN[0] = 0x01;  // n + 2^1024: odd, and above n
  struct Row {
    const char* what;
    Bytes n, e;
  };
  const Row rows[] = {
      {"e = 1", n, {0x01}},
      {"e = 0", n, {0x00}},
      {"e even", n, {0x01, 0x00, 0x00}},
      {"e = n", n, n},
      {"e above n", n, aboveN},
      {"even modulus", evenN, {0x01, 0x00, 0x01}},
      {"511-bit modulus", short511, {0x03}},
  };
  const Bytes msg = Message(20);
  const Bytes ct = Encrypt(pub_, msg);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const RSA_KEY badPub = RecordOf(Sequence({r.n, r.e}));
    std::vector<Bytes> numbers = priv;
    numbers[1] = r.n;
    numbers[2] = r.e;
    const RSA_KEY badPriv = RecordOf(Sequence(numbers));
    Bytes out(130, 0xEE);
    int len = 128;
    EXPECT_EQ(0, RsaStuff::PublicEncrypt(&badPub, msg.data(), 20, out.data(), &len));
    EXPECT_EQ(0, RsaStuff::PrivateDecrypt(&badPriv, ct.data(), 128, out.data(), &len));
    EXPECT_EQ(0, RsaStuff::Sign(&badPriv, msg.data(), 20, out.data(), &len));
    EXPECT_EQ(0, RsaStuff::Verify(&badPub, msg.data(), 20, ct.data(), 128));
    // One length and one buffer serve all the calls, so a single check shows that none of the
    // refusals touched them.
    EXPECT_EQ(128, len);
    EXPECT_EQ(Bytes(130, 0xEE), out);
  }
  // The smallest sound exponent and modulus are taken: e = 3, 512 bits.
  Bytes n512(64, 0x5B);
  // 0x80 on top sets the highest bit, which makes exactly 512 bits, and the 0x5B at the end keeps
  // the number odd. With the top bit set, DER needs the sign byte added next.
  n512[0] = 0x80;
  n512.insert(n512.begin(), 0x00);  // sign byte
  const RSA_KEY small = RecordOf(Sequence({n512, {0x03}}));
  Bytes out(64);
  int len = 0;
  EXPECT_EQ(1, RsaStuff::PublicEncrypt(&small, msg.data(), 20, out.data(), &len));
  EXPECT_EQ(64, len);
  // A record built here from the generated key's own numbers is still usable.
  EXPECT_EQ(RecordDer(priv_), Sequence(priv));
}

// One key, one record: no byte may follow the key's structure.
TEST_F(Rsa, BytesAfterTheKeyAreRefused) {
  Bytes pubDer = RecordDer(pub_), privDer = RecordDer(priv_);
  // The text stays valid hex of even length, and the key's structure is whole. Just comparing the
  // structure's end with the end of the data can tell that something follows.
  pubDer.push_back(0x00);
  privDer.insert(privDer.end(), {0xde, 0xad, 0xbe, 0xef});
  const RSA_KEY pub = RecordOf(pubDer), priv = RecordOf(privDer);
  const Bytes msg = Message(20);
  const Bytes ct = Encrypt(pub_, msg);
  Bytes sig(128);
  int sigLen = 128;
  // Made with the sound record, so Verify would accept it under pub_; the refusal below then comes
  // from the byte after the key.
  ASSERT_EQ(1, RsaStuff::Sign(&priv_, msg.data(), 20, sig.data(), &sigLen));
  Bytes out(128, 0xEE);
  int len = 128;
  EXPECT_EQ(0, RsaStuff::PublicEncrypt(&pub, msg.data(), 20, out.data(), &len));
  EXPECT_EQ(0, RsaStuff::PrivateDecrypt(&priv, ct.data(), 128, out.data(), &len));
  EXPECT_EQ(0, RsaStuff::Sign(&priv, msg.data(), 20, out.data(), &len));
  EXPECT_EQ(0, RsaStuff::Verify(&pub, msg.data(), 20, sig.data(), 128));
  EXPECT_EQ(128, len);
  EXPECT_EQ(Bytes(128, 0xEE), out);
}

// A record file read whole: the text, its ending, and the file's size as the
// length. One newline, LF or CRLF, is the file's own; anything more is refused
// by every operation.
TEST_F(Rsa, RecordTextsEndingInOneNewlineAreRead) {
  const std::string pubText(pub_.text, 280), privText(priv_.text, priv_.length);
  struct Row {
    const char* ending;
    bool usable;
  };
  // clang-format off
  const Row rows[] = {
      {"\n", true},   {"\r\n", true},  {"", true},
      {"\n\n", false}, {"\r\n\r\n", false}, {"\r", false}, {"\n\r", false}, {" \n", false},
  };
  // clang-format on
  const Bytes msg = Message(20);
  Bytes sig(128);
  int sigLen = 128;
  ASSERT_EQ(1, RsaStuff::Sign(&priv_, msg.data(), 20, sig.data(), &sigLen));
  // The length counts the ending too. A public text has 281 characters with LF and 282 with CRLF,
  // so whether the length is even can be judged just after the newline is taken off.
  const auto fileOf = [](const std::string& text) {
    RSA_KEY key;
    std::memset(&key, 0, sizeof key);
    std::memcpy(key.text, text.data(), text.size());
    key.length = static_cast<int>(text.size());
    return key;
  };
  // A newline inside the text, where a record was folded onto two lines.
  const std::string folded = pubText.substr(0, 140) + "\n" + pubText.substr(140) + "\n";
  const RSA_KEY foldedKey = fileOf(folded);
  EXPECT_EQ(0, RsaStuff::Verify(&foldedKey, msg.data(), 20, sig.data(), 128));
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(std::string(r.ending)));
    const RSA_KEY pub = fileOf(pubText + r.ending), priv = fileOf(privText + r.ending);
    const int want = r.usable ? 1 : 0;
    Bytes ct(128, 0xEE), out(128, 0xEE), mySig(128);
    int ctLen = 0, outLen = 128, mySigLen = 128;
    EXPECT_EQ(want, RsaStuff::PublicEncrypt(&pub, msg.data(), 20, ct.data(), &ctLen));
    EXPECT_EQ(want, RsaStuff::Verify(&pub, msg.data(), 20, sig.data(), 128));
    EXPECT_EQ(want, RsaStuff::Sign(&priv, msg.data(), 20, mySig.data(), &mySigLen));
    EXPECT_EQ(want,
              RsaStuff::PrivateDecrypt(&priv, Encrypt(pub_, msg).data(), 128, out.data(), &outLen));
    if (r.usable) {
      // Signatures are deterministic, so a record with an ending must give the very bytes that the
      // plain record gave.
      EXPECT_EQ(sig, mySig);
      out.resize(20);
      EXPECT_EQ(msg, out);
    }
  }
}

// Ciphertexts made for one key never decrypt under another of the same size,
// whatever the OpenSSL release's default for bad padding (a made-up plaintext
// from 3.2 on). A random block passes the padding check about once in 65,000
// tries, so one pass in 200 is allowed.
TEST_F(Rsa, CiphertextsForAnotherKeyFailToDecrypt) {
  RSA_KEY otherPub, otherPriv;
  ASSERT_EQ(1, RsaStuff::GenerateKeyPair(&otherPub, &otherPriv));
  int decrypted = 0;
  for (int i = 0; i < 200; ++i) {
    // Message lengths run from 1 to 117 and start over, which covers each length the padding
    // allows at least once.
    const Bytes ct = Encrypt(otherPub, Message(static_cast<std::size_t>(1 + i % 117)));
    Bytes out(128, 0xEE);
    int len = 128;
    const int result = RsaStuff::PrivateDecrypt(&priv_, ct.data(), 128, out.data(), &len);
    if (result == 1) {
      ++decrypted;
      continue;
    }
    // A block that fails the padding check has to look like any other failed decryption: length -1
    // and the whole capacity cleared.
    EXPECT_EQ(-1, len);
    EXPECT_EQ(Bytes(128, 0), out);
  }
  // At those odds, 200 tries let one block through in about 0.3 percent of runs, and two almost
  // never.
  EXPECT_LE(decrypted, 1);
}

// ---- signatures ----------------------------------------------------------------

Bytes PeerSign(EVP_PKEY* pkey, const Bytes& msg) {
  // Signs with SHA-256 and OpenSSL's default RSA padding, PKCS #1 v1.5. The first EVP_DigestSign,
  // with no buffer, only asks for the size. A failure gives an empty signature, which matches no
  // real one.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t len = 0;
  Bytes sig;
  if (EVP_DigestSignInit_ex(md, nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) == 1 &&
      EVP_DigestSign(md, nullptr, &len, msg.data(), msg.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(md, sig.data(), &len, msg.data(), msg.size()) != 1) sig.clear();
  }
  EVP_MD_CTX_free(md);
  return sig;
}

bool PeerVerify(EVP_PKEY* pkey, const Bytes& msg, const Bytes& sig) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit_ex(md, nullptr, "SHA256", nullptr, nullptr, pkey, nullptr) == 1 &&
      EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// The buffer is larger than the modulus of the keys used here. Its size goes in as the capacity,
// and the result is cut to the length that comes back.
Bytes Sign(const RSA_KEY& key, const Bytes& msg) {
  Bytes sig(1024);
  int len = static_cast<int>(sig.size());
  EXPECT_EQ(1, RsaStuff::Sign(&key, msg.data(), static_cast<int>(msg.size()), sig.data(), &len));
  sig.resize(static_cast<std::size_t>(std::max(len, 0)));
  return sig;
}

// Passes the result on without an expectation of its own, because the refusal tests want 0 where
// others want 1.
int Verify(const RSA_KEY& key, const Bytes& msg, const Bytes& sig) {
  return RsaStuff::Verify(&key, msg.data(), static_cast<int>(msg.size()), sig.data(),
                          static_cast<int>(sig.size()));
}

// Deterministic, and the same bytes as OpenSSL's: each verifies the other's,
// for our keys and for OpenSSL's of another size.
TEST_F(Rsa, SignaturesMatchOpenSSLBothWays) {
  EVP_PKEY* ours = PeerKey(RecordDer(priv_), EVP_PKEY_KEYPAIR);
  EVP_PKEY* other = EVP_RSA_gen(1536);
  ASSERT_NE(nullptr, ours);
  ASSERT_NE(nullptr, other);
  const RSA_KEY otherPub = RecordOf(PeerDer(other, EVP_PKEY_PUBLIC_KEY));
  const RSA_KEY otherPriv = RecordOf(PeerDer(other, EVP_PKEY_KEYPAIR));
  struct Pair {
    EVP_PKEY* peer;
    const RSA_KEY *pub, *priv;
    std::size_t size;
  };
  // The last number is the modulus's size in bytes, which is also the size of every signature
  // under that key: 128 for 1024 bits, 192 for 1536.
  for (const Pair& k : {Pair{ours, &pub_, &priv_, 128}, Pair{other, &otherPub, &otherPriv, 192}}) {
    // 55 bytes is the longest message whose SHA-256 padding fits in the same 64-byte block, 64
    // fills a block exactly, and 5000 takes many blocks.
    for (std::size_t n : {0u, 1u, 55u, 64u, 5000u}) {
      SCOPED_TRACE(std::to_string(k.size) + "-byte key, " + std::to_string(n) + "-byte message");
      const Bytes msg = Message(n);
      const Bytes sig = Sign(*k.priv, msg);
      EXPECT_EQ(k.size, sig.size());
      EXPECT_EQ(Hex(sig), Hex(Sign(*k.priv, msg)));
      EXPECT_EQ(Hex(PeerSign(k.peer, msg)), Hex(sig));
      EXPECT_TRUE(PeerVerify(k.peer, msg, sig));
      EXPECT_EQ(1, Verify(*k.pub, msg, PeerSign(k.peer, msg)));
    }
  }
  EVP_PKEY_free(ours);
  EVP_PKEY_free(other);
}

TEST_F(Rsa, SignatureRefusals) {
  RSA_KEY otherPub, otherPriv;
  ASSERT_EQ(1, RsaStuff::GenerateKeyPair(&otherPub, &otherPriv));
  const Bytes msg = Message(40), sig = Sign(priv_, msg);
  // The unchanged key, message and signature must verify first; otherwise the refusals below would
  // prove nothing about the one thing each row changes.
  ASSERT_EQ(1, Verify(pub_, msg, sig));
  Bytes changedMsg = msg, changedSig = sig, shortSig = sig, longSig = sig;
  changedMsg[17] ^= 0x01;
  changedSig[100] ^= 0x80;
  shortSig.pop_back();
  longSig.push_back(0);
  struct Row {
    const char* what;
    const RSA_KEY* key;
    const Bytes *msg, *sig;
  };
  const Row rows[] = {
      {"a changed message byte", &pub_, &changedMsg, &sig},
      {"a changed signature byte", &pub_, &msg, &changedSig},
      {"a signature one byte short", &pub_, &msg, &shortSig},
      {"a signature one byte long", &pub_, &msg, &longSig},
      {"another pair's public key", &otherPub, &msg, &sig},
      {"a private record to verify", &priv_, &msg, &sig},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(0, Verify(*r.key, *r.msg, *r.sig));
  }
  EXPECT_EQ(0, RsaStuff::Verify(&pub_, msg.data(), -1, sig.data(), 128));
  EXPECT_EQ(0, RsaStuff::Verify(&pub_, nullptr, 40, sig.data(), 128));
  EXPECT_EQ(0, RsaStuff::Verify(&pub_, msg.data(), 40, nullptr, 128));
  EXPECT_EQ(0, RsaStuff::Verify(nullptr, msg.data(), 40, sig.data(), 128));

  // Sign: a public record, a short capacity, bad arguments: nothing written.
  Bytes out(140, 0xEE);
  int len = 128;
  EXPECT_EQ(0, RsaStuff::Sign(&pub_, msg.data(), 40, out.data(), &len));
  len = 127;
  // A signature needs 128 bytes, so 127 is refused. The length stays 127, where a decryption with
  // too little room would have set it to -1.
  EXPECT_EQ(0, RsaStuff::Sign(&priv_, msg.data(), 40, out.data(), &len));
  EXPECT_EQ(127, len);
  len = 128;
  EXPECT_EQ(0, RsaStuff::Sign(&priv_, msg.data(), -1, out.data(), &len));
  EXPECT_EQ(0, RsaStuff::Sign(&priv_, nullptr, 40, out.data(), &len));
  EXPECT_EQ(0, RsaStuff::Sign(&priv_, msg.data(), 40, nullptr, &len));
  EXPECT_EQ(0, RsaStuff::Sign(&priv_, msg.data(), 40, out.data(), nullptr));
  EXPECT_EQ(128, len);
  // The same buffer went through all the refusals above, so this also shows that no part of a
  // signature was written before an argument was turned down.
  EXPECT_EQ(Bytes(140, 0xEE), out);
  // An empty message is a message: null with length 0 signs it.
  len = 128;
  EXPECT_EQ(1, RsaStuff::Sign(&priv_, nullptr, 0, out.data(), &len));
  // The helper passes an empty vector, so both ways of giving an empty message must yield the same
  // signature.
  EXPECT_EQ(Hex(Sign(priv_, {})), Hex(Bytes(out.begin(), out.begin() + 128)));
}

TEST_F(Rsa, UsableAfterCleanUpAndInitAgain) {
  // The order is the point here: after CleanUp a new Init must make key generation work again,
  // though the suite has already called Init once.
  RsaStuff::CleanUp();
  RsaStuff::Init();
  RSA_KEY pub, priv;
  ASSERT_EQ(1, RsaStuff::GenerateKeyPair(&pub, &priv));
  const Bytes msg = Message(20);
  const Bytes ct = Encrypt(pub, msg);
  // The record holds the whole key as text, so decrypting it must still work after this second
  // CleanUp, with no Init in between.
  RsaStuff::CleanUp();
  Bytes out(20);
  // Exactly the message's length, which is all the room a decryption needs.
  int len = 20;
  EXPECT_EQ(1, RsaStuff::PrivateDecrypt(&priv, ct.data(), 128, out.data(), &len));
  EXPECT_EQ(msg, out);
}

}  // namespace
