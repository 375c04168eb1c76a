// Machine-bound licences: JWS compact tokens (RFC 7515, RFC 7519) signed with
// RS256 (RSASSA-PKCS1-v1_5 over SHA-256), header {"alg":"RS256","typ":"JWT"}
// (and "kid" when asked), whose "sub" is the machine identifier. Any JWT library
// holding the vendor's public key reads them.
// Keys: a key record (hex PKCS#1 DER), or an RSA key in PEM or DER (PKCS#8,
// PKCS#1, or SubjectPublicKeyInfo for a public key) of 1024 to 4096 bits, given
// in at most 64 KiB, one key a text: a second PEM block, or bytes after the
// key, refuse it.
// Nothing here throws: failures are an empty text or a verdict. RSA-1024, the
// size of today's records, is a legacy strength; a vendor may sign with a larger key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <qz/export.h>
#include <qz/rsa.h>

namespace qz {

// A licence's claims. Times are NumericDates: seconds since 1970-01-01 UTC.
struct LicenceClaims {
  std::string subject;                    // sub: 32 lowercase hex digits
  std::int64_t issuedAt = 0;              // iat
  std::optional<std::int64_t> expires;    // exp: good only before it
  std::optional<std::int64_t> notBefore;  // nbf: good from it on
  std::optional<std::string> issuer;      // iss
  std::optional<std::string> audience;    // aud, one string
  // Any further claims, each a string; "jti" may be among them, no other
  // registered name.
  std::map<std::string, std::string> extra;
};

// What a check found; every value but kGood names the check that failed.
enum class LicenceVerdict {
  kGood,
  kMalformed,             // not a well-formed licence token
  kUnsupportedAlgorithm,  // alg other than RS256, or a crit header
  kUnusableKey,           // the key given is not an RSA public key of 1024-4096 bits
  kBadSignature,
  kWrongMachine,  // sub is not the expected identifier
  kExpired,
  kNotYetValid,
  kWrongAudience,
  kWrongIssuer,
};

// The verdict in a few words ("good", "expired", "wrong machine", ...).
QZ_API const char* LicenceVerdictText(LicenceVerdict verdict);

// What a licence must match to be good here.
struct LicenceExpected {
  std::string machineId;  // the identifier sub must equal
  // Seconds since 1970-01-01 UTC to check at; unset, the current time.
  std::optional<std::int64_t> now;
  std::int64_t leeway = 0;  // seconds of clock skew allowed for exp, nbf and iat (>= 0)
  // When set, aud must be present and equal; unset, a token with aud is refused
  // (RFC 7519). An empty one matches no token.
  std::optional<std::string> audience;
  // When set, iss must be present and equal; an empty one matches no token.
  std::optional<std::string> issuer;
};

// The largest token a check reads; longer ones are malformed unread.
constexpr std::size_t kMaxLicenceSize = 64 * 1024;

// Why claims cannot be issued, in words, or "" when they can: sub not 32
// lowercase hex digits or that of the all-zero record (which every machine
// without eth0 shares), an empty issuer or audience (which no check can ask
// for), a further claim under a registered name other than "jti" or an empty
// one, a name or value that is not UTF-8.
QZ_API std::string LicenceClaimsProblem(const LicenceClaims& claims);

// The claims as the token's JSON payload (members in name order); "" when
// LicenceClaimsProblem finds a problem.
QZ_API std::string LicenceClaimsJson(const LicenceClaims& claims);

// Signs the claims into a token with a private key: keyLen bytes of PEM, DER or
// a record's hex text (one trailing newline allowed), or a record. With withKid
// the header carries the key's fingerprint as "kid". Returns the token, or ""
// when the claims have a problem or the key is not an RSA private key of 1024
// to 4096 bits.
QZ_API std::string IssueLicence(const LicenceClaims& claims, const unsigned char* key,
                                std::size_t keyLen, bool withKid = false);
QZ_API std::string IssueLicence(const LicenceClaims& claims, const RSA_KEY& privateRecord,
                                bool withKid = false);

// Checks a token against a public key (PEM, DER or a record's text, as for
// IssueLicence, or a record) and what is expected of it. Checks run in this
// order, the first failure giving the verdict: size and form, algorithm, the
// claims' types, key, signature, then the claims against what is expected
// (machine, exp, then nbf and iat, aud, iss): a token is not yet valid until
// both nbf and iat, less the leeway, have come. *claims is filled when the verdict is
// kGood, and for the verdicts found after the signature was verified (wrong
// machine, expired, not yet valid, wrong audience, wrong issuer), so that a
// caller can say what the licence carries; else left alone (claims may be null). A token for the
// all-zero record's identifier is never good.
QZ_API LicenceVerdict CheckLicence(const std::string& token, const unsigned char* key,
                                   std::size_t keyLen, const LicenceExpected& expected,
                                   LicenceClaims* claims);
QZ_API LicenceVerdict CheckLicence(const std::string& token, const RSA_KEY& publicRecord,
                                   const LicenceExpected& expected, LicenceClaims* claims);

// Why a token is kMalformed or kUnsupportedAlgorithm, in words ("claim 'seats'
// is a number; licence claims are strings"), or "" when its form is sound.
// Only the form is read: no key, no signature, no claim against a machine.
QZ_API std::string LicenceFormProblem(const std::string& token);

// "SHA256:" and the unpadded base64 of the SHA-256 of the public key's
// SubjectPublicKeyInfo DER, as ssh-keygen -l shows keys; for a private key, that
// of its public half. Keys as for IssueLicence; "" when none can be read.
QZ_API std::string KeyFingerprint(const unsigned char* key, std::size_t keyLen);
QZ_API std::string KeyFingerprint(const RSA_KEY& record);

}  // namespace qz
