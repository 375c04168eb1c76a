// The customer's side of a qz-server, for programs: activation of a node
// licence's seat, and leases of floating licences kept by heartbeats. Library
// qz-client (CMake qz::client, pkg-config qz-client), over libcurl: HTTPS is
// verified against the system's CAs or Options::caFile, the host name
// included; plain http:// goes only to a loopback address unless plainHttp
// says a private network or a proxy of one's own carries the key. Replies are
// read up to 64 KiB; a token is taken only when it is a compact JWS whose sub is
// the identifier sent (its signature is for qz::CheckLicenceHere to verify).
// The identifier is this machine's (Options::interfaceName, else the rule of
// <qz/machine.h>), or its identifier for Options::app; none is sent from
// interfaces made inside a user namespace.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <qz/export.h>

namespace qz::client {

struct Options {
  std::string caFile, proxy, interfaceName, app;
  int timeoutSeconds = 10;  // each exchange with the server, as a whole
  bool plainHttp = false;
  std::string machineId;  // when set, sent instead of this machine's identifier
  int borrowHours = 0;    // Lease: borrow it for H hours (no heartbeats), 0: do not
};

// What an exchange came to. status: the server's HTTP status (2xx done, and
// words what was granted: "seat 1 of 2, until DATE"; a refusal's words from
// its reply); 502 when its reply is not what was asked
// (not a token for this machine, over 64 KiB); 0 when it could not be reached
// (words say why: no connection, time-out, certificate); -1 when nothing was
// sent (not an http(s) URL, http:// to another host without plainHttp, no
// identity for this machine, a CA file that is none). retryAfter: the seconds
// of Retry-After (429, 503, and 409 for a lease), else -1.
struct Result {
  int status = 0;
  std::string words, token;
  int retryAfter = -1;
};

// POST /v1/activations: a seat for this machine, or its renewal (200/201, token set).
QZ_API Result Activate(const std::string& server, const std::string& licenceKey,
                       const Options& options = {});
// DELETE /v1/activations/ID: frees this machine's seat (204).
QZ_API Result Deactivate(const std::string& server, const std::string& licenceKey,
                         const Options& options = {});

// A lease's steps one at a time, for programs that keep no thread (qz lease):
// POST /v1/leases (200 renewed or 201 new; 409 none free, with retryAfter),
// POST /v1/leases/ID (the heartbeat; 404 lapsed or returned) and DELETE
// /v1/leases/ID (204). The token of a lease carries its id as jti.
QZ_API Result LeaseCheckOut(const std::string& server, const std::string& licenceKey,
                            const Options& options = {});
QZ_API Result LeaseRenew(const std::string& server, const std::string& licenceKey,
                         const std::string& leaseId, const Options& options = {});
QZ_API Result LeaseReturn(const std::string& server, const std::string& licenceKey,
                          const std::string& leaseId, const Options& options = {});

// What a token says of itself, its signature unchecked: for finding a lease's
// id and end in a token file. False when it is not a compact JWS of RS256,
// ES256 or EdDSA with a sub and an exp.
struct TokenFacts {
  std::string subject, id;  // sub, jti ("" when none)
  long long expires = 0, issuedAt = 0;
};
QZ_API bool PeekToken(const std::string& token, TokenFacts* facts);

class QZ_API Error : public std::runtime_error {
 public:
  Error(const std::string& words, int status, int retryAfter = -1);
  int Status() const;      // as Result::status
  int RetryAfter() const;  // as Result::retryAfter

 private:
  int status_, retryAfter_;
};

// A lease of a floating licence, held from construction to destruction. The
// constructor checks it out (or takes over the one this machine holds) and
// throws Error when refused (409: none free) or unreachable. A thread of its
// own sends a heartbeat at each third of the lease; a borrowed lease needs
// none. The destructor returns it (DELETE), cutting short a heartbeat still
// waiting on the network, within Options::timeoutSeconds.
class QZ_API Lease {
 public:
  Lease(const std::string& server, const std::string& licenceKey, const Options& options = {});
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // True while the current token's exp lies ahead.
  bool Valid() const;
  // The current token (a licence for qz::CheckLicenceHere, with the lease's end as exp).
  std::string Token() const;
  // Called once, on the heartbeat thread, when the lease is lost: the server
  // refused a heartbeat (404: lapsed or returned; 403: licence revoked...), or
  // was unreachable (or answered only 429 or 5xx) until the lease's end passed.
  void OnLost(std::function<void(const std::string& why)> callback);
  // The lease's id (its tokens' jti).
  std::string Id() const;
  // The destructor then leaves the lease out, to end by itself or be returned
  // by another holder of this machine's lease.
  void Keep();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qz::client
