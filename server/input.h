// What the server takes of a request's text: UTF-8 that is well formed, and
// JSON bodies that are objects naming each member once.
#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qzserver {

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong
// forms, no surrogates, nothing above U+10FFFF.
inline bool IsUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned lo = 0x80, hi = 0xbf;  // the bounds of the first continuation byte
    if (c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return false;
    }
    i += n + 1;
  }
  return true;
}

// A request's JSON body, which must be an object; throws std::invalid_argument,
// in words for the client, for anything else, and for an object anywhere in it
// that names a member twice (which a reader could take either way).
inline nlohmann::json JsonObjectBody(const std::string& text) {
  using nlohmann::json;
  std::vector<std::set<std::string>> members;  // of each object being read
  std::string twice;
  json body = json::parse(
      text,
      [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) members.emplace_back();
        if (event == json::parse_event_t::object_end) members.pop_back();
        if (event == json::parse_event_t::key && !members.empty()) {
          const std::string name = parsed.get<std::string>();
          if (!members.back().insert(name).second && twice.empty()) twice = name;
        }
        return true;
      },
      false);
  if (body.is_discarded() || !body.is_object()) throw std::invalid_argument("not a JSON object");
  if (!twice.empty()) throw std::invalid_argument("member " + twice + " is given twice");
  return body;
}

}  // namespace qzserver
