// Reads the known-answer files under tests/data: one entry a line, fields
// separated by blanks, "quoted" fields taken whole; lines starting with # are
// comments naming the source.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qztest {

using Entry = std::vector<std::string>;

inline std::vector<Entry> ReadVectors(const std::string& name) {
  std::ifstream in(std::string(QZ_TEST_DATA) + "/" + name);
  std::vector<Entry> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    Entry fields;
    std::istringstream s(line);
    std::string field;
    while (s >> std::ws && !s.eof()) {
      if (s.peek() == '"') {
        s.get();
        std::getline(s, field, '"');
      } else {
        s >> field;
      }
      fields.push_back(field);
    }
    entries.push_back(fields);
  }
  return entries;
}

inline std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(const unsigned char* p, std::size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

}  // namespace qztest
