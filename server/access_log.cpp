// The access log's lines.
#include "server/access_log.h"

#include <cstdint>
#include <cstdio>

#include "common/dates.h"
#include "server/clock.h"
#include "server/metrics.h"

namespace qzserver {

// Turns a finished request into one access-log line and one metrics sample. LogLine works out the
// time taken, counts the request, then passes the client, method, route and licence through Escape
// before joining them, so no raw space or line break from a request can split a field or start a
// second line.
std::string Escape(const std::string& s, std::size_t most) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < most; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c <= 0x20 || c >= 0x7f) {
          char hex[8];
          (void)std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  // The cut counts input bytes, not output: with most 16, a text of 20 bytes gives its first 16,
  // escaped, then the dots.
  if (s.size() > most) out += "...";
  return out;
}

void LogLine(const std::string& client, const std::string& method, const std::string& route,
             int status, std::chrono::steady_clock::time_point start, const std::string& licence,
             const std::string& matched) {
  // Timed on the steady clock, so setting the wall clock during a request does not bend the
  // duration.
  const auto took = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  CountRequest(matched.empty() ? "other" : matched, status,
               std::chrono::duration<double>(took).count());
  // An empty method or route becomes a dash, which keeps the later fields in their places.
  const std::string line = qzcli::FormatDate(Now()) + " " + Escape(client) + " " +
                           (method.empty() ? "-" : Escape(method, 16)) + " " +
                           (route.empty() ? "-" : Escape(route, 64)) + " " +
                           std::to_string(status) + " " + std::to_string(ms) + " ms" +
                           (licence.empty() ? "" : " licence=" + Escape(licence)) + "\n";
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace qzserver
