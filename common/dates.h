// Dates on the command line: ISO 8601 in UTC, "2027-12-31" (its midnight) or
// "2027-12-31T23:59:59Z", to and from seconds since 1970. Computed here rather
// than by timegm and gmtime, whose time_t is 32 bits on some targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace qzcli {

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
inline std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Reads DATE into *t; false for anything else (a day the month lacks among it).
inline bool ParseDate(const std::string& text, std::int64_t* t) {
  // "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SSZ": digits everywhere but the marks.
  const bool full = text.size() == 20;
  if (text.size() != 10 && !full) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char mark = i == 4 || i == 7     ? '-'
                      : i == 10            ? 'T'
                      : i == 13 || i == 16 ? ':'
                      : i == 19            ? 'Z'
                                           : '\0';
    if (mark != '\0' ? text[i] != mark : (text[i] < '0' || text[i] > '9')) return false;
  }
  const auto number = [&text](std::size_t at, std::size_t n) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
    return v;
  };
  const unsigned y = number(0, 4), mo = number(5, 2), d = number(8, 2);
  const unsigned h = full ? number(11, 2) : 0, mi = full ? number(14, 2) : 0,
                 s = full ? number(17, 2) : 0;
  static constexpr unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 ||
      mi > 59 || s > 59) {
    return false;
  }
  *t = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
  return true;
}

// Seconds since 1970 as "2027-12-31T23:59:59Z".
inline std::string FormatDate(std::int64_t t) {
  std::int64_t days = t / 86400, secs = t % 86400;
  if (secs < 0) secs += 86400, --days;
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  char out[64];
  (void)std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                      static_cast<long long>(y), m, d, static_cast<long long>(secs / 3600),
                      static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return out;
}

}  // namespace qzcli
