// The server's data and its rules, on a Db: products (a signing key each),
// licences (a seat count, a status, an optional expiry, further claims) and
// activations (which machine holds a seat of which licence, first and last seen).
// Schema versions are numbered; Migrate brings an older database to this
// program's version in one transaction. Every other function needs the
// database at that version. DbError and DbUnavailable pass through;
// std::runtime_error carries an administrator's mistake in words.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/db.h"
#include "server/keys.h"

namespace qzserver {

constexpr int kSchemaVersion = 8;

// A column's value as JSON: its text, or the date (RFC 3339) of its Unix
// seconds; null for NULL.
nlohmann::json TextOrNull(const Value& v);
nlohmann::json DateOrNull(const Value& v);

// 0 for a database without our tables.
int SchemaVersion(Db& db);
// Creates or migrates the schema up to `target`; returns the version found.
// A database newer than this program is refused.
int Migrate(Db& db, int target = kSchemaVersion);
// Throws unless the database is at this program's version.
void RequireSchema(Db& db);

struct Product {
  std::string name;
  std::optional<std::string> issuer, audience;
  int tokenDays = 30;
  std::optional<int> leaseDays;
  int transfers = 3;      // customer deactivations a licence allows in 30 days, by default
  int offlineDays = 365;  // an offline seat's token, when its licence never expires
};
// A product without an audience takes its name as its tokens' aud; a second
// product with the same key and audience is refused.
void AddProduct(Db& db, const Product& product, const ProductKey& key);
// Every product as JSON objects (name, issuer, audience, token_days,
// lease_days, key: the signing key's fingerprint, algorithm: its RS256, ES256
// or EdDSA).
nlohmann::json ListProducts(Db& db);

struct NewLicence {
  std::string id, key;  // the key, shown once
};

// What lists and pages say of a licence: its stored status, or "expired" for
// an active one past its expiry.
std::string StatusAt(const Value& status, const Value& expires, std::int64_t now);

// What an activation or a deactivation came to: an HTTP status, and the reply
// (the error's words for a refusal). licenceId is set once the key was known.
struct Outcome {
  int status = 500;
  nlohmann::json body;
  std::string licenceId;
  std::map<std::string, std::string> headers;  // further reply headers (Retry-After, ...)
};
// POST /v1/activations: a seat for `machine`, or a renewal of the one it holds.
// The reply's "expires" is the licence's expiry (or null), "token_expires" the
// token's exp.
Outcome Activate(Db& db, const std::string& key, const std::string& machine, std::int64_t now);
// Every product key not retired, public, as a JWKS.
nlohmann::json Jwks(Db& db);
// The kids Jwks publishes, one a line: when they change, so does the JWKS.
std::string PublishedKeyIds(Db& db);
// Throws unless the database answers.
void Ping(Db& db);

// 32 lowercase hex digits, not those of the all-zero record.
bool IsMachineId(const std::string& id);

}  // namespace qzserver
