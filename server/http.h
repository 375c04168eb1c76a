// qz-server serve: the HTTP transport (Boost.Beast over Asio, TLS through
// OpenSSL) in front of the service's route table (service.h).
// Connections are read and written by two I/O threads; the routes run on a pool
// of `threads` workers. Limits: headers and bodies 16 KiB (431, 413), connections
// at once and per client address. Deadlines: a whole request (first byte to the
// body's last) within readTimeout, the next request on a kept-alive connection
// within idleTimeout, a reply taken within readTimeout. A request cut off by its
// deadline gets no reply; it and every answered request get an access log line
// (access_log.h).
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
  int ipv6Prefix = 64;          // an IPv6 client is counted by its network of these bits
  std::vector<std::string> trustedProxies;  // CIDRs whose X-Forwarded-For is believed
  int rate = 600;          // requests a minute per client address and per licence; 0: no limit
  int eventsDays = 400;    // the audit trail's events are kept this long
  bool console = true;     // the web console under /console/ (console.h)
  bool account = true;     // the customer's page under /account/ (account.h)
  bool behindTls = false;  // plain HTTP behind a TLS proxy: cookies are Secure
};

// Throws std::invalid_argument unless every trusted proxy is ADDRESS[/BITS].
void CheckProxies(const std::vector<std::string>& cidrs);

// Serves until SIGTERM or SIGINT, then finishes the requests in flight and
// returns 0. Returns 1, having said why, when it cannot listen or when the
// listening socket is lost while serving.
int Serve(const ServeOptions& options);

}  // namespace qzserver
