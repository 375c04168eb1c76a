// qz-server serve: the HTTP API over a database (cpp-httplib, TLS through its
// OpenSSL support).
//   POST /v1/activations, DELETE /v1/activations/ID, GET /v1/keys, GET /healthz,
//   the management API under /v1/admin/ (admin.h), GET /metrics (metrics.h) and
//   the web console under /console/ (console.h)
// Every reply but the console's files is JSON; a refusal is {"error": WORDS, "code": STATUS}. One
// log line a request on standard error: time, method, route, status, milliseconds and the licence's
// id, never a key or a token. A request must arrive whole within the read timeout of its
// connection's start (or of the previous reply); a slower client is cut off.
#pragma once

#include <string>

namespace qzserver {

struct ServeOptions {
  std::string db;  // as for OpenDb
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string tlsCert, tlsKey;  // both or neither
  int threads = 64;             // connections served at once
  int readTimeout = 10;         // seconds for a whole request
  int rate = 600;               // requests a minute per address and per licence; 0: no limit
  int eventsDays = 400;         // the audit trail's events are kept this long
  bool console = true;          // the web console under /console/ (console.h)
  bool behindTls = false;       // plain HTTP behind a TLS proxy: cookies are Secure
};

// Serves until SIGTERM or SIGINT, then finishes the requests in flight and
// returns 0; returns 1 (having said why) when it cannot listen.
int Serve(const ServeOptions& options);

}  // namespace qzserver
