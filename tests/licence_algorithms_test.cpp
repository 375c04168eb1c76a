// Licences under each key kind (RS256, ES256, EdDSA): the algorithm comes from
// the key and never from the token, ES256 signatures are R||S and not DER, a
// key set picks its key by kid, keys read once serve as well as key bytes, and
// CheckLicenceHere judges this machine, refusing it inside a user namespace.
#include <qz/identity.h>
#include <qz/licence.h>
#include <qz/machine.h>

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include "jws_support.h"
#include "netns.h"

namespace {

using qztest::B64Url;
using qztest::U;
using V = qz::LicenceVerdict;

constexpr char kId[] = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kNow = 1800000000;

std::string BnParam(EVP_PKEY* key, const char* name, int width) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string bytes(static_cast<std::size_t>(width > 0 ? width : BN_num_bytes(bn)), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<int>(bytes.size()));
  BN_free(bn);
  return B64Url(bytes);
}

// A key of one kind: its PEM forms, its JWK, and the alg it signs with.
struct Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};
  std::string alg, privatePem, publicPem, jwk;
  Key(const char* algorithm, EVP_PKEY* made) : alg(algorithm) {
    pkey.reset(made);
    privatePem = qztest::Encode(made, EVP_PKEY_KEYPAIR, "PEM", "PrivateKeyInfo");
    publicPem = qztest::Encode(made, EVP_PKEY_PUBLIC_KEY, "PEM", "SubjectPublicKeyInfo");
    const std::string kid = qz::KeyFingerprint(U(publicPem), publicPem.size());
    if (alg == "RS256") {
      jwk = R"({"kty":"RSA","n":")" + BnParam(made, OSSL_PKEY_PARAM_RSA_N, 0) + R"(","e":")" +
            BnParam(made, OSSL_PKEY_PARAM_RSA_E, 0) + "\"";
    } else if (alg == "ES256") {
      jwk = R"({"kty":"EC","crv":"P-256","x":")" + BnParam(made, OSSL_PKEY_PARAM_EC_PUB_X, 32) +
            R"(","y":")" + BnParam(made, OSSL_PKEY_PARAM_EC_PUB_Y, 32) + "\"";
    } else {
      std::string raw(32, '\0');
      std::size_t len = raw.size();
      EVP_PKEY_get_raw_public_key(made, reinterpret_cast<unsigned char*>(&raw[0]), &len);
      jwk = R"({"kty":"OKP","crv":"Ed25519","x":")" + B64Url(raw) + "\"";
    }
    jwk += R"(,"kid":")" + kid + R"(","use":"sig"})";
  }
};

const std::vector<Key>& Keys() {
  static const std::vector<Key>* keys = [] {
    auto* k = new std::vector<Key>();
    k->emplace_back("RS256", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048}));
    k->emplace_back("ES256", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    k->emplace_back("EdDSA", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    return k;
  }();
  return *keys;
}

qz::LicenceClaims Claims() {
  qz::LicenceClaims c;
  c.subject = kId;
  c.issuedAt = kNow - 100;
  c.expires = kNow + 100;
  c.extra = {{"edition", "pro"}};
  return c;
}

qz::LicenceExpected Expect() {
  qz::LicenceExpected e;
  e.machineId = kId;
  e.now = kNow;
  return e;
}

V Check(const std::string& token, const std::string& key) {
  return qz::CheckLicence(token, U(key), key.size(), Expect(), nullptr);
}

std::string HeaderOf(const std::string& token) {
  return qztest::FromB64Url(token.substr(0, token.find('.')));
}

TEST(LicenceAlgorithms, EachKeySignsWithItsOwnAlgorithmAndChecks) {
  for (const Key& k : Keys()) {
    SCOPED_TRACE(k.alg);
    const std::string token = qz::IssueLicence(Claims(), U(k.privatePem), k.privatePem.size());
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(R"({"alg":")" + k.alg + R"(","typ":"JWT"})", HeaderOf(token));
    qz::LicenceClaims got;
    EXPECT_EQ(V::kGood,
              qz::CheckLicence(token, U(k.publicPem), k.publicPem.size(), Expect(), &got));
    EXPECT_EQ("pro", got.extra["edition"]);
    // Keys read once give the same tokens' verdicts; a private key never checks,
    // a public one never signs.
    const qz::LicenceKey priv = qz::LicenceKey::Read(U(k.privatePem), k.privatePem.size(), true);
    const qz::LicenceKey pub = qz::LicenceKey::Read(U(k.publicPem), k.publicPem.size(), false);
    ASSERT_TRUE(priv && pub);
    EXPECT_EQ(k.alg, priv.Algorithm());
    EXPECT_EQ(pub.Fingerprint(), priv.Fingerprint());
    const std::string again = qz::IssueLicence(Claims(), priv, true);
    EXPECT_NE(std::string::npos, HeaderOf(again).find(pub.Fingerprint()));
    EXPECT_EQ(V::kGood, qz::CheckLicence(again, pub, Expect(), nullptr));
    EXPECT_EQ(V::kUnusableKey, qz::CheckLicence(again, priv, Expect(), nullptr));
    EXPECT_EQ("", qz::IssueLicence(Claims(), pub));
    EXPECT_EQ("", qz::IssueLicence(Claims(), qz::LicenceKey()));
    // A changed payload fails the signature of every kind.
    const std::size_t dot = token.find('.');
    const std::string forged =
        token.substr(0, dot + 1) +
        B64Url(R"({"edition":"max","exp":1800000100,"iat":1799999900,"sub":")" + std::string(kId) +
               "\"}") +
        token.substr(token.rfind('.'));
    EXPECT_EQ(V::kBadSignature, Check(forged, k.publicPem));
  }
}

TEST(LicenceAlgorithms, TheKeyDecidesTheAlgorithmNeverTheToken) {
  for (const Key& signer : Keys()) {
    const std::string token =
        qz::IssueLicence(Claims(), U(signer.privatePem), signer.privatePem.size());
    for (const Key& checker : Keys()) {
      if (&checker == &signer) continue;
      SCOPED_TRACE(signer.alg + " token, " + checker.alg + " key");
      EXPECT_EQ(V::kUnsupportedAlgorithm, Check(token, checker.publicPem));
      EXPECT_EQ(V::kUnsupportedAlgorithm, Check(token, R"({"keys":[)" + checker.jwk + "]}"));
    }
  }
  // A token relabelled with the checker's algorithm still fails its signature.
  const Key& ed = Keys()[2];
  const Key& ec = Keys()[1];
  const std::string token = qz::IssueLicence(Claims(), U(ed.privatePem), ed.privatePem.size());
  const std::string relabelled =
      B64Url(R"({"alg":"ES256","typ":"JWT"})") + token.substr(token.find('.'));
  EXPECT_EQ(V::kBadSignature, Check(relabelled, ec.publicPem));
}

TEST(LicenceAlgorithms, Es256SignaturesAreRawNeverDer) {
  const Key& ec = Keys()[1];
  const std::string token = qz::IssueLicence(Claims(), U(ec.privatePem), ec.privatePem.size());
  const std::size_t dot = token.rfind('.');
  const std::string sig = qztest::FromB64Url(token.substr(dot + 1));
  ASSERT_EQ(64u, sig.size());
  const auto* raw = U(sig);
  // The same signature in DER, as OpenSSL gives it: refused, though it is sound.
  ECDSA_SIG* s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(s, &der);
  const std::string derSig(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  ECDSA_SIG_free(s);
  EXPECT_EQ(V::kGood, Check(token, ec.publicPem));
  EXPECT_EQ(V::kBadSignature, Check(token.substr(0, dot + 1) + B64Url(derSig), ec.publicPem));
  // R or S zero, or R||S of the wrong length.
  EXPECT_EQ(V::kBadSignature,
            Check(token.substr(0, dot + 1) + B64Url(std::string(64, '\0')), ec.publicPem));
  EXPECT_EQ(V::kBadSignature,
            Check(token.substr(0, dot + 1) + B64Url(sig.substr(0, 63)), ec.publicPem));
}

TEST(LicenceAlgorithms, AKeySetGivesTheKeyTheKidNames) {
  const std::string set = R"({"keys":[)" + Keys()[0].jwk + "," + Keys()[1].jwk + "," +
                          Keys()[2].jwk + R"(,{"kty":"oct","k":"c2VjcmV0"}]})";
  for (const Key& k : Keys()) {
    SCOPED_TRACE(k.alg);
    const qz::LicenceKey priv = qz::LicenceKey::Read(U(k.privatePem), k.privatePem.size(), true);
    const std::string withKid = qz::IssueLicence(Claims(), priv, true);
    const std::string without = qz::IssueLicence(Claims(), priv, false);
    EXPECT_EQ(V::kGood, Check(withKid, set));
    EXPECT_EQ(V::kGood, Check(withKid, "\n  " + set));
    // No kid: only a set of one key, or a lone JWK, can say which key.
    EXPECT_EQ(V::kUnusableKey, Check(without, set));
    EXPECT_EQ(V::kGood, Check(without, R"({"keys":[)" + k.jwk + "]}"));
    EXPECT_EQ(V::kGood, Check(without, k.jwk));
  }
  const Key& rsa = Keys()[0];
  const std::string token =
      qz::IssueLicence(Claims(), U(rsa.privatePem), rsa.privatePem.size(), true);
  // The kid names no key of the set, or a key unfit to use.
  EXPECT_EQ(V::kUnusableKey, Check(token, R"({"keys":[)" + Keys()[2].jwk + "]}"));
  std::string wrongAlg = rsa.jwk;
  wrongAlg.insert(1, R"("alg":"RS512",)");
  EXPECT_EQ(V::kUnusableKey, Check(token, R"({"keys":[)" + wrongAlg + "]}"));
  std::string encryption = rsa.jwk;
  encryption.replace(encryption.find(R"("use":"sig")"), 11, R"("use":"enc")");
  EXPECT_EQ(V::kUnusableKey, Check(token, R"({"keys":[)" + encryption + "]}"));
  for (const char* broken : {R"({"keys":{}})", R"({"keys":[)", R"({"keys":[],"keys":[]})", "{}"}) {
    SCOPED_TRACE(broken);
    EXPECT_EQ(V::kUnusableKey, Check(token, broken));
  }
  // A point off the curve is no key.
  const Key& ec = Keys()[1];
  const std::string ecToken =
      qz::IssueLicence(Claims(), U(ec.privatePem), ec.privatePem.size(), true);
  std::string offCurve = ec.jwk;
  const std::size_t y = offCurve.find(R"("y":")") + 5;
  offCurve[y] = offCurve[y] == 'A' ? 'B' : 'A';
  EXPECT_EQ(V::kUnusableKey, Check(ecToken, offCurve));
}

TEST(LicenceAlgorithms, AnEcCoordinateWithoutItsLeadingZeroIsTheSamePoint) {
  // Some writers (PyJWT before 2.7) drop a coordinate's leading zero bytes: a
  // P-256 key whose x begins with one, found in a few hundred tries.
  std::unique_ptr<Key> zero;
  for (int i = 0; i < 20000 && !zero; ++i) {
    auto k = std::make_unique<Key>("ES256", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const std::size_t x = k->jwk.find(R"("x":")") + 5;
    if (qztest::FromB64Url(k->jwk.substr(x, 43))[0] == '\0') zero = std::move(k);
  }
  ASSERT_TRUE(zero);
  const std::string token =
      qz::IssueLicence(Claims(), U(zero->privatePem), zero->privatePem.size(), true);
  const std::size_t x = zero->jwk.find(R"("x":")") + 5;
  const std::string bytes = qztest::FromB64Url(zero->jwk.substr(x, 43));
  std::string shorter = zero->jwk, longer = zero->jwk;
  shorter.replace(x, 43, B64Url(bytes.substr(1)));
  longer.replace(x, 43, B64Url(std::string(1, '\0') + bytes));
  EXPECT_EQ(V::kGood, Check(token, zero->jwk));
  EXPECT_EQ(V::kGood, Check(token, shorter));
  EXPECT_EQ(V::kUnusableKey, Check(token, longer));
}

// A token for this machine's eth0 at the test address, under key k.
std::string TokenForTestMachine(const Key& k) {
  _MachineInfo info{};
  std::copy(std::begin(qztest::kTestMac), std::end(qztest::kTestMac), info.MacAddress);
  char id[33];
  int len = sizeof id;
  QZ_GetMachineID(&info, id, &len);
  qz::LicenceClaims c = Claims();
  c.subject.assign(id, 32);
  c.issuedAt = 1700000000;  // checked now
  c.expires.reset();
  return qz::IssueLicence(c, U(k.privatePem), k.privatePem.size(), true);
}

std::string VerdictHere(const std::string& token, const std::string& key) {
  qz::LicenceExpected e;  // this machine, now
  return qz::LicenceVerdictText(qz::CheckLicenceHere(token, key, e, nullptr));
}

TEST(LicenceHere, ChecksAgainstThisMachine) {
  // Under an emulator without openat2 (qemu-user) the kernel's answer on user
  // namespaces cannot be had, and the check refuses this machine, as it must.
  const std::string problem = qz::NamespaceProblem();
  if (!qz::Emulator().empty() && problem.find("cannot tell whether") != std::string::npos) {
    GTEST_SKIP() << "under " << qz::Emulator() << " the kernel's answer cannot be had: " << problem;
  }
  const Key& ed = Keys()[2];
  const std::string token = TokenForTestMachine(ed);
  const std::string other = qz::IssueLicence(Claims(), U(ed.privatePem), ed.privatePem.size());
  const std::string set = R"({"keys":[)" + ed.jwk + "]}";
  const qztest::Netns ns = qztest::RunInNetns(qztest::Eth0::kPresent, [&] {
    return VerdictHere(token, ed.publicPem) + "," + VerdictHere(token, set) + "," +
           VerdictHere(other, ed.publicPem);
  });
  QZ_REQUIRE_NETNS(ns);
  EXPECT_EQ("good,good,wrong machine", ns.payload);
  // Without an interface to stand for the machine there is no identity; an
  // identifier given still checks.
  const qztest::Netns none = qztest::RunInNetns(qztest::Eth0::kAbsent, [&] {
    qz::LicenceExpected e = Expect();
    return VerdictHere(token, ed.publicPem) + "," +
           qz::LicenceVerdictText(qz::CheckLicenceHere(other, ed.publicPem, e, nullptr));
  });
  QZ_REQUIRE_NETNS(none);
  EXPECT_EQ("no trustworthy identity for this machine,good", none.payload);
}

TEST(LicenceHere, RefusesInsideAUserNamespace) {
  // unshare -rn, then an eth0 with the address the licence is for.
  const Key& ed = Keys()[2];
  const std::string token = TokenForTestMachine(ed);
  const qztest::Netns ns = qztest::RunInNetns(qztest::Eth0::kAbsent, [&]() -> std::string {
    const std::string map = "0 " + std::to_string(getuid()) + " 1";
    if (unshare(CLONE_NEWUSER) != 0) return "!unshare(CLONE_NEWUSER) failed";
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << map;
    if (unshare(CLONE_NEWNET) != 0) return "!unshare(CLONE_NEWNET) failed";
    const std::string dir = qztest::MakeTempDir();
    const bool eth0 =
        qztest::RunProgram("/usr/sbin/ip",
                           {"link", "add", "eth0", "type", "veth", "peer", "name", "p0"},
                           dir) == 0 &&
        qztest::RunProgram("/usr/sbin/ip", {"link", "set", "eth0", "address", "00:11:22:33:44:55"},
                           dir) == 0;
    return (eth0 ? "eth0 " : "no eth0 ") + VerdictHere(token, ed.publicPem);
  });
  QZ_REQUIRE_NETNS(ns);
  if (!ns.payload.empty() && ns.payload[0] == '!') GTEST_SKIP() << ns.payload.substr(1);
  EXPECT_EQ("eth0 no trustworthy identity for this machine", ns.payload);
}

}  // namespace
