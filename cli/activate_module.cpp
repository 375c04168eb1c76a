// The work of qz activate, qz deactivate and qz lease inside qz-activate.so:
// each is one exchange with the server through qz-client (TLS verified, the
// host name included; proxies from --proxy or https_proxy/no_proxy; bounded
// in time and in the size of the reply), and qz lease --hold a lease kept by
// qz-client's heartbeats while a program runs. Nothing is written until the
// reply's token is a licence for the identifier sent, and nothing the server
// says reaches the terminal unescaped (qz-client escapes its words).
#include <fcntl.h>
#include <qz/client.h>
#include <qz/digest.h>
#include <qz/machine.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/activate_module.h"
#include "cli/io.h"
#include "common/dates.h"
#include "common/text.h"

namespace qzcli {
namespace {

constexpr std::size_t kMaxToken = 64 * 1024;
constexpr int kRefused = 1, kUsage = 2, kUnreachable = 3, kLater = 4;

// Where a message goes: standard error when the token takes standard output.
void Say(const ActivateOptions& o, const std::string& text) {
  std::FILE* to = o.mode == ActivateMode::kDeactivate || o.out != "-" ? stdout : stderr;
  (void)std::fputs(text.c_str(), to);
  (void)std::fflush(to);
}

int Complain(const std::string& text, int status) {
  (void)std::fflush(stdout);
  (void)std::fprintf(stderr, "qz: %s\n", text.c_str());
  return status;
}

// "; try again in N s" from Retry-After, else ""; a wait of an hour or more
// is shown as the date it ends.
std::string WhenAgain(int retryAfter) {
  if (retryAfter < 0) return "";
  if (retryAfter < 3600) return "; try again in " + std::to_string(retryAfter) + " s";
  return "; try again after " +
         FormatDate(static_cast<std::int64_t>(std::time(nullptr)) + retryAfter);
}

// The exit status of a failed exchange, having said why.
int Failed(const std::string& command, const qz::client::Result& r) {
  switch (r.status) {
    case -1:  // nothing sent: the request is wrong here
      return Complain(command + ": " + r.words,
                      r.words.rfind("--cacert", 0) == 0 ? kRefused : kUsage);
    case 0:
      return Complain(command + ": " + r.words, kUnreachable);
    case 502:  // the reply was not what was asked
      return Complain(command + ": " + r.words, kRefused);
    default:
      break;
  }
  // No lease free is worth waiting for; no seat left is a refusal until a
  // seat is freed by hand.
  const bool later = r.status == 429 || r.status == 503 || (r.status == 409 && command == "lease");
  return Complain(command + ": " + r.words + " (HTTP " + std::to_string(r.status) + ")" +
                      (later ? WhenAgain(r.retryAfter) : ""),
                  later ? kLater : kRefused);
}

// The token a file holds (a trailing newline allowed), as -o wrote it; "" when none.
std::string TokenIn(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(kMaxToken + 1, '\0');
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// The facts of the token a file holds for id; false when it holds none.
bool TokenFileFor(const std::string& path, const std::string& id, qz::client::TokenFacts* f) {
  return qz::client::PeekToken(TokenIn(path), f) && f->subject == id;
}

void WriteToken(const std::string& path, const std::string& token) {
  Output out(path);
  out.Write(token.data(), token.size());
  out.Write("\n", 1);
  out.Commit();
}

// The folder for this user's lease locks: $XDG_RUNTIME_DIR, else one of its
// own in /tmp that only it may use.
std::string RuntimeFolder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (xdg != nullptr && xdg[0] == '/' && ::stat(xdg, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == geteuid()) {
    return xdg;
  }
  std::string own = "/tmp/qz-" + std::to_string(geteuid());
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) Fail(own);
  if (::lstat(own.c_str(), &st) != 0) Fail(own);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    Fail(own, "not a folder of this user's alone: set XDG_RUNTIME_DIR");
  }
  return own;
}

int OpenLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) Fail(path);
  return fd;
}

void Lock(int fd, int how, const std::string& path) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) Fail(path);
  }
}

pid_t child = 0;
void Forward(int sig) {
  if (child > 0) (void)::kill(child, sig);
}

// Runs the program to its end, calling tick about once a second meanwhile; its
// exit status (128 + N for a signal N).
int RunProgram(const std::vector<std::string>& program, const std::function<void()>& tick) {
  std::vector<char*> argv(program.size() + 1, nullptr);  // execvp's, ended by a null
  std::transform(program.begin(), program.end(), argv.begin(),
                 [](const std::string& a) { return const_cast<char*>(a.c_str()); });
  struct sigaction ignore {
  }, forward{}, oldInt{}, oldQuit{}, oldTerm{}, oldHup{};
  ignore.sa_handler = SIG_IGN;
  forward.sa_handler = Forward;
  (void)sigemptyset(&ignore.sa_mask);
  (void)sigemptyset(&forward.sa_mask);
  // The terminal's ^C and ^\ reach the program; this process outlives it to
  // return the lease. A TERM or HUP sent to this process goes on to it.
  (void)sigaction(SIGINT, &ignore, &oldInt);
  (void)sigaction(SIGQUIT, &ignore, &oldQuit);
  (void)sigaction(SIGTERM, &forward, &oldTerm);
  (void)sigaction(SIGHUP, &forward, &oldHup);
  // SIGCHLD stays pending until the wait below takes it, so that the wait
  // ends with the program and, between, each second for tick.
  sigset_t chld, oldMask;
  (void)sigemptyset(&chld);
  (void)sigaddset(&chld, SIGCHLD);
  (void)sigprocmask(SIG_BLOCK, &chld, &oldMask);
  (void)std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    (void)sigaction(SIGINT, &oldInt, nullptr);
    (void)sigaction(SIGQUIT, &oldQuit, nullptr);
    (void)sigaction(SIGTERM, &oldTerm, nullptr);
    (void)sigaction(SIGHUP, &oldHup, nullptr);
    ::execvp(argv[0], argv.data());
    const int e = errno;
    (void)std::fprintf(stderr, "qz: lease: %s: %s\n", program[0].c_str(), std::strerror(e));
    ::_exit(e == ENOENT ? 127 : 126);
  }
  if (pid < 0) {
    (void)sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    Fail("lease: fork");
  }
  child = pid;
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) Fail("lease: waitpid");
    tick();
    const timespec second{1, 0};
    (void)sigtimedwait(&chld, nullptr, &second);
  }
  child = 0;
  (void)sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  (void)sigaction(SIGINT, &oldInt, nullptr);
  (void)sigaction(SIGQUIT, &oldQuit, nullptr);
  (void)sigaction(SIGTERM, &oldTerm, nullptr);
  (void)sigaction(SIGHUP, &oldHup, nullptr);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// qz lease --hold: the machine's lease, shared by every holder on it (the
// server gives one machine one lease), returned by the last holder to end.
// Each holder keeps a shared lock on the holders file while its program runs;
// taking or leaving goes under the exclusive gate lock, so that the last one
// finds no other holder and none can join meanwhile.
int Hold(const ActivateOptions& o, const qz::client::Options& co, const std::string& id) {
  const std::string base =
      RuntimeFolder() + "/qz-lease-" +
      DoMD5(
          reinterpret_cast<const unsigned char*>((o.server + "\n" + o.licence + "\n" + id).data()),
          o.server.size() + o.licence.size() + id.size() + 2);
  const std::string gatePath = base + ".lock", holdersPath = base + ".holders";
  const int gate = OpenLock(gatePath);
  Lock(gate, LOCK_EX, gatePath);
  int holders = -1;
  int status = 0;
  {
    std::unique_ptr<qz::client::Lease> lease;
    try {
      lease = std::make_unique<qz::client::Lease>(o.server, o.licence, co);
    } catch (const qz::client::Error& e) {
      ::close(gate);
      qz::client::Result r;
      r.status = e.Status();
      r.words = e.what();
      r.retryAfter = e.RetryAfter();
      return Failed("lease", r);
    }
    holders = OpenLock(holdersPath);
    Lock(holders, LOCK_SH, holdersPath);
    Lock(gate, LOCK_UN, gatePath);
    // The file follows the heartbeats: each new token replaces the last.
    std::string written = lease->Token();
    if (o.out != "-") WriteToken(o.out, written);
    lease->OnLost([](const std::string& why) {
      (void)std::fprintf(stderr, "qz: warning: lease: lost: %s\n", why.c_str());
    });
    bool said = false;
    status = RunProgram(o.program, [&] {
      const std::string now = lease->Token();
      if (o.out == "-" || now == written) return;
      try {
        WriteToken(o.out, now);
        written = now;
      } catch (const Failure& e) {
        if (!said) (void)std::fprintf(stderr, "qz: warning: lease: %s\n", e.what());
        said = true;
      }
    });
    Lock(gate, LOCK_EX, gatePath);
    ::close(holders);
    holders = OpenLock(holdersPath);
    if (::flock(holders, LOCK_EX | LOCK_NB) != 0) lease->Keep();  // others hold it still
  }  // the last holder's lease is returned here
  ::close(holders);
  ::close(gate);
  return status;
}

int Run(const ActivateOptions& o) {
  qz::client::Options co;
  co.caFile = o.cacert;
  co.proxy = o.proxy;
  co.app = o.app;
  co.machineId = o.machineId;
  co.plainHttp = o.plainHttp;
  co.timeoutSeconds = o.timeout;
  co.borrowHours = o.borrowHours;
  const std::string id = o.app.empty() ? o.machineId : qz::AppSpecificId(o.machineId, o.app);
  const auto now = static_cast<long long>(std::time(nullptr));
  qz::client::TokenFacts facts;

  switch (o.mode) {
    case ActivateMode::kActivate: {
      const qz::client::Result r = qz::client::Activate(o.server, o.licence, co);
      if (r.status != 200 && r.status != 201) return Failed("activate", r);
      WriteToken(o.out, r.token);
      // 200 renews the seat this machine holds ("1 of 2 seats in use"); 201
      // takes a new one ("seat 1 of 2").
      std::string words = r.words;
      const bool renewed = r.status == 200;
      if (renewed && words.rfind("seat ", 0) == 0) {
        const std::size_t comma = words.find(',');
        words = words.substr(5, comma == std::string::npos ? comma : comma - 5) + " seats in use" +
                (comma == std::string::npos ? "" : words.substr(comma));
      }
      Say(o, (renewed ? "renewed" : "activated") + (words.empty() ? "" : ": " + words) + "\n");
      return 0;
    }
    case ActivateMode::kDeactivate: {
      const qz::client::Result r = qz::client::Deactivate(o.server, o.licence, co);
      if (r.status != 204 && r.status != 200) return Failed("deactivate", r);
      Say(o, "deactivated: " + id + " holds no seat now\n");
      if (o.out != "-" && access(o.out.c_str(), F_OK) == 0) {
        if (!TokenFileFor(o.out, id, &facts)) {
          return Complain("deactivate: " + qz::Printable(o.out) +
                              ": not a token for this machine: left in place",
                          kRefused);
        }
        if (unlink(o.out.c_str()) != 0) Fail(o.out);
        Say(o, "removed " + qz::Printable(o.out) + "\n");
      }
      return 0;
    }
    case ActivateMode::kLease: {
      // The file's live lease for this machine is renewed; else (or when it
      // lapsed meanwhile) one is checked out.
      qz::client::Result r;
      bool renewing = o.borrowHours == 0 && o.out != "-" && TokenFileFor(o.out, id, &facts) &&
                      facts.expires > now && !facts.id.empty();
      if (renewing) {
        r = qz::client::LeaseRenew(o.server, o.licence, facts.id, co);
        if (r.status == 404) renewing = false;
      }
      if (!renewing) r = qz::client::LeaseCheckOut(o.server, o.licence, co);
      if (r.status != 200 && r.status != 201) return Failed("lease", r);
      WriteToken(o.out, r.token);
      Say(o, std::string(renewing            ? "renewed"
                         : o.borrowHours > 0 ? "borrowed"
                                             : "leased") +
                 (r.words.empty() ? "" : ": " + r.words) + "\n");
      return 0;
    }
    case ActivateMode::kReturn: {
      if (!TokenFileFor(o.out, id, &facts) || facts.id.empty()) {
        return Complain("lease: " + qz::Printable(o.out) + ": not a lease's token for this machine",
                        kRefused);
      }
      const qz::client::Result r = qz::client::LeaseReturn(o.server, o.licence, facts.id, co);
      const bool gone = r.status == 404 && r.words.rfind("no such lease", 0) == 0;
      if (r.status != 204 && !gone) return Failed("lease", r);
      if (unlink(o.out.c_str()) != 0) Fail(o.out);
      Say(o, gone ? "the lease had ended already; removed " + qz::Printable(o.out) + "\n"
                  : "returned; removed " + qz::Printable(o.out) + "\n");
      return 0;
    }
    case ActivateMode::kHold:
      return Hold(o, co, id);
  }
  return kUsage;
}

}  // namespace
}  // namespace qzcli

extern "C" __attribute__((visibility("default"))) const char* qz_activate_module_stamp() {
  static const std::string stamp = qzcli::ActivateModuleStamp();
  return stamp.c_str();
}

extern "C" __attribute__((visibility("default"))) int qz_activate_run(
    const qzcli::ActivateOptions* o) {
  // SIGPIPE ignored while the connection is open: a peer that goes away is a
  // failed send, never the end of the program.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  (void)sigemptyset(&ignore.sa_mask);
  (void)sigaction(SIGPIPE, &ignore, &old);
  const int status = qzcli::Run(*o);
  (void)sigaction(SIGPIPE, &old, nullptr);
  return status;
}
