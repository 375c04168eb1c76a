// Floating licences: N leases shared by any machines, each held for the
// licence's lease seconds S and kept by heartbeats, or borrowed for up to
// 24 x borrow days hours without them. A lease whose end has passed counts for
// nothing, with no process to free it: it is deleted, and its lease.lapse
// recorded, by the next request that meets it. A checkout locks the licence's
// row as an activation does, so that N is never exceeded, across serve
// processes on PostgreSQL too. Each reply's token has the lease's end as its
// exp and the lease's id as its jti.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "server/db.h"
#include "server/store.h"

namespace qzserver {

constexpr int kDefaultLeaseSeconds = 900;
constexpr int kLeastLeaseSeconds = 60;

// POST /v1/leases: 201 {"lease", "token", "expires", "seats": {"used",
// "total"}, "borrowed"} for a new lease; 200 with the same for a machine that
// holds one already (renewed, or borrowed when borrowHours is set); 409 with
// Retry-After (the earliest lease's end) when all are out; 400 for a node
// licence or hours beyond its borrowing. Records lease.checkout or
// lease.refused.
Outcome CheckoutLease(Db& db, const std::string& key, const std::string& machine,
                      std::optional<int> borrowHours, const std::string& actor, std::int64_t now);
// POST /v1/leases/ID: the heartbeat, S seconds on from now (a borrowed lease
// keeps its end); 404 for a lapsed, returned or unknown lease. Counted, never
// recorded.
Outcome HeartbeatLease(Db& db, const std::string& key, const std::string& leaseId,
                       std::int64_t now);
// DELETE /v1/leases/ID: 204, and lease.return; 404 as for a heartbeat.
Outcome ReturnLease(Db& db, const std::string& key, const std::string& leaseId,
                    const std::string& actor, std::int64_t now);

// A licence's leases still out: [{"lease", "machine", "checked_out", "expires",
// "borrowed"}], soonest end first.
nlohmann::json LeasesOf(Db& db, const std::string& licenceId, std::int64_t now);

}  // namespace qzserver
