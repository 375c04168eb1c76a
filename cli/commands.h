// The qz command's groups, each adding its subcommands to the application.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/io.h"

namespace qzcli {

void AddIdentityCommands(CLI::App& app);  // id, show (their -c in sums.cpp)
void AddMd5Command(CLI::App& app);        // md5
void AddAriaCommands(CLI::App& app);      // aria encrypt|decrypt|keygen
void AddRsaCommands(
    CLI::App& app);  // rsa keygen|encrypt|decrypt|sign|verify|import|export|fingerprint
void AddLicenceCommands(CLI::App& app);   // licence issue|check
void AddActivateCommands(CLI::App& app);  // activate, deactivate, lease (with libcurl only)

// Ends the command with this exit status, its reason already printed.
struct ExitWith {
  int status;
};

// "qz: warning: ..." on standard error.
void Warn(const std::string& message);

// A usage error found after parsing: exit status 2, as for CLI11's own.
[[noreturn]] void UsageError(const std::string& message);

// Binary data is not written to a terminal: refuses (Refusal) an output of "-"
// when standard output is one.
void RefuseBinaryOnTerminal(const std::string& out);

// Paths and values that an empty argument (an unset variable, say) must not
// turn into a default: only "-" means a standard stream.
CLI::Validator NotEmpty();

// At most one of these inputs (option or operand name, value) may be standard
// input: "-", or a path to the same file (/dev/stdin, the file redirected from).
void AtMostOneStdin(const std::vector<std::pair<std::string, std::string>>& inputs);

// For commands that take several files, as md5sum does: `each` makes a file's
// output, which goes to standard output at once. A failure prints its line on
// standard error and the others go on; when any failed, Reported is thrown once
// all are done.
void ForEachFile(const std::vector<std::string>& files,
                 const std::function<std::string(const std::string&)>& each);

// "qz: MESSAGE" on standard error, after what standard output holds so far; a
// message that would break the line escaped as OneLine does.
void Complain(const std::string& message);

// The message itself, or, when it holds a newline or a carriage return, with
// those and backslashes escaped as md5sum escapes names (\n, \r, \\).
std::string OneLine(const std::string& message);

// The form of digest lines: md5sum's default "DIGEST  NAME" or its --tag form
// "MD5 (NAME) = DIGEST"; ended by a newline, or by a NUL with no escaping (zero).
struct LineForm {
  bool tag = false;
  bool zero = false;
};

// md5sum's line: a name holding a backslash, a newline or a carriage return is
// escaped, and its line then starts with a backslash (not with form.zero).
std::string SumLine(const std::string& digest, const std::string& name, LineForm form = {});

// Check mode (-c) and the options md5sum takes with it: --quiet, --status and
// --warn override each other, the last one given counts.
struct CheckOptions {
  enum class Report { kNormal, kQuiet, kStatus, kWarn };
  Report report = Report::kNormal;
  bool strict = false, ignoreMissing = false, tag = false, zero = false;
  CLI::Option *check = nullptr, *quiet = nullptr, *status = nullptr, *warn = nullptr,
              *strictOption = nullptr, *ignoreMissingOption = nullptr;
};

// Adds -c, --quiet, --status, --warn, --strict, --ignore-missing, --tag and -z
// to a command whose lists hold `line` ("DIGEST  FILE").
void AddCheckOptions(CLI::App* sub, CheckOptions* o, const std::string& line);
// After parsing: settles which report was asked for, and refuses check options
// without -c (--strict too, unless the command has a meaning of its own for it).
void SettleCheckOptions(CheckOptions* o, const CLI::App* sub, bool strictOwnMeaning);

// Checks each list (none: standard input) as md5sum -c does: `digest` gives a
// listed file's digest in lowercase hex, or throws Failure, which counts as a
// file that could not be read. Throws Reported when any list failed.
void CheckLists(std::vector<std::string> lists, const CheckOptions& options,
                const std::function<std::string(const std::string&)>& digest);

}  // namespace qzcli
