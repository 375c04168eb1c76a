// The access log: one line a request on standard error (time, client address,
// method, route, status, milliseconds and the licence's id, never a key or a
// token), each field that came from the request escaped, and the request
// counted in the metrics.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace qzserver {

// Bytes from the request as printable ASCII: C escapes for the usual controls,
// \xNN for the other controls, spaces and bytes above 126, and \\ for \; cut
// at `most` bytes, with "..." after.
std::string Escape(const std::string& s, std::size_t most = 256);

// `route` is what the line shows; `matched`, the route's pattern, is what the
// metrics count it under, or "other" for a request that matched none: never a
// path a client chose.
void LogLine(const std::string& client, const std::string& method, const std::string& route,
             int status, std::chrono::steady_clock::time_point start, const std::string& licence,
             const std::string& matched = "");

}  // namespace qzserver
