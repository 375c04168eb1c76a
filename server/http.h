// qz-server serve: the HTTP API over a database, on an event loop (Boost.Beast
// over Asio, TLS through OpenSSL).
//   POST /v1/activations, DELETE /v1/activations/ID, GET /v1/keys, GET /healthz,
//   the management API under /v1/admin/ (admin.h), GET /metrics (metrics.h) and
//   the web console under /console/ (console.h)
// Every reply but the console's files is JSON; a refusal is {"error": WORDS, "code": STATUS}; a
// wrong method on a known path is 405 with Allow. One log line a request on standard error: time,
// client address, method, route, status, milliseconds and the licence's id, never a key or a token;
// what came from the request is escaped. Connections are read and written by two I/O threads; the
// database and the signing run on a pool of `threads` workers. Deadlines: a whole request (first
// byte to the body's last) within readTimeout, the next request on a kept-alive connection within
// idleTimeout, a reply taken within readTimeout.
#pragma once

#include <string>
#include <vector>

namespace qzserver {

struct ServeOptions {
  std::string db;  // as for OpenDb
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string tlsCert, tlsKey;  // both or neither
  int threads = 64;             // workers for the database and signing
  int readTimeout = 10;         // seconds for a whole request, and for a reply to be taken
  int idleTimeout = 5;          // seconds a connection may wait for its next request
  int maxConnections = 10000;   // beyond them a new connection is closed at once
  int maxPerAddress = 64;       // the same from one address; trusted proxies are exempt
  std::vector<std::string> trustedProxies;  // CIDRs whose X-Forwarded-For is believed
  int rate = 600;          // requests a minute per client address and per licence; 0: no limit
  int eventsDays = 400;    // the audit trail's events are kept this long
  bool console = true;     // the web console under /console/ (console.h)
  bool behindTls = false;  // plain HTTP behind a TLS proxy: cookies are Secure
};

// Throws std::invalid_argument unless every trusted proxy is ADDRESS[/BITS].
void CheckProxies(const std::vector<std::string>& cidrs);

// Serves until SIGTERM or SIGINT, then finishes the requests in flight and
// returns 0. Returns 1, having said why, when it cannot listen or when the
// listening socket is lost while serving.
int Serve(const ServeOptions& options);

}  // namespace qzserver
