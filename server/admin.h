// The vendor's operations on licences and seats, shared by the command line and
// the management API (/v1/admin/), and the customer's activation and
// deactivation with their events and transfer limits. Each change records its
// event in its own transaction. Every operation throws Refused (an HTTP status
// and words) for what the caller got wrong; the command line prints the words
// and exits 1, the API answers {"error", "code"}.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/db.h"
#include "server/store.h"

namespace qzserver {

struct Refused : std::runtime_error {
  Refused(int s, const std::string& words) : std::runtime_error(words), status(s) {}
  int status;
};

// An answer, and a refusal's: {"error": WORDS, "code": STATUS}.
Outcome OutcomeOf(int status, nlohmann::json body, const std::string& licenceId = "");
Outcome RefusalOf(int status, const std::string& words, const std::string& licenceId = "");

struct Event;
// Records a customer's event; the customer's answer stands when it cannot be
// written (counted as a database error, and said on standard error).
void RecordQuietly(Db& db, const Event& event, std::int64_t now);

struct LicenceSpec {
  std::string product;
  int seats = 1;
  std::optional<std::int64_t> expires;
  std::map<std::string, std::string> claims;
  std::optional<int> transfers;  // else the product's
  // Who the licence is for: kept on the licence, never put into a token.
  std::optional<std::string> customer, email, reference;
  bool floating = false;                        // seats are then the leases out at once
  std::optional<int> leaseSeconds, borrowDays;  // floating only: 900 and 0 when unset
};
// licence.create; the key is in the result, this once.
NewLicence CreateLicenceAs(Db& db, const LicenceSpec& terms, const std::string& actor,
                           std::int64_t now);

struct LicenceChange {
  std::optional<std::string> status;                   // active, suspended, revoked
  std::optional<int> seats;                            // not below those in use (409)
  std::optional<std::optional<std::int64_t>> expires;  // nullopt inside: never
  // A merge patch of the claims: a name with nullopt is removed, others set.
  std::optional<std::map<std::string, std::optional<std::string>>> claims;
  std::optional<int> transfers;
  // nullopt inside: cleared.
  std::optional<std::optional<std::string>> customer, email, reference;
};
// licence.update (licence.revoke for a revocation); the licence as LicenceJson.
// 409 to resume a revoked licence or to set seats below those in use.
nlohmann::json UpdateLicence(Db& db, const std::string& id, const LicenceChange& change,
                             const std::string& actor, std::int64_t now);

// The id of the licence with this id or key; 404 when none.
std::string LicenceIdOf(Db& db, const std::string& idOrKey);
// The licence's product; 404 when none.
std::string LicenceProduct(Db& db, const std::string& id);
// id, product, seats, used, status, expires, created, claims, transfers (as
// every list's rows have them), customer, email, reference (each a string or
// null), transfers_used (customer deactivations in the last 30 days) and
// activations [{machine, kind, first_seen, last_seen, lease_end}] (lease_end:
// null for an offline seat or a product without leases); kind ("node" or
// "floating"), lease_seconds and borrow_days (null for a node licence); for a
// floating licence leases_out (also its used) and leases (leases.h's LeasesOf).
nlohmann::json LicenceJson(Db& db, const std::string& id);

struct LicenceQuery {
  std::optional<std::string> product, status, after;
  // A licence's key or a machine's identifier whole, or a part of its id,
  // customer, email, reference or a claim's value, in any case.
  std::optional<std::string> search;
  int limit = 100;                    // 0: every licence, no page
  std::vector<std::string> products;  // when not empty: only these
};
// {"licences": [...], "next": CURSOR or null}, oldest first.
nlohmann::json LicencePage(Db& db, const LicenceQuery& query);
// The licences of a page (every one, for limit 0) as CSV (RFC 4180, CRLF, one
// header row): id, product, status, seats, used, expires, created, customer,
// email, reference.
std::string LicencesCsv(const nlohmann::json& licences);

// licence.rekey: a new key for the licence, shown this once; the old one is
// refused from now on as an unknown key is. Seats, tokens and events stay.
NewLicence RekeyLicence(Db& db, const std::string& id, const std::string& actor, std::int64_t now);

// Per product, seats in use and seats in all of its active licences; per day
// (UTC) of the 30 up to now, activations (seat.activate) and refusals
// (activation.refused): {"products": [{"product", "seats", "used"}...],
// "days": [{"day": "2027-01-31", "activations", "refusals"}...]}, oldest first.
nlohmann::json Overview(Db& db, const std::vector<std::string>& products, std::int64_t now);

// seat.add_offline: a seat marked offline for `machine` and its token (exp: the
// licence's expiry, else the product's offline days). 201 with {"token",
// "machine", "seats", "expires"}; 409 when no seat is left.
Outcome AddOfflineSeat(Db& db, const std::string& id, const std::string& machine,
                       const std::string& actor, std::int64_t now);
// The machine identifier of a 132-byte record (for `app`, that app's
// identifier); 400 for another length or a record that identifies nothing.
std::string MachineOfRecord(const std::string& record, const std::string& app = "");

// seat.release by the vendor (never counted as a transfer); false when the
// machine held no seat.
bool ReleaseSeatAs(Db& db, const std::string& id, const std::string& machine,
                   const std::string& actor, std::int64_t now);

// Records a plain event for a change made elsewhere (product.add, ...).
void Record(Db& db, const std::string& actor, const std::string& action,
            const std::string& licence = "", const nlohmann::json& detail = nullptr);

// The customer's POST /v1/activations and DELETE /v1/activations/MACHINE with
// their events; a deactivation counts against the licence's transfers (429
// with Retry-After past them), and an offline seat is the vendor's to free.
Outcome ActivateAs(Db& db, const std::string& key, const std::string& machine,
                   const std::string& actor, std::int64_t now);
Outcome DeactivateAs(Db& db, const std::string& key, const std::string& machine,
                     const std::string& actor, std::int64_t now);
// The same for the licence whose key has this hash (keys.h's LicenceKeyHash).
Outcome DeactivateByHashAs(Db& db, const std::string& keyHash, const std::string& machine,
                           const std::string& actor, std::int64_t now);

// A licence's customer deactivations in the 30 days up to now, of `allowed`;
// when none is left, the time from which one is.
struct Transfers {
  std::int64_t allowed = 0, used = 0;
  std::optional<std::int64_t> nextAt;
};
Transfers TransfersOf(Db& db, const std::string& id, std::int64_t allowed, std::int64_t now);

// One request to the management API, transport aside: the method, the path
// below /v1/admin/ ("licences/ID/activations"), the decoded query, the body,
// the bearer token. A POST with an Idempotency-Key is answered as
// idempotency.h says; webhooks/... as webhooks.h's endpoints, for a token of
// every product.
struct AdminRequest {
  std::string method, path, body, bearer;
  std::map<std::string, std::string> query;
  std::optional<std::string> idempotencyKey;  // its header, when a POST carries one
};
struct AdminToken;
// Authorises and answers it for a token already authenticated (Authenticate,
// or a console session's).
Outcome HandleAdminAs(Db& db, const AdminRequest& request, const AdminToken& token,
                      std::int64_t now);

}  // namespace qzserver
