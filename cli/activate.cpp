// qz activate, qz deactivate and qz lease: their arguments and this machine's
// identifier.
// The talking to the server is done by qz-activate.so, loaded only for these
// commands, as the rsa commands load qz-rsa.so: the others never load OpenSSL.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/activate_module.h"
#include "cli/commands.h"
#include "cli/io.h"
#include "cli/machine.h"

namespace qzcli {
namespace {

// qz-activate.so beside the program (a build tree), else where it is installed.
int RunActivate(const ActivateOptions& options) {
  char self[PATH_MAX];
  // readlink writes no terminator, so one byte of the buffer is held back for the one added below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Fail("activate: cannot find the program's directory");
  self[n] = '\0';
  std::string dir(self);
  // Keeps the slash, so that /usr/bin/qz gives /usr/bin/ and a file name or relative path can be
  // appended directly.
  dir.erase(dir.rfind('/') + 1);
  void* module = nullptr;
  std::string tried;
  for (const std::string& path : {dir + "qz-activate.so", dir + QZ_ACTIVATE_MODULE_FROM_BINDIR}) {
    // RTLD_NOW resolves the module's symbols here, so one that is missing shows up as a load error
    // before any exchange with the server. When both paths fail, the message holds the second
    // one's error.
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) break;
    tried = dlerror();
  }
  if (module == nullptr) Fail("activate", "cannot load its module: " + tried);
  // Compared before anything else in the module is called: the options cross over as a pointer to
  // a C++ struct, so both sides must agree on its layout. A module without the stamp function is
  // refused too.
  const auto stamp = reinterpret_cast<ActivateStamp>(dlsym(module, "qz_activate_module_stamp"));
  const std::string theirs = stamp != nullptr ? stamp() : "an unknown version";
  if (theirs != ActivateModuleStamp()) {
    Fail("activate", "its module qz-activate.so is from " + theirs + ", this qz from " +
                         ActivateModuleStamp() + ": install the two from one build");
  }
  const auto run = reinterpret_cast<ActivateRun>(dlsym(module, "qz_activate_run"));
  if (run == nullptr) Fail("activate", "cannot load its module: no qz_activate_run");
  return run(&options);
}

// A licence key as text: one line (its newline, LF or CRLF, dropped), printable
// ASCII, at most 256 characters.
std::string KeyText(const std::string& from, std::string text) {
  // The LF goes first, then the CR before it, so "ABC\r\n" becomes "ABC". Just one line ending is
  // dropped; a second one stays and is refused by the character check below.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  if (text.empty()) Fail(from, "no licence key in it");
  if (text.size() > 256) Fail(from, "not a licence key (over 256 characters)");
  for (const char c : text) {
    // Refuses spaces and control characters as well as non-ASCII bytes: where char is signed those
    // are negative and fall under the first test, elsewhere they exceed '~'.
    if (c <= ' ' || c > '~') Fail(from, "not a licence key (one line of letters, digits and -)");
  }
  return text;
}

// The key of --licence-file: a file only its owner may read.
std::string KeyFromFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) Fail(path);
  struct stat st {};
  // Asks about the open descriptor, not the path, so the mode judged belongs to the very file that
  // is read, even if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0) {
    // close may change errno, so the cause of the failure is kept across it for Fail.
    const int e = errno;
    close(fd);
    errno = e;
    Fail(path);
  }
  // Any permission bit for group or others refuses the file: 0640 & 077 is 040, while 0600 and
  // 0400 give 0.
  if ((st.st_mode & 077) != 0) {
    close(fd);
    char mode[8];
    (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    Fail(path, std::string("a licence key readable by group or others (mode ") + mode +
                   "): chmod 600 " + path);
  }
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      close(fd);
      errno = e;
      Fail(path);
    }
    // Bounds the read when the path leads to something large or endless. At most 1024 + 512 bytes
    // are gathered, and a text cut off here is still far over the 256 characters KeyText allows,
    // so it is refused and never used shortened.
    if (n == 0 || text.size() > 1024) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return KeyText(path, text);
}

std::string KeyFromStdin() {
  Input in("-");
  Secret bytes;
  ReadAll(in, bytes, 1024);
  return KeyText("standard input",
                 std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The options every command here takes; the key's are set into *licence and *licenceFile.
void AddServerOptions(CLI::App* sub, ActivateOptions* o, std::string* interfaceName,
                      std::string* licence, std::string* licenceFile) {
  sub->add_option("--server", o->server, "the server's URL (https://...)")
      ->required()
      ->check(NotEmpty());
  CLI::Option* key = sub->add_option("--licence", *licence,
                                     "the licence key, or - to read it from standard input (else "
                                     "--licence-file, else QZ_LICENCE_KEY)")
                         ->check(NotEmpty());
  // Giving both this and --licence is an error at parsing, so RunWith need not choose between
  // them. QZ_LICENCE_KEY may be set beside either and then yields to it.
  sub->add_option("--licence-file", *licenceFile,
                  "read the licence key from FILE, which only its owner may read")
      ->check(NotEmpty())
      ->excludes(key);
  AddInterfaceOption(sub, interfaceName);
  sub->add_option("--app", o->app, "send the identifier of this machine for app NAME instead")
      ->check(NotEmpty());
  sub->add_option("--cacert", o->cacert,
                  "verify the server against the CAs in FILE instead of the system's")
      ->check(NotEmpty());
  sub->add_option("--timeout", o->timeout, "seconds for each exchange with the server (10)")
      ->check(CLI::Range(1, 600));
  sub->add_option("--proxy", o->proxy,
                  "go through the proxy at URL (default: https_proxy and no_proxy)")
      ->check(NotEmpty());
  sub->add_flag("--plain-http", o->plainHttp,
                "allow an http:// server that is not on this machine (a private network or a "
                "proxy of yours carries the key)");
}

// The key, the machine, and the module's run: what every command here ends with.
void RunWith(ActivateOptions& o, const std::string& licence, const std::string& licenceFile,
             const std::string& interfaceName) {
  if (o.server.rfind("https://", 0) != 0 && o.server.rfind("http://", 0) != 0) {
    UsageError("--server: not an http:// or https:// URL");
  }
  // An empty string means "not given" for each source, so a variable set to nothing ends in the
  // usage error below. KeyText checks the key whichever source it came from, with that source's
  // name for its messages.
  const char* fromEnvironment = std::getenv("QZ_LICENCE_KEY");
  if (licence == "-") {
    o.licence = KeyFromStdin();
  } else if (!licence.empty()) {
    o.licence = KeyText("--licence", licence);
  } else if (!licenceFile.empty()) {
    o.licence = KeyFromFile(licenceFile);
  } else if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
    o.licence = KeyText("QZ_LICENCE_KEY", fromEnvironment);
  } else {
    UsageError(
        "the licence key: give --licence KEY, --licence -, --licence-file FILE or "
        "QZ_LICENCE_KEY");
  }
  // A seat or a lease is bound as a licence is checked: not from interfaces
  // made in a user namespace.
  o.machineId = IdOf(ReadThisMachine(interfaceName, Trust::kRequire).record);
  const int status = RunActivate(o);
  // The module's non-zero status leaves as an exception, because a CLI11 callback returns nothing.
  // Success simply returns.
  if (status != 0) throw ExitWith{status};
}

}  // namespace

void AddActivateCommands(CLI::App& app) {
  // Static because CLI11 keeps references to these variables and the callbacks run during parsing,
  // after this function has returned. The three commands share them, so each callback sets the
  // mode itself.
  static ActivateOptions o;
  static std::string interfaceName, licence, licenceFile;
  for (const bool deactivate : {false, true}) {
    CLI::App* sub = app.add_subcommand(
        deactivate ? "deactivate" : "activate",
        deactivate ? "Free this machine's seat of a licence on its activation server"
                   : "Take a seat of a licence for this machine from its activation server "
                     "and write the token it signs (a licence for qz licence check)");
    AddServerOptions(sub, &o, &interfaceName, &licence, &licenceFile);
    if (deactivate) {
      sub->add_option("-o,--output", o.out,
                      "the token file of this seat, removed once the server freed it")
          ->check(NotEmpty());
    } else {
      sub->add_option("-o,--output", o.out, "where the token goes (default: stdout)")
          ->check(NotEmpty());
    }
    // deactivate is captured by value, as the loop variable is gone by the time this runs; the
    // statics need no capture.
    sub->callback([deactivate] {
      o.mode = deactivate ? ActivateMode::kDeactivate : ActivateMode::kActivate;
      RunWith(o, licence, licenceFile, interfaceName);
    });
  }

  static bool giveBack = false, hold = false;
  CLI::App* lease = app.add_subcommand(
      "lease",
      "Take a lease of a floating licence for this machine (or renew the one in -o), return it "
      "(--return), or hold it while a program runs (--hold -- PROGRAM ARGS...)");
  AddServerOptions(lease, &o, &interfaceName, &licence, &licenceFile);
  lease
      ->add_option("-o,--output", o.out,
                   "the lease's token file: renewed when it holds this machine's live lease "
                   "(default: stdout)")
      ->check(NotEmpty());
  // The upper bound is 8760 hours, a year. Without the option the module looks for a live lease in
  // the -o file to renew; with it, a new lease is checked out.
  CLI::Option* borrow =
      lease->add_option("--borrow", o.borrowHours, "borrow it for HOURS, without heartbeats")
          ->check(CLI::Range(1, 24 * 365));
  CLI::Option* back =
      lease->add_flag("--return", giveBack, "return the lease of the -o file")->excludes(borrow);
  // With the exclusion on --return above, at most one of --borrow, --return and --hold can be
  // given.
  CLI::Option* holding =
      lease
          ->add_flag("--hold", hold,
                     "hold the machine's lease, with heartbeats, while PROGRAM runs; the last "
                     "holder on this machine returns it")
          ->excludes(borrow)
          ->excludes(back);
  // Positional, so the -- is what keeps the program's own options from being parsed as options of
  // qz.
  lease->add_option("PROGRAM", o.program, "with --hold: the program and its arguments, after --");
  lease->callback([holding, back] {
    // These combinations depend on several options at once, so they are checked here, once parsing
    // has filled them in and before the key is read.
    if (holding->count() > 0 && o.program.empty()) UsageError("--hold: give -- PROGRAM ARGS...");
    if (holding->count() == 0 && !o.program.empty()) UsageError("a program goes with --hold only");
    // The lease's id is read from that file, which is removed afterwards, so standard output
    // cannot take its place.
    if (back->count() > 0 && o.out == "-") UsageError("--return: give the lease's file with -o");
    // Borrowing has no mode of its own: it stays kLease, told apart by borrowHours.
    o.mode = holding->count() > 0 ? ActivateMode::kHold
             : back->count() > 0  ? ActivateMode::kReturn
                                  : ActivateMode::kLease;
    RunWith(o, licence, licenceFile, interfaceName);
  });
}

}  // namespace qzcli
