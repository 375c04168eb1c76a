// qz: the library from the shell. Exit status 0 on success, 1 on failure, 2 on a
// usage error; every failure is one line on standard error, "qz: what: why".
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <new>

#include <unistd.h>

#include <qz/aria.h>

#include "cli/commands.h"
#include "cli/io.h"
#include "common/command_words.h"

namespace qzcli {
void Complain(const std::string& message) {
  (void)std::fflush(stdout);  // the lines before it come first
  const std::string line = "qz: " + OneLine(message) + "\n";
  (void)WriteFully(STDERR_FILENO, line.data(), line.size());
}

void Warn(const std::string& message) { Complain("warning: " + message); }

void UsageError(const std::string& message) { throw CLI::ValidationError(message); }

void RefuseBinaryOnTerminal(const std::string& out) {
  if (out == "-" && isatty(STDOUT_FILENO) == 1) {
    throw Refusal("refusing to write binary output to a terminal (use -o FILE or a redirect)");
  }
}

CLI::Validator NotEmpty() {
  return CLI::Validator(
      [](const std::string& value) {
        return value.empty() ? std::string("is empty (only - means a standard stream)")
                             : std::string();
      },
      "", "NotEmpty");
}

void AtMostOneStdin(const std::vector<std::pair<std::string, std::string>>& inputs) {
  struct stat in {
  }, st{};
  const bool known = fstat(0, &in) == 0;
  std::string first;
  for (const auto& [name, value] : inputs) {
    // /dev/stdin, /proc/self/fd/0, or the file standard input was redirected from.
    if (value != "-" && (!known || value.empty() || stat(value.c_str(), &st) != 0 ||
                         st.st_dev != in.st_dev || st.st_ino != in.st_ino)) {
      continue;
    }
    if (!first.empty()) {
      UsageError(first.append(" and ").append(name).append(" cannot both read standard input"));
    }
    first = name;
  }
}

void ForEachFile(const std::vector<std::string>& files,
                 const std::function<std::string(const std::string&)>& each) {
  bool failed = false;
  for (const std::string& f : files) {
    std::string out;
    try {
      out = each(f);
    } catch (const Failure& e) {
      Complain(e.what());
      failed = true;
      continue;
    }
    PrintStdout(out);
  }
  FinishStdout();
  if (failed) throw Reported{};
}
}  // namespace qzcli

namespace {

// Help and the version go to standard output too: a failure to write them is
// a failure.
int Printed(int status) {
  std::cout.flush();
  if (!std::cout) qzcli::Fail("standard output", errno != 0 ? "" : "cannot be written");
  qzcli::FinishStdout();
  return status;
}

int Run(int argc, char** argv) {
  CLI::App app("qz: machine identifiers, MD5, ARIA, RSA key records and licences from the shell",
               "qz");
  app.set_version_flag("--version",
                       std::string("qz " QZ_VERSION "\nARIA path: ") + Aria::PathInUse());
  app.require_subcommand(1);
  qzcli::AddIdentityCommands(app);
  qzcli::AddMd5Command(app);
  qzcli::AddAriaCommands(app);
  qzcli::AddRsaCommands(app);
  qzcli::AddLicenceCommands(app);
#ifdef QZ_ACTIVATE
  qzcli::AddActivateCommands(app);
#endif
  std::string path = "qz";
  try {
    qz::RequireKnownCommands(app, argc, argv, &path);
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return Printed(app.exit(e));
  } catch (const CLI::CallForAllHelp& e) {
    return Printed(app.exit(e));
  } catch (const CLI::CallForVersion& e) {
    return Printed(app.exit(e));
  } catch (const CLI::ParseError& e) {
    qzcli::Complain(std::string("usage: ") + e.what() + " (see " + path + " --help)");
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Descriptors 0 to 2 closed at start are opened on /dev/null, so that no file
  // of ours takes their numbers, each the wrong way round, so that using it
  // fails as it would have closed ("Bad file descriptor").
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd) return 1;
  }
  // An over-limit write then fails with EFBIG, and what is unfinished is removed.
  (void)signal(SIGXFSZ, SIG_IGN);
  try {
    return Run(argc, argv);
  } catch (const qzcli::Reported&) {
    return 1;
  } catch (const qzcli::ExitWith& e) {
    return e.status;
  } catch (const qzcli::Refusal& e) {
    qzcli::Complain(e.what());
    return 2;
  } catch (const std::bad_alloc&) {
    (void)std::fputs("qz: out of memory\n", stderr);
  } catch (const std::exception& e) {  // a Failure
    qzcli::Complain(e.what());
  } catch (...) {
    (void)std::fputs("qz: unexpected failure\n", stderr);
  }
  return 1;
}
