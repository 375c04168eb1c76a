// The web console under /console/: its files, compiled into the program, and
// its sessions. Signing in exchanges an admin token for a session: a random
// 256-bit cookie, kept in the database only as its SHA-256, good for 8 hours or
// until sign-out, and only while its token is neither revoked nor expired. A
// request bearing the cookie acts as the token; one that changes anything must
// also carry the session's CSRF token (X-CSRF-Token) and come from the
// server's own origin (Origin, Sec-Fetch-Site), else 403.
// Transport aside: a file's reply is an Outcome whose body is the file's text
// as a JSON string and whose headers hold its Content-Type; every other reply
// is JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/admin.h"
#include "server/db.h"
#include "server/page_session.h"
#include "server/store.h"
#include "server/tokens.h"

namespace qzserver {

// What the console needs of a request besides an AdminRequest.
using ConsoleRequest = PageRequest;

// The session cookie's name: "__Host-qz_session" under TLS (or behind a TLS
// proxy), which a browser takes only from this very host, Secure and on /, so
// that a sibling subdomain cannot plant one; "qz_session" over plain HTTP on a
// loopback address, where no cookie can be Secure. Each reads only its own.
const char* SessionCookieName(bool tls);
constexpr std::int64_t kSessionSeconds = 8 * 3600;

// GET /console/PATH ("" for the sign-in and main page); 404 for no such file.
Outcome ConsoleFile(const std::string& path);

// /console/session: POST {"token"} signs in (201, Set-Cookie), GET tells the
// session's token (name, read_only, products) and CSRF token, DELETE signs out.
// The shared parts (cookie, CSRF, origin) are page_session.h's.
Outcome HandleSession(Db& db, const ConsoleRequest& request, std::int64_t now);

// True when the request carries a session cookie (and no bearer token should
// be looked for).
bool HasSession(const ConsoleRequest& request);
// The session cookie's value, or "" (its rate limit's key, hashed).
std::string SessionOf(const ConsoleRequest& request);

// The management API for a request bearing a session cookie instead of a
// bearer token.
Outcome HandleAdminSession(Db& db, const AdminRequest& admin, const ConsoleRequest& request,
                           std::int64_t now);

}  // namespace qzserver
