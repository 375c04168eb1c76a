// Idempotency-Key on the management API's POSTs: the first request with a key
// runs, and for 24 hours a repeat by the same admin token with the same key
// gets its answer again (status and body) without running anew; a repeat with
// another path or body is refused (422), one while the first still runs too
// (409). The keys and answers live in the database, so that they hold across
// serve processes and restarts. The database keeps only the key's SHA-256, and
// the answer (a new licence's key among it) encrypted under a key derived from
// the Idempotency-Key and the admin token's text, neither of which it holds.
// An answer of 500 or more is not kept: the request may be made again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/db.h"
#include "server/store.h"

namespace qzserver {

struct IdempotentRequest {
  std::string token;   // the admin token's name
  std::string secret;  // the token's text (or the session's), for the answer's key
  std::string key;     // the Idempotency-Key header's value
  std::string path, body;
};
// `run`'s outcome, or the first one's again, or a refusal. At most 255
// printable characters make a key (400 otherwise).
Outcome Idempotently(Db& db, const IdempotentRequest& request, std::int64_t now,
                     const std::function<Outcome()>& run);

// Forgets keys over 24 hours old; how many went.
int PruneIdempotency(Db& db, std::int64_t now);

}  // namespace qzserver
