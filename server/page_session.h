// What the web console and the customer's account page share: the browser's
// side of a request, the pages' security headers, their compiled-in files, and
// a session cookie's parts. A session's secret is 256 random bits in a cookie
// (HttpOnly, SameSite=Strict, Secure under TLS), kept in the database only as
// its SHA-256; its CSRF token follows from the secret and a purpose, so nothing
// more is stored. A request that changes anything must carry that token
// (X-CSRF-Token) and come from the server's own origin (Origin, Sec-Fetch-Site).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "server/console_files.h"
#include "server/store.h"

namespace qzserver {

// What a page's request carries besides its path.
struct PageRequest {
  std::string method;
  std::string cookie;     // the Cookie header
  std::string origin;     // the Origin header, when sent
  std::string fetchSite;  // Sec-Fetch-Site, when sent
  std::string host;       // the Host header
  std::string csrf;       // X-CSRF-Token
  std::string body;
  bool tls = false;
};

// The security headers of every page's reply (a CSP allowing only the
// server's own files, no framing, no referrer).
void AddPageHeaders(Outcome* out);
// A JSON reply with those headers and Cache-Control: no-store; a refusal as
// {"error", "code"}.
Outcome PageAnswer(int status, nlohmann::json body);
Outcome PageRefusal(int status, const std::string& words);
// The file `path` of a compiled-in set ("" for index.html): its text as a JSON
// string, its Content-Type in the headers; 404 when the set has none such.
Outcome EmbeddedFileReply(const EmbeddedFile* files, std::size_t count, const std::string& path);

std::string Sha256Hex(const std::string& text);
// The value of the cookie `name` in a Cookie header, or "".
std::string CookieValue(const std::string& header, const std::string& name);
// A fresh session secret (64 hex digits); the one in the cookie `name` of a
// Cookie header, or "" when it holds none that looks like one.
std::string NewSessionSecret();
std::string SessionSecretIn(const std::string& cookieHeader, const std::string& name);
// The CSRF token of a session's secret for a purpose ("console", "account").
std::string CsrfOf(const std::string& purpose, const std::string& secret);
// From this server's own pages (no other origin, no cross-site fetch).
bool SameOrigin(const PageRequest& request);
// SameOrigin, and the request's X-CSRF-Token is `expected`.
bool CsrfHolds(const PageRequest& request, const std::string& expected);
// Set-Cookie's value: `name`=`value` for `maxAge` seconds (0 ends it) under `path`.
std::string SessionCookie(const std::string& name, const std::string& value, std::int64_t maxAge,
                          const std::string& path, bool tls);

}  // namespace qzserver
