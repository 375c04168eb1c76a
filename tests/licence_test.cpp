// Licences: round trips over every key form, the known attacks on JWTs as a
// table of tokens signed by OpenSSL here, the claims' time rules, and what
// issuing refuses.
#include <qz/licence.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "jws_support.h"

namespace {

using qz::LicenceVerdict;
using qztest::B64Url;
using qztest::Encode;
using qztest::U;
using V = LicenceVerdict;

// The one machine identifier of the suite, in the form sub must have: 32 lowercase hex digits.
// kPayload, the row tails and the token lambda spell it out again inside raw strings, so a change
// here has to be made there too.
constexpr char kId[] = "0123456789abcdef0123456789abcdef";
// A fixed "now" keeps the verdicts independent of the clock. It has to stay later than the iat in
// kPayload, 1700000000, or the baseline token would be refused as not yet valid.
constexpr std::int64_t kNow = 1800000000;

// A deleter with its own type lets a Pkey be default-constructed and keeps it the size of a plain
// pointer; a function pointer as deleter would have to be passed each time.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One key in the forms the library reads, made once for the suite.
struct Key {
  // Owns the key and makes Key move-only. The strings below are copies and hold no pointer into
  // it.
  Pkey pkey;
  // The DER forms are binary and may hold NUL bytes, so they must be passed with size() and not
  // treated as C strings.
  std::string privatePem, privatePkcs1Der, publicPem, publicSpkiDer, publicPkcs1Der;
  // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, hence the explicit type: a
  // bare unsigned would be passed with the wrong width.
  explicit Key(unsigned bits)
      : Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{bits})) {}
  // Takes ownership of `made`, so a caller must not free it. This is also the way in for a key
  // read from a file, as the 4096-bit test does.
  explicit Key(EVP_PKEY* made) : pkey(made) {
    privatePem = Encode(pkey.get(), EVP_PKEY_KEYPAIR, "PEM", "PrivateKeyInfo");
    // For an RSA key "type-specific" means the PKCS#1 structure, without the algorithm identifier
    // that PrivateKeyInfo and SubjectPublicKeyInfo wrap around it.
    privatePkcs1Der = Encode(pkey.get(), EVP_PKEY_KEYPAIR, "DER", "type-specific");
    publicPem = Encode(pkey.get(), EVP_PKEY_PUBLIC_KEY, "PEM", "SubjectPublicKeyInfo");
    publicSpkiDer = Encode(pkey.get(), EVP_PKEY_PUBLIC_KEY, "DER", "SubjectPublicKeyInfo");
    publicPkcs1Der = Encode(pkey.get(), EVP_PKEY_PUBLIC_KEY, "DER", "type-specific");
  }
};

// Built on the first call and kept until the program ends, so references and pointers into its
// strings stay good in every test. At 1024 bits its signatures are 128 bytes, which the signature
// rows of RefusedTokens depend on.
const Key& Key1024() {
  static const Key k(1024);
  return k;
}

// header.payload signed with `md` and `padding` by OpenSSL itself.
std::string SignedWith(const std::string& input, EVP_PKEY* key, const char* md = "SHA256",
                       int padding = RSA_PKCS1_PADDING) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  // EVP_PKEY_get_size gives the longest signature the key can make; EVP_DigestSign then sets len
  // to the length it wrote.
  std::string sig(static_cast<std::size_t>(EVP_PKEY_get_size(key)), '\0');
  std::size_t len = sig.size();
  // The order matters: the init call creates pctx, and the padding has to be set on it before
  // signing. The chain stops at the first step that fails.
  const bool ok = EVP_DigestSignInit_ex(ctx, &pctx, md, nullptr, nullptr, key, nullptr) == 1 &&
                  EVP_PKEY_CTX_set_rsa_padding(pctx, padding) == 1 &&
                  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &len, U(input),
                                 input.size()) == 1;
  // Frees pctx as well, which belongs to ctx and must not be freed on its own.
  EVP_MD_CTX_free(ctx);
  // A failure gives an empty string, so the token ends in a bare dot and a test expecting kGood
  // fails.
  sig.resize(ok ? len : 0);
  return sig;
}

// Signs the encoded text, as JWS requires, and not the raw JSON. Nothing ties `header` to `md` and
// `padding`, so a test can sign a header that says anything at all.
std::string Token(const std::string& header, const std::string& payload, EVP_PKEY* key,
                  const char* md = "SHA256", int padding = RSA_PKCS1_PADDING) {
  const std::string input = B64Url(header) + "." + B64Url(payload);
  return input + "." + B64Url(SignedWith(input, key, md, padding));
}

// Byte for byte the header IssueLicence writes when no kid is asked for;
// RecordsIssueAndCheckAndTheHeaderIsFixed compares the two, so neither spacing nor member order
// may change.
const std::string kHeader = R"({"alg":"RS256","typ":"JWT"})";
// RefusedTokens inserts a claim just before the last character, so this must end in the closing
// brace.
const std::string kPayload = R"({"iat":1700000000,"sub":"0123456789abcdef0123456789abcdef"})";

// Sets neither audience nor issuer, so a token that carries an aud is refused unless the test adds
// one. Each call gives a fresh value that a test may alter.
qz::LicenceExpected Expect() {
  qz::LicenceExpected e;
  e.machineId = kId;
  e.now = kNow;
  return e;
}

// Checks under the shared 1024-bit public key. The default for `e` is built anew at each call, and
// claims left null means that only the verdict is wanted.
V CheckPem(const std::string& token, const qz::LicenceExpected& e = Expect(),
           qz::LicenceClaims* claims = nullptr) {
  const std::string& pem = Key1024().publicPem;
  return qz::CheckLicence(token, U(pem), pem.size(), e, claims);
}

// The least that can be issued: a subject and an iat 100 seconds before kNow. It has no expiry,
// and it needs a check at kNow or later, or a leeway.
qz::LicenceClaims Claims() {
  qz::LicenceClaims c;
  c.subject = kId;
  c.issuedAt = kNow - 100;
  return c;
}

TEST(Licence, IssuedTokensCheckUnderEveryKeyForm) {
  const Key& k = Key1024();
  qz::LicenceClaims c = Claims();
  c.expires = kNow + 1000;
  c.notBefore = kNow - 10;
  c.issuer = "Vendor";
  // The two bytes are a UTF-8 e with an acute accent, so the round trip covers text beyond ASCII.
  c.audience = "Product \xc3\xa9";
  c.extra = {{"jti", "42"}, {"edition", "pro"}};
  // Two private forms against three public ones make six checks. A token signed from either
  // private form must pass under each public form.
  for (const std::string* priv : {&k.privatePem, &k.privatePkcs1Der}) {
    const std::string token = qz::IssueLicence(c, U(*priv), priv->size(), true);
    ASSERT_FALSE(token.empty());
    for (const std::string* pub : {&k.publicPem, &k.publicSpkiDer, &k.publicPkcs1Der}) {
      qz::LicenceExpected e = Expect();
      // Needed and not just extra strictness: a token with an aud is refused when no audience is
      // expected.
      e.audience = c.audience;
      e.issuer = "Vendor";
      qz::LicenceClaims got;
      ASSERT_EQ(V::kGood, qz::CheckLicence(token, U(*pub), pub->size(), e, &got));
      EXPECT_EQ(c.subject, got.subject);
      EXPECT_EQ(c.issuedAt, got.issuedAt);
      EXPECT_EQ(c.expires, got.expires);
      EXPECT_EQ(c.notBefore, got.notBefore);
      EXPECT_EQ(c.issuer, got.issuer);
      EXPECT_EQ(c.audience, got.audience);
      // Equality also shows that claims with a field of their own, such as iss and exp, do not
      // turn up among the further claims.
      EXPECT_EQ(c.extra, got.extra);
    }
  }
}

TEST(Licence, RecordsIssueAndCheckAndTheHeaderIsFixed) {
  RSA_KEY pub, priv;
  ASSERT_EQ(1, RsaStuff::GenerateKeyPair(&pub, &priv));
  const std::string plain = qz::IssueLicence(Claims(), priv);
  ASSERT_FALSE(plain.empty());
  // Takes the header segment together with its dot, so a longer header that merely begins the same
  // way would not match.
  EXPECT_EQ(B64Url(kHeader) + ".", plain.substr(0, plain.find('.') + 1));
  EXPECT_EQ(V::kGood, qz::CheckLicence(plain, pub, Expect(), nullptr));
  // The record's text, as a record file holds it, serves as well.
  const std::string text = std::string(pub.text, static_cast<std::size_t>(pub.length)) + "\n";
  EXPECT_EQ(V::kGood, qz::CheckLicence(plain, U(text), text.size(), Expect(), nullptr));
  // The signing half is refused for checking, although the public key could be worked out from it.
  EXPECT_EQ(V::kUnusableKey, qz::CheckLicence(plain, priv, Expect(), nullptr));

  const std::string withKid = qz::IssueLicence(Claims(), priv, true);
  const std::string kid = qz::KeyFingerprint(pub);
  // rfind with position 0 can match only at the start, so a result of 0 means that the prefix is
  // there.
  ASSERT_EQ(0u, kid.rfind("SHA256:", 0));
  // 7 characters of "SHA256:" and 43 of unpadded base64 for a 32-byte digest: ten groups of three
  // bytes give 40 characters, the last two bytes give 3.
  EXPECT_EQ(7u + 43u, kid.size());
  // Both halves of a pair give one fingerprint, so the kid a signer writes is the one a checker
  // computes from the public key.
  EXPECT_EQ(kid, qz::KeyFingerprint(priv));
  // The kid goes between alg and typ, keeping the members in alphabetical order.
  EXPECT_EQ(B64Url(R"({"alg":"RS256","kid":")" + kid + R"(","typ":"JWT"})"),
            withKid.substr(0, withKid.find('.')));
}

TEST(Licence, RefusedTokens) {
  EVP_PKEY* key = Key1024().pkey.get();
  const std::string good = Token(kHeader, kPayload, key);
  // The baseline has to be good first; otherwise a refusal below could come from something other
  // than the row's own change.
  ASSERT_EQ(V::kGood, CheckPem(good));
  const std::string h = good.substr(0, good.find('.'));
  // The payload lies between the two dots. kHeader is 27 bytes, so h is 36 characters, the first
  // dot is at index 36 and the payload starts at 37.
  const std::string p = good.substr(h.size() + 1, good.rfind('.') - h.size() - 1);
  const std::string sig = good.substr(good.rfind('.') + 1);
  // The last dot stays, so the token still has three segments, the third one empty, and is refused
  // for its alg and not for its shape.
  const auto unsigned_ = [](const std::string& header) {
    return B64Url(header) + "." + B64Url(kPayload) + ".";
  };
  // HS256 keyed with the public key's PEM, as a confused verifier would check it.
  const std::string hsInput = B64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + B64Url(kPayload);
  unsigned char mac[32];
  unsigned int macLen = 0;
  const std::string& pem = Key1024().publicPem;
  // The MAC is correct for that secret, so a checker that took HS256 from the header and used the
  // PEM as its key would accept this token.
  HMAC(EVP_sha256(), pem.data(), static_cast<int>(pem.size()), U(hsInput), hsInput.size(), mac,
       &macLen);
  const std::string hs = hsInput + "." + B64Url(std::string(reinterpret_cast<char*>(mac), macLen));
  std::string big = kPayload;
  // Goes in before the closing brace and makes the payload 40068 bytes, or 53424 characters
  // encoded, which keeps the token under 65536. The "over 64 KiB" row adds 20000 spaces: 60068
  // bytes would still be under, but the encoded token is about 80300 characters, so the limit
  // falls on the encoded text.
  big.insert(big.size() - 1, ",\"pad\":\"" + std::string(40000, 'x') + "\"");
  // Begins with a comma and closes the object, so a row writes only an opening such as {"iat":1 in
  // front of it.
  const std::string sub = R"(,"sub":"0123456789abcdef0123456789abcdef"})";
  // Built by count, since a string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');

  // why: what LicenceFormProblem says, where the row shows a message.
  struct Row {
    const char* what;
    std::string token;
    V verdict;
    // Left null, the reason's wording is not compared, only whether there is one.
    const char* why = nullptr;
  };
  const Row rows[] = {
      {"alg none", unsigned_(R"({"alg":"none","typ":"JWT"})"), V::kUnsupportedAlgorithm},
      {"HS256 with the public key as secret", hs, V::kUnsupportedAlgorithm},
      {"RS512", Token(R"({"alg":"RS512"})", kPayload, key, "SHA512"), V::kUnsupportedAlgorithm},
      {"PS256", Token(R"({"alg":"PS256"})", kPayload, key, "SHA256", RSA_PKCS1_PSS_PADDING),
       V::kUnsupportedAlgorithm},
      {"no alg", Token(R"({"typ":"JWT"})", kPayload, key), V::kUnsupportedAlgorithm},
      {"crit", Token(R"({"alg":"RS256","crit":["exp"],"exp":1})", kPayload, key),
       V::kUnsupportedAlgorithm, "a crit header"},
      {"two segments", h + "." + p, V::kMalformed, "not three segments joined by dots"},
      {"four segments", good + ".", V::kMalformed},
      {"padding", good + "=", V::kMalformed, "the signature is not unpadded base64url"},
      {"padded header", B64Url(kHeader + " ") + "=." + p + "." + sig, V::kMalformed},
      {"+ for -", h + "." + p + "." + sig.substr(0, 10) + "+" + sig.substr(11), V::kMalformed},
      {"/ for _", h + "." + p + "." + sig.substr(0, 10) + "/" + sig.substr(11), V::kMalformed},
      {"a newline", good + "\n", V::kMalformed},
      {"a space inside", h + ". " + p + "." + sig, V::kMalformed},
      {"bits past the end", h + "." + p + "." + sig.substr(0, sig.size() - 1) + "B", V::kMalformed},
      {"a lone character", good + "AA", V::kMalformed},
      {"typ not JWT", Token(R"({"alg":"RS256","typ":"JOSE+JSON"})", kPayload, key), V::kMalformed},
      {"kid a number", Token(R"({"alg":"RS256","kid":5})", kPayload, key), V::kMalformed,
       "kid is a number, not a string"},
      {"a NUL after the header", Token(kHeader + nul + R"({"alg":"none"})", kPayload, key),
       V::kMalformed, "the header holds a NUL byte"},
      {"a NUL after the payload",
       Token(kHeader, kPayload + nul + R"({"sub":"ffffffffffffffffffffffffffffffff"})", key),
       V::kMalformed, "the payload holds a NUL byte"},
      {"header an array", Token(R"(["alg","RS256"])", kPayload, key), V::kMalformed},
      {"header not JSON", Token(R"({"alg":"RS256")", kPayload, key), V::kMalformed},
      {"duplicate alg", Token(R"({"alg":"none","alg":"RS256"})", kPayload, key), V::kMalformed},
      {"duplicate nested", Token(R"({"alg":"RS256","jwk":{"n":"a","\u006e":"b"}})", kPayload, key),
       V::kMalformed},
      {"payload a string", Token(kHeader, R"("sub")", key), V::kMalformed},
      {"payload with trailing text", Token(kHeader, kPayload + "x", key), V::kMalformed},
      {"duplicate sub",
       Token(kHeader, R"({"iat":1,"sub":"ffffffffffffffffffffffffffffffff")" + sub, key),
       V::kMalformed, "the payload names 'sub' twice"},
      {"exp a string", Token(kHeader, R"({"iat":1,"exp":"2030")" + sub, key), V::kMalformed,
       "claim 'exp' is a string; times are numbers of seconds"},
      {"nbf true", Token(kHeader, R"({"iat":1,"nbf":true)" + sub, key), V::kMalformed},
      {"iat null", Token(kHeader, R"({"iat":null)" + sub, key), V::kMalformed},
      {"no iat", Token(kHeader, R"({"x":"y")" + sub, key), V::kMalformed, "no 'iat' claim"},
      {"exp past 2^63", Token(kHeader, R"({"iat":1,"exp":1e300)" + sub, key), V::kMalformed,
       "claim 'exp' is out of range"},
      {"aud an array", Token(kHeader, R"({"iat":1,"aud":["a"])" + sub, key), V::kMalformed,
       "claim 'aud' is an array; licence claims are strings"},
      {"a claim a number", Token(kHeader, R"({"iat":1,"seats":5)" + sub, key), V::kMalformed,
       "claim 'seats' is a number; licence claims are strings"},
      {"sub in capitals",
       Token(kHeader, R"({"iat":1,"sub":"0123456789ABCDEF0123456789ABCDEF"})", key), V::kMalformed},
      {"sub of 31 digits",
       Token(kHeader, R"({"iat":1,"sub":"0123456789abcdef0123456789abcde"})", key), V::kMalformed},
      {"no sub", Token(kHeader, R"({"iat":1})", key), V::kMalformed},
      {"over 64 KiB", Token(kHeader, big + std::string(20000, ' '), key), V::kMalformed,
       "over 64 KiB"},
      {"signature a byte short", h + "." + p + "." + B64Url(SignedWith(h + "." + p, key).substr(1)),
       V::kBadSignature},
      {"signature a byte long", h + "." + p + "." + B64Url(SignedWith(h + "." + p, key) + "x"),
       V::kBadSignature},
      {"no signature", h + "." + p + ".", V::kBadSignature},
      {"claims changed", h + "." + B64Url(R"({"iat":1)" + sub) + "." + sig, V::kBadSignature},
      {"signed by another key", Token(kHeader, kPayload, Key(1024).pkey.get()), V::kBadSignature},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    qz::LicenceClaims claims;
    // A marker: a token refused for its form or signature must leave the caller's claims as they
    // were, unlike one refused over its claims in the next test.
    claims.subject = "untouched";
    EXPECT_EQ(r.verdict, CheckPem(r.token, Expect(), &claims));
    EXPECT_EQ("untouched", claims.subject);
    // A reason for exactly the verdicts on the token's form.
    const std::string why = qz::LicenceFormProblem(r.token);
    // Both sides are booleans, so this holds in both directions: form verdicts need a reason, and
    // kBadSignature rows must give none, as LicenceFormProblem is given no key to judge a
    // signature with.
    EXPECT_EQ(r.verdict == V::kMalformed || r.verdict == V::kUnsupportedAlgorithm, !why.empty())
        << why;
    if (r.why != nullptr) {
      EXPECT_EQ(r.why, why);
    }
  }
  EXPECT_EQ("", qz::LicenceFormProblem(good));
  // Just under the limit, the same claims are good.
  EXPECT_EQ(V::kGood, CheckPem(Token(kHeader, big, key)));
}

TEST(Licence, ClaimsAgainstWhatIsExpected) {
  EVP_PKEY* key = Key1024().pkey.get();
  // `claims` is raw JSON text placed after sub, so it is either empty or starts with a comma. The
  // iat of 1 lets the rows with a now of 0 test an iat that lies ahead.
  const auto token = [key](const std::string& claims) {
    return Token(kHeader, R"({"iat":1,"sub":"0123456789abcdef0123456789abcdef")" + claims + "}",
                 key);
  };
  struct Row {
    const char* what;
    std::string claims;
    std::optional<std::int64_t> now;  // unset: the current time
    std::int64_t leeway;
    // Null leaves the expectation unset, while "" sets it to the empty string; the rows treat
    // these as different cases.
    const char *aud, *iss;
    V verdict;
  };
  const std::int64_t t = kNow;
  // A token is good while now < exp + leeway: with a leeway of 60, exp t-59 gives t+1 and passes,
  // exp t-60 gives t and is expired. nbf and iat may equal now + leeway but not pass it. A
  // fraction in exp buys no time: t.5 is already expired at t. The rows with the largest and
  // smallest 64-bit values are there because plain arithmetic on them, such as now - leeway or nbf
  // - now, would overflow. An expected audience or issuer of "" matches nothing, even a token
  // whose claim is also empty.
  const Row rows[] = {
      {"exp one second ahead", ",\"exp\":" + std::to_string(t + 1), t, 0, nullptr, nullptr,
       V::kGood},
      {"exp now", ",\"exp\":" + std::to_string(t), t, 0, nullptr, nullptr, V::kExpired},
      {"exp within the leeway", ",\"exp\":" + std::to_string(t - 59), t, 60, nullptr, nullptr,
       V::kGood},
      {"exp at the leeway", ",\"exp\":" + std::to_string(t - 60), t, 60, nullptr, nullptr,
       V::kExpired},
      {"exp fractional", ",\"exp\":" + std::to_string(t) + ".5", t, 0, nullptr, nullptr,
       V::kExpired},
      {"exp far in the past", ",\"exp\":-9223372036854775808", t, INT64_MAX, nullptr, nullptr,
       V::kExpired},
      {"nbf now", ",\"nbf\":" + std::to_string(t), t, 0, nullptr, nullptr, V::kGood},
      {"nbf ahead", ",\"nbf\":" + std::to_string(t + 1), t, 0, nullptr, nullptr, V::kNotYetValid},
      {"nbf within the leeway", ",\"nbf\":" + std::to_string(t + 60), t, 60, nullptr, nullptr,
       V::kGood},
      {"nbf far ahead", ",\"nbf\":9223372036854775807", INT64_MIN, 1, nullptr, nullptr,
       V::kNotYetValid},
      {"aud as expected", R"(,"aud":"app")", t, 0, "app", nullptr, V::kGood},
      {"aud missing", "", t, 0, "app", nullptr, V::kWrongAudience},
      {"aud other", R"(,"aud":"App")", t, 0, "app", nullptr, V::kWrongAudience},
      {"aud not asked for", R"(,"aud":"app")", t, 0, nullptr, nullptr, V::kWrongAudience},
      {"aud expected empty", R"(,"aud":"")", t, 0, "", nullptr, V::kWrongAudience},
      {"iat ahead", "", 0, 0, nullptr, nullptr, V::kNotYetValid},
      {"iat within the leeway", "", 0, 1, nullptr, nullptr, V::kGood},
      {"exp in 2001, the time unset", R"(,"exp":1000000000)", std::nullopt, 0, nullptr, nullptr,
       V::kExpired},
      {"exp in 2100, the time unset", R"(,"exp":4102444800)", std::nullopt, 0, nullptr, nullptr,
       V::kGood},
      {"iss as expected", R"(,"iss":"v")", t, 0, nullptr, "v", V::kGood},
      {"iss missing", "", t, 0, nullptr, "v", V::kWrongIssuer},
      {"iss other", R"(,"iss":"w")", t, 0, nullptr, "v", V::kWrongIssuer},
      {"iss expected empty", R"(,"iss":"")", t, 0, nullptr, "", V::kWrongIssuer},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    qz::LicenceExpected e = Expect();
    // An empty optional replaces the fixed kNow from Expect() and makes the check use the clock;
    // the rows that do so have dates far enough off not to depend on the day of the run.
    e.now = r.now;
    e.leeway = r.leeway;
    if (r.aud != nullptr) e.audience = r.aud;
    if (r.iss != nullptr) e.issuer = r.iss;
    // A signed token's claims come back with every verdict on them, so that
    // the caller can name what the licence carries.
    qz::LicenceClaims got;
    EXPECT_EQ(r.verdict, CheckPem(token(r.claims), e, &got));
    EXPECT_EQ(kId, got.subject);
    // Two rows carry this text, one good and one refused as kWrongAudience, so the audience must
    // come back in both cases.
    if (r.claims == R"(,"aud":"app")") {
      EXPECT_EQ("app", got.audience.value_or("(none)"));
    }
  }
  qz::LicenceExpected other = Expect();
  other.machineId = "ffffffffffffffffffffffffffffffff";
  EXPECT_EQ(V::kWrongMachine, CheckPem(token(""), other));
  // A token bound to the all-zero record's identifier, which no issuer here
  // makes, matches no machine.
  qz::LicenceExpected zero = Expect();
  // Expected and carried identifiers are equal here, so a plain comparison would say kGood.
  // Token() signs it because IssueLicence refuses this subject.
  zero.machineId = "e7633aa6a479bbbe82dbe794126bbeca";
  EXPECT_EQ(
      V::kWrongMachine,
      CheckPem(Token(kHeader, R"({"iat":1,"sub":"e7633aa6a479bbbe82dbe794126bbeca"})", key), zero));
}

TEST(Licence, IssuingRefusals) {
  struct Row {
    const char* what;
    // A plain function pointer is enough, since the lambdas capture nothing.
    void (*change)(qz::LicenceClaims&);
  };
  // exp and sub are refused as further claims because they have fields of their own; jti has none
  // and is accepted below. Of the byte strings, c0 80 is a two-byte spelling of NUL, ed a0 80
  // encodes the surrogate U+D800, and e2 82 lacks the third byte its first one announces.
  const Row rows[] = {
      {"the all-zero record's identifier",
       [](qz::LicenceClaims& c) { c.subject = "e7633aa6a479bbbe82dbe794126bbeca"; }},
      {"sub in capitals",
       [](qz::LicenceClaims& c) { c.subject = "0123456789ABCDEF0123456789ABCDEF"; }},
      {"sub too short", [](qz::LicenceClaims& c) { c.subject.pop_back(); }},
      {"exp as a further claim", [](qz::LicenceClaims& c) { c.extra["exp"] = "soon"; }},
      {"sub as a further claim", [](qz::LicenceClaims& c) { c.extra["sub"] = kId; }},
      {"an empty name", [](qz::LicenceClaims& c) { c.extra[""] = "x"; }},
      {"a value not UTF-8", [](qz::LicenceClaims& c) { c.extra["x"] = "\xff"; }},
      {"an overlong form", [](qz::LicenceClaims& c) { c.extra["x"] = "\xc0\x80"; }},
      {"a surrogate", [](qz::LicenceClaims& c) { c.extra["x"] = "\xed\xa0\x80"; }},
      {"a cut sequence", [](qz::LicenceClaims& c) { c.extra["x"] = "a\xe2\x82"; }},
      {"a name not UTF-8", [](qz::LicenceClaims& c) { c.extra["\xfe"] = "x"; }},
      {"an issuer not UTF-8", [](qz::LicenceClaims& c) { c.issuer = "\x80"; }},
      {"an empty issuer", [](qz::LicenceClaims& c) { c.issuer = ""; }},
      {"an empty audience", [](qz::LicenceClaims& c) { c.audience = ""; }},
  };
  const std::string& pem = Key1024().privatePem;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Starts from valid claims for each row, so the row's one change is the only cause of a
    // refusal.
    qz::LicenceClaims c = Claims();
    r.change(c);
    // The three functions have to agree: a stated problem goes with no JSON and no token.
    EXPECT_NE("", qz::LicenceClaimsProblem(c));
    EXPECT_EQ("", qz::LicenceClaimsJson(c));
    EXPECT_EQ("", qz::IssueLicence(c, U(pem), pem.size()));
  }
  qz::LicenceClaims c = Claims();
  c.extra["jti"] = "id-1";
  // A well-formed four-byte sequence, to show that the UTF-8 check does not refuse characters
  // beyond U+FFFF.
  c.extra["note"] = "\xf0\x9f\x94\x91";
  EXPECT_EQ("", qz::LicenceClaimsProblem(c));
  EXPECT_NE("", qz::IssueLicence(c, U(pem), pem.size()));
}

TEST(Licence, KeysThatCannotSign) {
  const Key& k = Key1024();
  // Too short for the library on both sides: its private half may not sign and its public half may
  // not check.
  const Key small(512);
  // A PEM key under a passphrase. IssueLicence has no parameter for one, so it must give up with
  // an empty result.
  const std::string encrypted = [&] {
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(k.pkey.get(), EVP_PKEY_KEYPAIR, "PEM",
                                                          "PrivateKeyInfo", nullptr);
    OSSL_ENCODER_CTX_set_cipher(ctx, "AES-128-CBC", nullptr);
    OSSL_ENCODER_CTX_set_passphrase(ctx, U("pw"), 2);
    unsigned char* data = nullptr;
    std::size_t len = 0;
    OSSL_ENCODER_to_data(ctx, &data, &len);
    OSSL_ENCODER_CTX_free(ctx);
    std::string out(reinterpret_cast<char*>(data), len);
    OPENSSL_free(data);
    return out;
  }();
  // One byte short here and one byte over in the next line: in both, the length the DER states no
  // longer matches the data.
  const std::string truncated = k.privatePkcs1Der.substr(0, k.privatePkcs1Der.size() - 1);
  const std::string trailing = k.privatePkcs1Der + '\0';
  // Only the first key of a PEM file would be read.
  const std::string twoKeys = k.privatePem + small.privatePem;
  // Text after the END line is refused, whereas blank lines are allowed, as the last check of this
  // test shows for a public key.
  const std::string pemTrailing = k.privatePem + "x\n";
  for (const std::string* key : {&k.publicPem, &k.publicSpkiDer, &small.privatePem, &encrypted,
                                 &truncated, &trailing, &twoKeys, &pemTrailing}) {
    EXPECT_EQ("", qz::IssueLicence(Claims(), U(*key), key->size()));
  }
  EXPECT_EQ("", qz::IssueLicence(Claims(), nullptr, 0));
  // A sound token, so that the kUnusableKey verdicts below can come only from the key.
  const std::string token = qz::IssueLicence(Claims(), U(k.privatePem), k.privatePem.size());
  const std::string twoPublic = k.publicPem + k.publicPem;
  for (const std::string* key : {&k.privatePem, &small.publicPem, &twoPublic}) {
    EXPECT_EQ(V::kUnusableKey, qz::CheckLicence(token, U(*key), key->size(), Expect(), nullptr));
  }
  EXPECT_EQ("", qz::KeyFingerprint(U("not a key"), 9));
  // Two copies of one key are still two keys: the count decides, not whether they differ.
  EXPECT_EQ("", qz::KeyFingerprint(U(twoPublic), twoPublic.size()));
  // Blank lines after the key are no second key.
  const std::string blanks = k.publicPem + "\r\n\n";
  EXPECT_EQ(V::kGood, qz::CheckLicence(token, U(blanks), blanks.size(), Expect(), nullptr));
}

TEST(Licence, LargerKeysSignAndCheck) {
  // A 4096-bit key made once by openssl genpkey: making one here would take
  // long under valgrind.
  std::ifstream in(QZ_TEST_DATA "/licence-4096.pem");
  // The parentheses around the first iterator are needed; without them this would declare a
  // function named pem.
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The BIO reads straight from pem without copying, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // The key read here passes into the ownership of `big`; only the BIO is left to free.
  const Key big(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  // Stops here if the data file did not give the key meant, before the checks below could mislead.
  ASSERT_EQ(4096, EVP_PKEY_get_bits(big.pkey.get()));
  const std::string token = qz::IssueLicence(Claims(), U(big.privatePem), big.privatePem.size());
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(V::kGood,
            qz::CheckLicence(token, U(big.publicPem), big.publicPem.size(), Expect(), nullptr));
  // A 1024-bit key's signature length is refused under the 4096-bit key.
  const std::string small =
      qz::IssueLicence(Claims(), U(Key1024().privatePem), Key1024().privatePem.size());
  // The token's signature is 128 bytes where a 4096-bit key needs 512. That counts as a bad
  // signature and not as a malformed token, since the form is checked without regard to the key.
  EXPECT_EQ(V::kBadSignature,
            qz::CheckLicence(small, U(big.publicPem), big.publicPem.size(), Expect(), nullptr));
}

}  // namespace
