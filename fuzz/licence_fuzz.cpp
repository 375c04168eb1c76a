// The licence checker on arbitrary tokens under a fixed key: no crash, no leak,
// claims only for a good token and then for the expected machine; and claims
// made of arbitrary bytes either refused at issue or issued into a token that
// checks good with the same claims.
#include <qz/licence.h>

#include <cstring>
#include <string>

#include "fuzz/fuzz.h"
#include "fuzz/licence_key.h"

namespace {

RSA_KEY Record(const char* text) {
  RSA_KEY key{};
  key.length = static_cast<std::int32_t>(std::strlen(text));
  std::memcpy(key.text, text, static_cast<std::size_t>(key.length));
  return key;
}

std::string Text(qzfuzz::Reader& in) {
  const std::vector<std::uint8_t> b = in.Bytes(in.Byte());
  return std::string(b.begin(), b.end());
}

void CheckToken(qzfuzz::Reader& in) {
  static const RSA_KEY key = Record(qzfuzz::kLicencePublic);
  qz::LicenceExpected expected;
  expected.machineId = qzfuzz::kLicenceMachine;
  expected.now = static_cast<std::int32_t>(in.U32());
  expected.leeway = in.Byte();
  if (in.Byte() & 1) expected.audience = Text(in);
  const std::vector<std::uint8_t> token = in.Rest();
  qz::LicenceClaims claims;
  claims.subject = "untouched";
  const std::string text(token.begin(), token.end());
  const qz::LicenceVerdict v = qz::CheckLicence(text, key, expected, &claims);
  // A reason is given for the verdicts about the token's form, and only for
  // them; an algorithm sound in itself but not this RSA key's (ES256, EdDSA) is
  // refused without one.
  const bool formVerdict =
      v == qz::LicenceVerdict::kMalformed || v == qz::LicenceVerdict::kUnsupportedAlgorithm;
  QZ_FUZZ_CHECK(qz::LicenceFormProblem(text).empty() ? v != qz::LicenceVerdict::kMalformed
                                                     : formVerdict);
  // The claims are the token's once its signature is verified, untouched before.
  using V = qz::LicenceVerdict;
  const bool verified = v == V::kGood || v == V::kWrongMachine || v == V::kExpired ||
                        v == V::kNotYetValid || v == V::kWrongAudience || v == V::kWrongIssuer;
  if (!verified) QZ_FUZZ_CHECK(claims.subject == "untouched");
  if (v == V::kGood) QZ_FUZZ_CHECK(claims.subject == expected.machineId);
  if (v == V::kWrongMachine) QZ_FUZZ_CHECK(claims.subject != expected.machineId);
}

void IssueAndCheck(qzfuzz::Reader& in) {
  static const RSA_KEY priv = Record(qzfuzz::kLicencePrivate);
  static const RSA_KEY pub = Record(qzfuzz::kLicencePublic);
  qz::LicenceClaims c;
  c.subject = Text(in);
  c.issuedAt = static_cast<std::int32_t>(in.U32());
  const std::uint8_t flags = in.Byte();
  if (flags & 1) c.expires = static_cast<std::int32_t>(in.U32());
  if (flags & 2) c.notBefore = static_cast<std::int32_t>(in.U32());
  if (flags & 4) c.issuer = Text(in);
  if (flags & 8) c.audience = Text(in);
  while (in.left() > 0) {
    std::string name = Text(in);
    c.extra[name] = Text(in);
  }
  const std::string token = qz::IssueLicence(c, priv);
  if (!qz::LicenceClaimsProblem(c).empty()) {
    QZ_FUZZ_CHECK(token.empty());
    return;
  }
  QZ_FUZZ_CHECK(!token.empty());
  // A leeway beyond any 32-bit time lets exp and nbf pass whatever they are.
  qz::LicenceExpected expected;
  expected.machineId = c.subject;
  expected.leeway = INT64_MAX;
  expected.audience = c.audience;
  expected.issuer = c.issuer;
  qz::LicenceClaims got;
  QZ_FUZZ_CHECK(qz::CheckLicence(token, pub, expected, &got) == qz::LicenceVerdict::kGood);
  QZ_FUZZ_CHECK(got.subject == c.subject && got.issuedAt == c.issuedAt &&
                got.expires == c.expires && got.notBefore == c.notBefore &&
                got.issuer == c.issuer && got.audience == c.audience && got.extra == c.extra);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qzfuzz::Reader in(data, size);
  if (in.Byte() & 1) {
    IssueAndCheck(in);
  } else {
    CheckToken(in);
  }
  return 0;
}
