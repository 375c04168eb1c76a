// The qz command's groups, each adding its subcommands to the application.
#pragma once

#include <CLI/CLI.hpp>

namespace qzcli {

void AddIdentityCommands(CLI::App& app);  // id, show
void AddMd5Command(CLI::App& app);        // md5
void AddAriaCommands(CLI::App& app);      // aria encrypt|decrypt
void AddRsaCommands(CLI::App& app);       // rsa keygen|encrypt|decrypt|import|export

// "qz: warning: ..." on standard error.
void Warn(const std::string& message);

}  // namespace qzcli
