// The qz command's groups, each adding its subcommands to the application.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

namespace qzcli {

void AddIdentityCommands(CLI::App& app);  // id, show
void AddMd5Command(CLI::App& app);        // md5
void AddAriaCommands(CLI::App& app);      // aria encrypt|decrypt|keygen
void AddRsaCommands(
    CLI::App& app);  // rsa keygen|encrypt|decrypt|sign|verify|import|export|fingerprint
void AddLicenceCommands(CLI::App& app);  // licence issue|check

// "qz: warning: ..." on standard error.
void Warn(const std::string& message);

// A usage error found after parsing: exit status 2, as for CLI11's own.
[[noreturn]] void UsageError(const std::string& message);

// A refusal decided from the arguments and the streams before any work: exit
// status 2 with "qz: MESSAGE" (no "usage:", since the arguments are well formed).
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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

// md5sum's line, "DIGEST  NAME": a name holding a backslash or a newline is
// escaped, and its line then starts with a backslash.
std::string SumLine(const std::string& digest, const std::string& name);

}  // namespace qzcli
