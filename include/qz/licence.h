// Machine-bound licences: JWS compact tokens (RFC 7515, RFC 7519), header
// {"alg":ALG,"typ":"JWT"} (and "kid" when asked), whose "sub" is the machine
// identifier. Any JWT library holding the vendor's public key reads them.
// The key decides the algorithm, never the token: RS256 (RSASSA-PKCS1-v1_5
// over SHA-256) for an RSA key, ES256 (ECDSA over P-256 and SHA-256, the
// signature R||S of 64 bytes, RFC 7518) for an EC key on P-256, EdDSA
// (Ed25519, RFC 8037) for an Ed25519 key.
// Keys: a key record (hex PKCS#1 DER), or a key in PEM or DER (PKCS#8, PKCS#1
// or SEC 1 for a private key, SubjectPublicKeyInfo or PKCS#1 for a public one):
// RSA of 1024 to 4096 bits, EC on P-256 or Ed25519, given in at most 64 KiB,
// one key a text: a second PEM block, or bytes after the key, refuse it. A
// check also takes a JSON Web Key Set (RFC 7517, as a licence server's
// /v1/keys publishes it) or a single JWK, and then uses the key the token's
// "kid" names (a token without one: the set's only key).
// Nothing here throws: failures are an empty text or a verdict. RSA-1024, the
// size of today's records, is a legacy strength; a vendor may sign with a larger key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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
  kUnsupportedAlgorithm,  // alg not that of the key, or a crit header
  // the key given is none of the kinds above, or a key set holds no key the
  // token's kid names
  kUnusableKey,
  kBadSignature,
  kWrongMachine,  // sub is not the expected identifier
  kExpired,
  kNotYetValid,
  kWrongAudience,
  kWrongIssuer,
  // CheckLicenceHere only: this machine's identifier cannot be found, or cannot
  // be trusted (the interfaces were made inside a user namespace)
  kNoMachineIdentity,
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

// A key read once and kept, for a signer or checker that uses it many times.
// Copies share the key; a key may be used from several threads at once.
class QZ_API LicenceKey {
 public:
  LicenceKey();
  // A private key (isPrivate) or a public one, in the forms above; an empty
  // LicenceKey when the bytes hold no usable key of that kind.
  static LicenceKey Read(const unsigned char* key, std::size_t keyLen, bool isPrivate);
  explicit operator bool() const { return state_ != nullptr; }
  // "RS256", "ES256" or "EdDSA"; "" for an empty key.
  std::string Algorithm() const;
  // As KeyFingerprint gives it; "" for an empty key.
  std::string Fingerprint() const;
  // The modulus's bits for RSA, 256 for P-256 and Ed25519; 0 for an empty key.
  int Bits() const;

  struct State;

 private:
  std::shared_ptr<const State> state_;
  friend struct LicenceKeyAccess;
};

// Signs the claims into a token with a private key: keyLen bytes of PEM, DER or
// a record's hex text (one trailing newline allowed), or a record. The header's
// alg is the key's. With withKid the header carries the key's fingerprint as
// "kid". Returns the token, or "" when the claims have a problem or the key is
// not a private key of the kinds above.
QZ_API std::string IssueLicence(const LicenceClaims& claims, const unsigned char* key,
                                std::size_t keyLen, bool withKid = false);
QZ_API std::string IssueLicence(const LicenceClaims& claims, const RSA_KEY& privateRecord,
                                bool withKid = false);
// The same with a key read once: "" also for a public or an empty key.
QZ_API std::string IssueLicence(const LicenceClaims& claims, const LicenceKey& privateKey,
                                bool withKid = false);

// Checks a token against a public key (PEM, DER or a record's text, as for
// IssueLicence, a JWKS or a JWK, or a record) and what is expected of it.
// Checks run in this order, the first failure giving the verdict: size and
// form, the algorithm's name, the claims' types, key, the algorithm against
// the key's, signature, then the claims against what is expected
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
// The same with a public key read once (kUnusableKey for a private or an empty one).
QZ_API LicenceVerdict CheckLicence(const std::string& token, const LicenceKey& publicKey,
                                   const LicenceExpected& expected, LicenceClaims* claims);

// CheckLicence for this machine: expected.machineId empty means this machine's
// identifier, by the rule of "this machine" (qz/machine.h's ChosenInterface),
// and kNoMachineIdentity when the interfaces were made inside a user namespace
// (NamespaceProblem), when no interface stands for the machine, or when its
// address is all zeros. keyOrJwks is a public key (PEM, DER or a record's text)
// or a JWKS, as CheckLicence takes them. For a program that checks often, the
// identifier found is kept for a second (per network namespace), and a key's
// text read once per thread while it stays the same.
QZ_API LicenceVerdict CheckLicenceHere(const std::string& token, const std::string& keyOrJwks,
                                       const LicenceExpected& expected, LicenceClaims* claims);

// Why a token is kMalformed or kUnsupportedAlgorithm, in words ("claim 'seats'
// is a number; licence claims are strings"), or "" when its form is sound (as
// is that of a token whose alg is one of the three, though not its key's).
// Only the form is read: no key, no signature, no claim against a machine.
QZ_API std::string LicenceFormProblem(const std::string& token);

// "SHA256:" and the unpadded base64 of the SHA-256 of the public key's
// SubjectPublicKeyInfo DER, as ssh-keygen -l shows keys; for a private key, that
// of its public half. Keys as for IssueLicence; "" when none can be read.
QZ_API std::string KeyFingerprint(const unsigned char* key, std::size_t keyLen);
QZ_API std::string KeyFingerprint(const RSA_KEY& record);

}  // namespace qz
