// Licence keys and product keys.
// A licence key is 160 bits from getrandom, written as 32 letters and digits
// of Crockford's base 32 in eight groups of four ("7QK2-..."): no I, L, O or U,
// so that it can be read over the phone. Only its SHA-256 is kept; a key is
// compared in its normal form (upper case, no dashes or spaces, O read as 0 and
// I or L as 1).
// A product's key is a private key in any form qz licence issue takes: RSA of
// 1024 to 4096 bits (RS256), EC on P-256 (ES256) or Ed25519 (EdDSA); the
// server keeps it as PKCS#8 PEM and publishes its public half as a JSON Web
// Key (kty RSA, EC or OKP).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qzserver {

// A new licence key; throws std::runtime_error when getrandom fails.
std::string NewLicenceKey();
// `bytes` random bytes from getrandom as lowercase hex (ids).
std::string RandomHex(std::size_t bytes);

// The key's normal form, or "" when it is not a licence key's shape.
std::string NormalLicenceKey(const std::string& text);
// The lowercase hex SHA-256 of a key's normal form ("" when it has none).
std::string LicenceKeyHash(const std::string& text);

// A product key: its PKCS#8 PEM, its fingerprint (kid), its public JWK, its
// algorithm (RS256, ES256, EdDSA), and its size: bits for RSA, else the curve.
struct ProductKey {
  std::string pem, kid, algorithm, size;
  nlohmann::json jwk;
  int bits = 0;
};
// Reads a private key from bytes (PEM, DER or a key record's hex text); false
// with *why set when they hold none of the kinds above.
bool ReadProductKey(const std::string& bytes, ProductKey* key, std::string* why);
// "2048 bits", "P-256" or "Ed25519": a key's size as lists show it.
std::string KeySize(const std::string& algorithm, int bits);
// The public JWK of a stored PEM key (null when it cannot be read).
nlohmann::json JwkOf(const std::string& pem);

}  // namespace qzserver
