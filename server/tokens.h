// Admin tokens: "qzat_" and 192 random bits in base64url, shown once when made;
// the database keeps only their SHA-256, and a request's token is found by that
// hash, so no comparison ever runs over a token's text. A token may be limited
// to some products' licences and to reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/db.h"
#include "server/store.h"

namespace qzserver {

struct AdminToken {
  std::string name;
  std::vector<std::string> products;  // empty: every product
  bool readOnly = false;
  bool Covers(const std::string& product) const;
};

// Makes a token and records token.create; returns its text. Throws
// std::runtime_error for a name in use or not [A-Za-z0-9._-]{1,64}, or an
// unknown product.
std::string CreateToken(Db& db, const std::string& name, const std::vector<std::string>& products,
                        bool readOnly, std::optional<std::int64_t> expires,
                        const std::string& actor, std::int64_t now);
// [{"name", "products", "read_only", "created", "last_used", "expires",
// "revoked"}...]: never the token.
nlohmann::json ListTokens(Db& db);
// Revokes a token and records token.revoke; throws when there is none so named.
void RevokeToken(Db& db, const std::string& name, const std::string& actor, std::int64_t now);

// The token an Authorization header's bearer text names; nullopt, with
// *refusal set to a 401 carrying WWW-Authenticate, for none, an unknown, a
// revoked or an expired one.
std::optional<AdminToken> Authenticate(Db& db, const std::string& bearer, std::int64_t now,
                                       Outcome* refusal);

// The same for a token known by its hash (a console session's).
std::optional<AdminToken> AuthenticateHash(Db& db, const std::string& hash, std::int64_t now,
                                           Outcome* refusal);

// The lowercase hex SHA-256 of a token's text (also the rate limits' key).
std::string TokenHash(const std::string& token);

}  // namespace qzserver
