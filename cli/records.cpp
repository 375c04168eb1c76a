// The two record files the commands read: a key record's hex text, and a
// machine information record's 132 bytes.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/io.h"

namespace qzcli {

// Both readers demand an exact form before a caller gets any data. Key text may end in blanks or
// newlines, which are dropped; the rest must be hex digits, even in number and at most 2046. The
// key is written only after every test has passed, and a problem comes back as text, where the
// machine record's reader fails outright.
std::string ParseKeyRecord(const Secret& bytes, RSA_KEY* key) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::size_t n = text.find_last_not_of("\n\r \t") + 1;  // 0 for none
  const std::size_t bad = text.substr(0, n).find_first_not_of("0123456789abcdefABCDEF");
  if (n == 0) return "empty key record";
  if (n > 2046) return "not a key record: longer than 2046 characters";
  if (bad != std::string_view::npos) {
    return "not a key record: a character other than a hex digit at offset " + std::to_string(bad);
  }
  if (n % 2 != 0) return "not a key record: an odd number of hex digits";
  std::memcpy(key->text, text.data(), n);
  key->text[n] = '\0';
  key->length = static_cast<int>(n);
  return "";
}

std::vector<unsigned char> ReadMachineRecord(const std::string& path) {
  Input in(path);
  // One byte more than a record, so that a longer file is noticed.
  std::vector<unsigned char> record(133);
  const std::size_t n = in.Read(record.data(), record.size());
  if (n != 132) {
    // Without a known size, as from a pipe, 133 bytes read are shown as "133+".
    const long long size = in.KnownSize() >= 0 ? in.KnownSize() : static_cast<long long>(n);
    Fail(in.name(), "not a machine record: " + std::to_string(size) +
                        (n > 132 && in.KnownSize() < 0 ? "+" : "") + " bytes, 132 expected");
  }
  record.resize(132);
  return record;
}

}  // namespace qzcli
