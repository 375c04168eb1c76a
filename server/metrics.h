// What serve counts, and GET /metrics's reply in Prometheus' text exposition
// format (version 0.0.4), written here by hand: requests by route and status,
// their latency as a histogram, activations by result, database errors, seats
// used and total and floating licences' leases out by product (read from the
// database at each scrape), lease heartbeats, and the
// build's version. The counters are the process's own.
#pragma once

#include <string>

#include "server/db.h"

namespace qzserver {

void CountRequest(const std::string& route, int status, double seconds);
// result: "activated", "renewed" or "refused", with the reply's status.
void CountActivation(const std::string& result, int status);
void CountDbError();
// A lease's heartbeat (or a renewing checkout): counted, never logged.
void CountHeartbeat();

std::string MetricsText(Db& db);

}  // namespace qzserver
