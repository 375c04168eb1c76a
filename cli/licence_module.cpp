// The work of qz licence and qz rsa fingerprint inside qz-rsa.so: keys read
// whole, then the library issues, checks or fingerprints.
#include <qz/licence.h>
#include <qz/machine.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "cli/io.h"
#include "cli/rsa_module.h"
#include "common/dates.h"
#include "common/key_files.h"
#include "common/wipe.h"

#include <nlohmann/json.hpp>

namespace qzcli {
namespace {

// Each command here takes parsed options, reads its key file whole into a Secret of at most 1 MiB
// (1 << 20 bytes), and lets the library judge the bytes. Nothing is parsed here beforehand, so a
// refused key shows up as an empty result or a verdict, and Unusable then turns that into a
// message naming the file. Issuing and checking stop at their first failure and write their result
// last. Fingerprinting goes on to the next key and reports the failure at the end.
constexpr std::size_t kKeyFileLimit = 1 << 20;

void ReadKey(const std::string& path, Secret* key) {
  Input in(path);
  ReadAll(in, *key, kKeyFileLimit);
}

// Why a key file serves neither as the private key for issuing nor as the
// public key for checking (`wanted`).
[[noreturn]] void Unusable(const std::string& path, const Secret& key, const std::string& wanted) {
  if (qz::KeyFingerprint(key.data(), key.size()).empty()) {
    RSA_KEY record{};
    bool isPrivate = false;
    const std::string why = qz::ImportKey(key.data(), key.size(), false, &record, &isPrivate);
    qz::Wipe(&record, sizeof record);
    if (!why.empty()) Fail(path, why);
  }
  Fail(path, "not " + wanted +
                 ": RSA of 1024 to 4096 bits, EC P-256 or Ed25519 (PEM, DER or a key record)");
}

// A JWKS: a JSON object with a "keys" array.
bool IsKeySet(const Secret& key) {
  const std::string text(reinterpret_cast<const char*>(key.data()), key.size());
  const nlohmann::json set = nlohmann::json::parse(text, nullptr, false);
  return set.is_object() && set.contains("keys") && set["keys"].is_array();
}

}  // namespace

void LicenceIssue(const RsaOptions& o) {
  qz::LicenceClaims c;
  c.subject = o.machineId;
  c.issuedAt = o.now;
  if (o.hasExpires) c.expires = o.expires;
  if (o.hasNotBefore) c.notBefore = o.notBefore;
  if (o.hasIssuer) c.issuer = o.issuer;
  if (o.hasAudience) c.audience = o.audience;
  for (const std::string& claim : o.claims) {
    const std::size_t eq = claim.find('=');
    if (eq == std::string::npos) Fail("--claim " + claim, "not NAME=VALUE");
    if (!c.extra.emplace(claim.substr(0, eq), claim.substr(eq + 1)).second) {
      Fail("--claim " + claim.substr(0, eq), "given twice");
    }
  }
  const std::string problem = qz::LicenceClaimsProblem(c);
  if (!problem.empty()) Fail("licence issue", problem);
  Secret key;
  ReadKey(o.key, &key);
  const std::string token = qz::IssueLicence(c, key.data(), key.size(), o.kid);
  if (token.empty()) Unusable(o.key, key, "a private key");
  WarnIfOthersRead(o.key);
  Output out(o.out);
  out.Write(token.data(), token.size());
  out.Write("\n", 1);
  out.Commit();
}

void LicenceCheck(const RsaOptions& o) {
  Secret key;
  ReadKey(o.pub, &key);
  Input in(o.in);
  Secret text;
  ReadAll(in, text, kKeyFileLimit);
  std::string token(reinterpret_cast<const char*>(text.data()), text.size());
  // The token as a file holds it: one newline may end it.
  if (!token.empty() && token.back() == '\n') token.pop_back();
  if (!token.empty() && token.back() == '\r') token.pop_back();

  qz::LicenceExpected expected;
  expected.machineId = o.app.empty() ? o.machineId : qz::AppSpecificId(o.machineId, o.app);
  expected.now = o.now;
  expected.leeway = o.leeway;
  if (o.hasAudience) expected.audience = o.audience;
  if (o.hasIssuer) expected.issuer = o.issuer;
  if (o.jwks && !IsKeySet(key)) {
    Fail(o.pub, "not a JSON Web Key Set (the body of a licence server's /v1/keys)");
  }
  qz::LicenceClaims claims;
  const qz::LicenceVerdict v = qz::CheckLicence(token, key.data(), key.size(), expected, &claims);
  if (v == qz::LicenceVerdict::kUnusableKey && o.jwks) {
    Fail(o.pub, "no key of the set checks " + in.name() +
                    " (none has the kid it names, or it names none among several keys)");
  }
  if (v == qz::LicenceVerdict::kUnusableKey) Unusable(o.pub, key, "a public key");
  if (v == qz::LicenceVerdict::kMalformed) {
    const std::string why = qz::LicenceFormProblem(token);
    Fail(in.name(), why.empty() ? "malformed" : "malformed: " + why);
  }
  if (v == qz::LicenceVerdict::kWrongAudience && !o.hasAudience && claims.audience) {
    // The signer's text, shown without the control characters it may hold.
    std::string audience = *claims.audience;
    std::replace_if(
        audience.begin(), audience.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    Fail(in.name(), "wrong audience: the licence is for audience '" + audience +
                        "'; check it with --audience");
  }
  if (v == qz::LicenceVerdict::kExpired && claims.expires) {
    Fail(in.name(), "expired " + FormatDate(*claims.expires) +
                        ": qz activate renews it while its licence is active");
  }
  if (v != qz::LicenceVerdict::kGood) Fail(in.name(), qz::LicenceVerdictText(v));
  if (o.json) {
    PrintStdout(qz::LicenceClaimsJson(claims) + "\n");
    return;
  }
  PrintStdout(in.name() + ": licence good for " + claims.subject +
              (claims.expires ? " until " + FormatDate(*claims.expires) : " with no expiry") +
              "\n");
}

void AppId(const RsaOptions& o) {
  const std::string id = qz::AppSpecificId(o.machineId, o.app);
  if (id.empty()) Fail("--app " + o.app, "no identifier for it");
  PrintStdout(id + "\n");
}

// A key that fails is reported and the rest are still printed. Reported, thrown at the end, gives
// exit status 1 without a second message.
void Fingerprint(const RsaOptions& o) {
  bool failed = false;
  for (const std::string& path : o.keys) {
    try {
      Secret key;
      ReadKey(path, &key);
      const std::string fp = qz::KeyFingerprint(key.data(), key.size());
      if (fp.empty()) Unusable(path, key, "an RSA key");
      // md5sum's layout: a name with a backslash or a line break escaped, and
      // its line then led by a backslash.
      std::string name;
      for (const char c : path) {
        name += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
      }
      // Escaping only lengthens a name, so a changed size means something was escaped: a\b has 3
      // characters and becomes a\\b with 4.
      std::string line = name.size() != path.size() ? "\\" : "";
      line.append(fp).append("  ").append(name).append("\n");
      PrintStdout(line);
    } catch (const Failure& e) {
      (void)std::fprintf(stderr, "qz: %s\n", e.what());
      failed = true;
    }
  }
  if (failed) throw Reported{};
}

}  // namespace qzcli
