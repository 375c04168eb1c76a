// A product's signing keys, which rotate: the one key in state "signing" signs
// its new tokens; earlier ones stay "verifying", published in /v1/keys, until
// retired. The products table keeps the signing key's PEM and kid as well, so
// that whatever reads a product's key there signs with the current one.
// Private keys are parsed once per process and kept by kid (SigningKey).
// std::runtime_error carries an administrator's mistake in words.
#pragma once

#include <cstdint>
#include <string>

#include <qz/licence.h>
#include <nlohmann/json.hpp>

#include "server/db.h"
#include "server/keys.h"

namespace qzserver {

// Makes `key` the product's signing key; the one before it goes on verifying.
// Records product.key_add. Throws for no such product, a key it already has,
// or one another product signs with for the same audience.
void AddProductKey(Db& db, const std::string& product, const ProductKey& key,
                   const std::string& actor, std::int64_t now);

// [{"kid", "algorithm", "size" ("2048 bits", "P-256", "Ed25519"), "created",
// "state"}...], oldest first (the signing key last among keys of one second);
// throws for no such product.
nlohmann::json ListProductKeys(Db& db, const std::string& product);

// Takes a key out of /v1/keys and records product.key_retire. Refuses the
// signing key, and, unless force, a key whose tokens may still be good: an
// online token (made at the latest when the key stopped signing, good for the
// product's token days) or an offline seat's token before its exp.
void RetireProductKey(Db& db, const std::string& product, const std::string& kid, bool force,
                      const std::string& actor, std::int64_t now);

// The private key whose kid this is, parsed once and kept; an empty key when
// the database holds none.
qz::LicenceKey SigningKey(Db& db, const std::string& kid);

}  // namespace qzserver
