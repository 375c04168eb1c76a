// Prometheus text format by hand: one mutex over a few maps.
#include "server/metrics.h"

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "server/clock.h"

namespace qzserver {
namespace {

// Upper bounds in seconds, in rising order. The size of the list fixes the length of
// Histogram::le, and the scrape pairs the two by index, so a bound added here needs no other
// change.
constexpr std::array<double, 11> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                             0.5,   1,    2.5,   5,    10};

struct Histogram {
  // Cumulative, as the format wants: le[i] counts requests that took kBuckets[i] seconds or less,
  // so one request can raise several entries.
  std::array<unsigned long long, kBuckets.size()> le{};
  unsigned long long count = 0;
  double sum = 0;
};

struct State {
  std::mutex mu;
  std::map<std::pair<std::string, int>, unsigned long long> requests;
  std::map<std::string, Histogram> latency;
  std::map<std::pair<std::string, int>, unsigned long long> activations;
  unsigned long long dbErrors = 0;
  unsigned long long heartbeats = 0;
};

// Built on first use, which C++ makes safe between threads, and shared by all the functions below.
State& Get() {
  static State s;
  return s;
}

// A label's value: backslash, quote and newline escaped.
std::string Label(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// 17 significant digits let a double be read back exactly, which suits the sums. Bucket bounds are
// printed with 6, so that 0.005 doesn't come out with a tail of rounding digits.
std::string Number(double v, int digits = 17) {
  char buf[64];
  (void)std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

}  // namespace

void CountRequest(const std::string& route, int status, double seconds) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.requests[{route, status}];
  Histogram& h = s.latency[route];
  for (std::size_t i = 0; i < kBuckets.size(); ++i) {
    // A request of 0.03 s raises the buckets from 0.05 up to 10 and leaves 0.005, 0.01 and 0.025
    // alone. One of 12 s raises none and shows only in count and sum.
    if (seconds <= kBuckets[i]) ++h.le[i];
  }
  ++h.count;
  h.sum += seconds;
}

void CountActivation(const std::string& result, int status) {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.activations[{result, status}];
}

void CountDbError() {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.dbErrors;
}

void CountHeartbeat() {
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.heartbeats;
}

std::string MetricsText(Db& db) {
  const auto seats = db.Query(
      "SELECT p.name, (SELECT count(*) FROM activations a JOIN licences l ON l.id = a.licence "
      "WHERE l.product = p.name AND l.status = 'active'), (SELECT coalesce(sum(l.seats), 0) FROM "
      "licences l WHERE l.product = p.name AND l.status = 'active') FROM products p ORDER BY "
      "p.name");
  std::string out;
  out += "# HELP qz_build_info The running qz-server's version.\n# TYPE qz_build_info gauge\n";
  out += "qz_build_info{version=\"" + Label(QZ_VERSION) + "\"} 1\n";
  out += "# HELP qz_seats_used Seats held on active licences, by product.\n";
  out += "# TYPE qz_seats_used gauge\n";
  for (const Row& r : seats) {
    out +=
        "qz_seats_used{product=\"" + Label(r[0].value_or("")) + "\"} " + r[1].value_or("0") + "\n";
  }
  out += "# HELP qz_seats_total Seats of active licences, by product.\n";
  out += "# TYPE qz_seats_total gauge\n";
  for (const Row& r : seats) {
    out +=
        "qz_seats_total{product=\"" + Label(r[0].value_or("")) + "\"} " + r[2].value_or("0") + "\n";
  }
  out += "# HELP qz_leases_out Leases of floating licences out now, by product.\n";
  out += "# TYPE qz_leases_out gauge\n";
  for (const Row& r : db.Query("SELECT p.name, (SELECT count(*) FROM leases e JOIN licences l ON "
                               "l.id = e.licence WHERE l.product = p.name AND e.expires > ?) FROM "
                               "products p ORDER BY p.name",
                               {std::to_string(Now())})) {
    out +=
        "qz_leases_out{product=\"" + Label(r[0].value_or("")) + "\"} " + r[1].value_or("0") + "\n";
  }
  State& s = Get();
  std::lock_guard<std::mutex> lock(s.mu);
  out += "# HELP qz_lease_heartbeats_total Heartbeats that kept a lease.\n";
  out += "# TYPE qz_lease_heartbeats_total counter\n";
  out += "qz_lease_heartbeats_total " + std::to_string(s.heartbeats) + "\n";
  out += "# HELP qz_requests_total HTTP requests answered, by route and status.\n";
  out += "# TYPE qz_requests_total counter\n";
  for (const auto& [key, n] : s.requests) {
    out += "qz_requests_total{route=\"" + Label(key.first) + "\",status=\"" +
           std::to_string(key.second) + "\"} " + std::to_string(n) + "\n";
  }
  out += "# HELP qz_request_duration_seconds Time to answer a request, by route.\n";
  out += "# TYPE qz_request_duration_seconds histogram\n";
  for (const auto& [route, h] : s.latency) {
    const std::string r = "route=\"" + Label(route) + "\"";
    for (std::size_t i = 0; i < kBuckets.size(); ++i) {
      out += "qz_request_duration_seconds_bucket{" + r + ",le=\"" + Number(kBuckets[i], 6) +
             "\"} " + std::to_string(h.le[i]) + "\n";
    }
    out += "qz_request_duration_seconds_bucket{" + r + ",le=\"+Inf\"} " + std::to_string(h.count) +
           "\n";
    out += "qz_request_duration_seconds_sum{" + r + "} " + Number(h.sum) + "\n";
    out += "qz_request_duration_seconds_count{" + r + "} " + std::to_string(h.count) + "\n";
  }
  out += "# HELP qz_activations_total Activation requests, by result and status.\n";
  out += "# TYPE qz_activations_total counter\n";
  for (const auto& [key, n] : s.activations) {
    out += "qz_activations_total{result=\"" + Label(key.first) + "\",status=\"" +
           std::to_string(key.second) + "\"} " + std::to_string(n) + "\n";
  }
  out += "# HELP qz_database_errors_total Database failures met while answering.\n";
  out += "# TYPE qz_database_errors_total counter\n";
  out += "qz_database_errors_total " + std::to_string(s.dbErrors) + "\n";
  return out;
}

}  // namespace qzserver
