// The customer's own page under /account/: its files, compiled into the
// program, and its sessions. A customer signs in with their licence key at
// POST /account/session; the key is exchanged for a session cookie of its own
// (qz_account, Path=/account/, HttpOnly, SameSite=Strict) good for an hour or
// until sign-out, and only while the licence keeps that key. A wrong key and an
// unknown one get the same words. Through the session they read their licence
// and free an online seat as DELETE /v1/activations/MACHINE would with their
// key: a customer deactivation, counted against the licence's transfers. A
// request that changes anything carries the session's CSRF token and comes
// from the server's own origin (page_session.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "server/db.h"
#include "server/page_session.h"
#include "server/store.h"

namespace qzserver {

constexpr char kAccountCookie[] = "qz_account";
constexpr std::int64_t kAccountSessionSeconds = 3600;

// GET /account/PATH ("" for the page itself); 404 for no such file.
Outcome AccountFile(const std::string& path);

// /account/session: POST {"key"} signs in (201, Set-Cookie, {"licence",
// "csrf"}); GET tells the same of the session; DELETE signs out (204).
// allowKey(hash of the key) is the key's rate limit: false refuses with 429.
Outcome HandleAccountSession(Db& db, const PageRequest& request,
                             const std::function<bool(const std::string&)>& allowKey,
                             std::int64_t now);

// GET /account/licence: {"id", "product", "status", "seats", "used",
// "expires", "transfers": {"allowed", "used", "left", "next"}, "machines":
// [{"machine", "kind", "first_seen", "last_seen", "lease_end"}]}; "next" is
// the date from which a deactivation is left again, when none is, else null.
Outcome AccountLicence(Db& db, const PageRequest& request, std::int64_t now);

// DELETE /account/machines/MACHINE: 204 once the online seat is free; 403 for
// an offline seat; 429 past the transfers, with "next" the date from which one
// is left. `client` names the customer in the event (customer:ADDRESS).
Outcome AccountRelease(Db& db, const PageRequest& request, const std::string& machine,
                       const std::string& client, std::int64_t now);

}  // namespace qzserver
