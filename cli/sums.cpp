// md5sum's lines: written in its default or --tag form, and lists of them
// checked (-c) with its outputs, counts and statuses, line for line.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli/commands.h"
#include "cli/io.h"

namespace qzcli {
namespace {

constexpr std::size_t kDigestChars = 32;
// What a line holds past its leading blanks, which are skipped as they are read:
// a longer line names no file that can be opened (its name is over PATH_MAX),
// and what a line holds stays bounded whatever the list.
constexpr std::size_t kLongestLine = 64 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

bool IsWhite(char c) { return c == ' ' || c == '\t'; }

bool NeedsEscape(const std::string& name) {
  return name.find_first_of("\\\n\r") != std::string::npos;
}

std::string Escaped(const std::string& name) {
  std::string out;
  for (char c : name) {
    out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : c == '\r' ? "\\r" : std::string(1, c);
  }
  return out;
}

// Undoes a listed name's escapes in place (\\, \n and \r); any other backslash,
// or a NUL, makes the line malformed.
bool Unescape(char* s, std::size_t len) {
  char* dst = s;
  for (std::size_t i = 0; i < len; ++i) {
    if (s[i] == '\0') return false;
    if (s[i] != '\\') {
      *dst++ = s[i];
      continue;
    }
    if (++i == len) return false;
    switch (s[i]) {
      case 'n':
        *dst++ = '\n';
        break;
      case 'r':
        *dst++ = '\r';
        break;
      case '\\':
        *dst++ = '\\';
        break;
      default:
        return false;
    }
  }
  if (dst < s + len) *dst = '\0';
  return true;
}

// Exactly the digest's hex characters, either case, then the end.
bool HexDigits(const char* s) {
  for (std::size_t i = 0; i < kDigestChars; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(s[i])) == 0) return false;
  }
  return s[kDigestChars] == '\0';
}

// Reads a list line's digest and name as md5sum -c does: "DIGEST  NAME" (or
// "DIGEST *NAME"), the --tag form "MD5 (NAME) = DIGEST", and the reversed form
// "DIGEST NAME"; a backslash before the line means the name is escaped. Returns
// false for a line md5sum calls improperly formatted.
class LineSplitter {
 public:
  // s holds len characters and a NUL after them; it is cut up in place.
  bool Split(char* s, std::size_t len, const char** digest, const char** name) {
    std::size_t i = 0;
    while (IsWhite(s[i])) ++i;
    const bool escaped = s[i] == '\\';
    if (escaped) ++i;
    if (std::strncmp(s + i, "MD5", 3) == 0) {
      i += 3;
      if (s[i] == ' ') ++i;
      if (s[i] != '(') return false;
      ++i;
      return SplitTag(s + i, len - i, escaped, digest, name);
    }
    if (len - i < kDigestChars + 2 + (s[i] == '\\' ? 1 : 0)) return false;
    *digest = s + i;
    i += kDigestChars;
    if (!IsWhite(s[i])) return false;
    s[i++] = '\0';
    if (!HexDigits(*digest)) return false;
    // The reversed form, once seen, is the only one read, and the other way
    // round: a name with a leading space or star cannot pass for the other form.
    if (len - i == 1 || (s[i] != ' ' && s[i] != '*')) {
      if (reversed_ == 0) return false;
      reversed_ = 1;
    } else if (reversed_ != 1) {
      reversed_ = 0;
      ++i;
    }
    *name = s + i;
    return !escaped || Unescape(s + i, len - i);
  }

 private:
  // After "MD5 (": the name runs to the last ')', then '=' and the digest.
  static bool SplitTag(char* s, std::size_t len, bool escaped, const char** digest,
                       const char** name) {
    if (len == 0) return false;
    std::size_t i = len - 1;
    while (i != 0 && s[i] != ')') --i;
    if (s[i] != ')') return false;
    *name = s;
    if (escaped && !Unescape(s, i)) return false;
    s[i++] = '\0';
    while (IsWhite(s[i])) ++i;
    if (s[i] != '=') return false;
    ++i;
    while (IsWhite(s[i])) ++i;
    *digest = s + i;
    return HexDigits(*digest);
  }

  int reversed_ = -1;  // unknown until a line tells; kept across lists, as md5sum does
};

// The lines of an input, each with its delimiter (the last may lack it).
class LineReader {
 public:
  LineReader(Input& in, char delim) : in_(in), delim_(delim), buf_(new char[kChunk]) {}

  // The next line into *line, less its leading blanks (*skipped when there
  // were any), cut at kLongestLine (*overlong then). False at the end.
  bool Next(std::string* line, bool* overlong, bool* skipped) {
    line->clear();
    *overlong = false;
    *skipped = false;
    for (;;) {
      if (pos_ == end_) {
        if (end_ < kChunk && started_) return !line->empty() || *overlong || *skipped;
        end_ = in_.Read(reinterpret_cast<unsigned char*>(buf_.get()), kChunk);
        pos_ = 0;
        started_ = true;
        if (end_ == 0) return !line->empty() || *overlong || *skipped;
      }
      if (line->empty() && !*overlong) {
        while (pos_ < end_ && IsWhite(buf_[pos_]) && buf_[pos_] != delim_) {
          ++pos_;
          *skipped = true;
        }
        if (pos_ == end_) continue;
      }
      const char* start = buf_.get() + pos_;
      const void* hit = std::memchr(start, delim_, end_ - pos_);
      const std::size_t n =
          hit != nullptr ? static_cast<std::size_t>(static_cast<const char*>(hit) - start) + 1
                         : end_ - pos_;
      const std::size_t room = kLongestLine - line->size();
      line->append(start, n < room ? n : room);
      *overlong = *overlong || n > room;
      pos_ += n;
      if (hit != nullptr) return true;
    }
  }

 private:
  Input& in_;
  char delim_;
  std::unique_ptr<char[]> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool started_ = false;
};

// The start of a line too long to hold (past its leading blanks): does it
// begin as a checksum line, a digest and a blank or "MD5 ("?
bool LongLineNamesAFile(const std::string& line) {
  std::size_t i = line[0] == '\\' ? 1 : 0;
  if (line.compare(i, 3, "MD5") == 0) {
    i += 3;
    if (line[i] == ' ') ++i;
    return line[i] == '(';
  }
  for (std::size_t k = 0; k < kDigestChars; ++k) {
    if (std::isxdigit(static_cast<unsigned char>(line[i + k])) == 0) return false;
  }
  return IsWhite(line[i + kDigestChars]);
}

// The name of such a line as shown: its first bytes and "...".
std::string Shortened(const std::string& line) {
  std::size_t i = line[0] == '\\' ? 1 : 0;
  if (line.compare(i, 3, "MD5") == 0) {
    i = line.find('(') + 1;
  } else {
    i += kDigestChars + 1;
    if (line[i] == ' ' || line[i] == '*') ++i;
  }
  return line.substr(i, 64) + "...";
}

bool SameDigest(const char* listed, const std::string& computed) {
  for (std::size_t i = 0; i < kDigestChars; ++i) {
    if (std::tolower(static_cast<unsigned char>(listed[i])) != computed[i]) return false;
  }
  return true;
}

std::string Plural(std::uintmax_t n, const char* one, const char* many) {
  return "WARNING: " + std::to_string(n) + " " + (n == 1 ? one : many);
}

class Checker {
 public:
  Checker(const CheckOptions& options, const std::function<std::string(const std::string&)>& digest)
      : o_(options), digest_(digest) {}

  bool List(const std::string& list) {
    const bool isStdin = list == "-";
    const std::string shown = isStdin ? "standard input" : list;
    std::unique_ptr<Input> in;
    std::uintmax_t malformed = 0, unreadable = 0, mismatched = 0;
    bool formatted = false, matched = false;
    try {
      in = std::make_unique<Input>(list);
      LineReader lines(*in, o_.zero ? '\0' : '\n');
      std::string line;
      bool overlong = false, skipped = false;
      for (std::uintmax_t number = 1; lines.Next(&line, &overlong, &skipped); ++number) {
        // A comment starts the line; blanks before a '#' make it a malformed one.
        if (!skipped && line[0] == '#') continue;
        std::size_t len = line.size();
        if (len > 0 && line[len - 1] == (o_.zero ? '\0' : '\n')) --len;
        // Only a NUL ends a line of a -z list: a carriage return is the name's.
        if (!o_.zero && len > 0 && line[len - 1] == '\r') --len;
        if (len == 0 && !skipped) continue;
        line.resize(len);
        const char *digest = nullptr, *name = nullptr;
        if (overlong && LongLineNamesAFile(line)) {
          // Its name is longer than any path the system opens: the file
          // cannot be read, as md5sum finds when it tries.
          const std::string file = Shortened(line);
          Complain(file + ": File name too long");
          ++unreadable;
          formatted = true;
          Print(file, "FAILED open or read");
          continue;
        }
        if (overlong || len == 0 || !splitter_.Split(&line[0], len, &digest, &name) ||
            (isStdin && std::strcmp(name, "-") == 0)) {
          ++malformed;
          if (o_.report == CheckOptions::Report::kWarn) {
            Complain(shown + ": " + std::to_string(number) +
                     ": improperly formatted MD5 checksum line");
          }
          continue;
        }
        formatted = true;
        const std::string file(name);
        if (o_.ignoreMissing && file != "-" && access(file.c_str(), F_OK) != 0 && errno == ENOENT) {
          continue;
        }
        std::string sum;
        try {
          sum = digest_(file);
        } catch (const Failure& e) {
          Complain(e.what());
          ++unreadable;
          Print(file, "FAILED open or read");
          continue;
        }
        if (SameDigest(digest, sum)) {
          matched = true;
          if (o_.report != CheckOptions::Report::kQuiet) Print(file, "OK");
        } else {
          ++mismatched;
          Print(file, "FAILED");
        }
      }
    } catch (const Failure& e) {
      Complain(e.what());
      return false;
    }
    if (!formatted) {
      Complain(shown + ": no properly formatted checksum lines found");
      return false;
    }
    if (o_.report != CheckOptions::Report::kStatus) {
      if (malformed != 0) {
        Complain(
            Plural(malformed, "line is improperly formatted", "lines are improperly formatted"));
      }
      if (unreadable != 0) {
        Complain(
            Plural(unreadable, "listed file could not be read", "listed files could not be read"));
      }
      if (mismatched != 0) {
        Complain(Plural(mismatched, "computed checksum did NOT match",
                        "computed checksums did NOT match"));
      }
      if (o_.ignoreMissing && !matched) Complain(shown + ": no file was verified");
    }
    return mismatched == 0 && unreadable == 0 && (!o_.strict || malformed == 0) &&
           (!o_.ignoreMissing || matched);
  }

 private:
  // "NAME: VERDICT"; a name with a backslash, newline or carriage return
  // escaped, after a backslash, as md5sum -c does since coreutils 9.2.
  void Print(const std::string& name, const char* verdict) {
    if (o_.report == CheckOptions::Report::kStatus) return;
    const bool escape = NeedsEscape(name);
    const std::string text = (escape ? "\\" + Escaped(name) : name) + ": " + verdict + "\n";
    PrintStdout(text);
  }

  const CheckOptions& o_;
  const std::function<std::string(const std::string&)>& digest_;
  LineSplitter splitter_;
};

}  // namespace

std::string SumLine(const std::string& digest, const std::string& name, LineForm form) {
  const bool escape = !form.zero && NeedsEscape(name);
  const std::string shown = escape ? Escaped(name) : name;
  std::string line = escape ? "\\" : "";
  line += form.tag ? "MD5 (" + shown + ") = " + digest : digest + "  " + shown;
  line += form.zero ? '\0' : '\n';
  return line;
}

std::string OneLine(const std::string& message) {
  return message.find_first_of("\n\r") == std::string::npos ? message : Escaped(message);
}

void CheckLists(std::vector<std::string> lists, const CheckOptions& options,
                const std::function<std::string(const std::string&)>& digest) {
  if (lists.empty()) lists.emplace_back("-");
  Checker checker(options, digest);
  bool ok = true;
  for (const std::string& list : lists) ok = checker.List(list) && ok;
  FinishStdout();
  if (!ok) throw Reported{};
}

void AddCheckOptions(CLI::App* sub, CheckOptions* o, const std::string& line) {
  o->check = sub->add_flag("-c,--check")
                 ->description("read lists of \"" + line + "\" lines, md5sum's, and check each");
  o->quiet = sub->add_flag("--quiet", "with -c: print no OK lines");
  o->status = sub->add_flag("--status", "with -c: print nothing; the status tells");
  o->warn = sub->add_flag("-w,--warn", "with -c: name each improperly formatted line");
  o->strictOption =
      sub->add_flag("--strict", o->strict, "with -c: fail on improperly formatted lines");
  o->ignoreMissingOption = sub->add_flag("--ignore-missing", o->ignoreMissing,
                                         "with -c: skip listed files that do not exist");
  sub->add_flag("--tag", o->tag,
                "print BSD-style lines, \"MD5 (NAME) = DIGEST\" (-c reads either form)");
  sub->add_flag("-z,--zero", o->zero,
                "end each line with a NUL and escape no name; with -c, so do the list's");
}

void SettleCheckOptions(CheckOptions* o, const CLI::App* sub, bool strictOwnMeaning) {
  for (const CLI::Option* given : sub->parse_order()) {
    if (given == o->quiet) o->report = CheckOptions::Report::kQuiet;
    if (given == o->status) o->report = CheckOptions::Report::kStatus;
    if (given == o->warn) o->report = CheckOptions::Report::kWarn;
  }
  if (o->check->count() > 0) return;
  for (const CLI::Option* only : {o->quiet, o->status, o->warn, o->ignoreMissingOption,
                                  strictOwnMeaning ? nullptr : o->strictOption}) {
    if (only != nullptr && only->count() > 0) {
      UsageError("the " + only->get_name() + " option is meaningful only when verifying checksums");
    }
  }
}

}  // namespace qzcli
