// qz: the library from the shell. Exit status 0 on success, 1 on failure, 2 on a
// usage error; every failure is one line on standard error, "qz: what: why".
#include <cstdio>
#include <exception>

#include "cli/commands.h"
#include "cli/io.h"

namespace qzcli {
void Warn(const std::string& message) {
  (void)std::fprintf(stderr, "qz: warning: %s\n", message.c_str());
}
}  // namespace qzcli

namespace {

int Run(int argc, char** argv) {
  CLI::App app("qz: machine identifiers, MD5, ARIA and RSA key records from the shell", "qz");
  app.set_version_flag("--version", "qz " QZ_VERSION);
  app.require_subcommand(1);
  qzcli::AddIdentityCommands(app);
  qzcli::AddMd5Command(app);
  qzcli::AddAriaCommands(app);
  qzcli::AddRsaCommands(app);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    (void)std::fprintf(stderr, "qz: usage: %s (see qz --help)\n", e.what());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {  // a Failure, or std::bad_alloc
    (void)std::fprintf(stderr, "qz: %s\n", e.what());
  } catch (...) {
    (void)std::fputs("qz: unexpected failure\n", stderr);
  }
  return 1;
}
