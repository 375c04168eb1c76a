#include "cli/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <linux/magic.h>
#include <sys/statfs.h>

#include "common/wipe.h"

namespace qzcli {

void Fail(const std::string& what, const std::string& why) {
  // One form of the message, whichever call found it.
  const std::string reason = !why.empty()      ? why
                             : errno == EISDIR ? "is a directory"
                                               : std::strerror(errno);
  throw Failure(what + ": " + reason);
}

Secret::~Secret() { qz::Wipe(bytes_.data(), bytes_.size()); }

void Secret::resize(std::size_t n) {
  if (n < bytes_.size()) qz::Wipe(bytes_.data() + n, bytes_.size() - n);
  if (n <= bytes_.capacity()) {
    bytes_.resize(n);
    return;
  }
  std::vector<unsigned char> bigger(n);
  if (!bytes_.empty()) {
    std::memcpy(bigger.data(), bytes_.data(), bytes_.size());
    qz::Wipe(bytes_.data(), bytes_.size());
  }
  bytes_.swap(bigger);
}

namespace {

// The inputs opened so far, each as device and inode.
std::vector<std::pair<dev_t, ino_t>>& Inputs() {
  static std::vector<std::pair<dev_t, ino_t>> inputs;
  return inputs;
}

bool IsInput(const struct stat& st) {
  for (const auto& [dev, ino] : Inputs()) {
    if (dev == st.st_dev && ino == st.st_ino) return true;
  }
  return false;
}

}  // namespace

bool WriteFully(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t put = write(fd, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

Input::Input(const std::string& path) : name_(path) {
  if (name_ == "-") {
    fd_ = STDIN_FILENO;
  } else {
    while ((fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fd_ < 0) Fail(path);
    owned_ = true;
  }
  struct stat st {};
  if (fstat(fd_, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (owned_) close(fd_);
      Fail(name_, "is a directory");
    }
    if (S_ISREG(st.st_mode)) size_ = st.st_size;
    Inputs().emplace_back(st.st_dev, st.st_ino);
  }
  // A longer read-ahead, for files longer than the kernel's first one.
  if (owned_ && (size_ < 0 || size_ > 128 * 1024)) {
    posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
}

Input::~Input() {
  if (owned_) close(fd_);
}

std::size_t Input::Read(unsigned char* buf, std::size_t n) {
  // Reads straight into buf (no copy, and no file's bytes, a key's among them,
  // left in a buffer of stdio's), until n bytes or the end; once the end was
  // seen it is not asked for again (a terminal would wait for another one).
  std::size_t got = 0;
  while (got < n && !ended_) {
    const ssize_t r = read(fd_, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      Fail(name_ == "-" ? "standard input" : name_);
    }
    if (r == 0) ended_ = true;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

void ReadAll(Input& in, Secret& into, std::size_t limit) {
  into.resize(limit + 1);
  const std::size_t n = in.Read(into.data(), limit + 1);
  if (n > limit) Fail(in.name(), "longer than " + std::to_string(limit) + " bytes");
  into.resize(n);
}

namespace {

// The new files not yet in place, for the signal handler to remove: fixed
// storage, since a handler may neither allocate nor lock.
constexpr int kSlots = 4;
char g_temps[kSlots][PATH_MAX];
volatile sig_atomic_t g_used[kSlots];

extern "C" void RemoveTempsAndDie(int sig) {
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i] != 0) unlink(g_temps[i]);
  }
  (void)signal(sig, SIG_DFL);
  (void)raise(sig);
}

// The signals that remove unfinished files before they end the program. The
// first call installs the handler, except where a signal was ignored at start:
// that stays ignored, as the caller (nohup, trap '') asked.
const sigset_t& Handled() {
  static const sigset_t set = [] {
    struct sigaction sa {};
    struct sigaction old {};
    sa.sa_handler = RemoveTempsAndDie;
    sigfillset(&sa.sa_mask);  // one handler at a time
    sigset_t handled;
    sigemptyset(&handled);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2}) {
      sigaddset(&handled, sig);
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
        sigaction(sig, &sa, nullptr);
    }
    return handled;
  }();
  return set;
}

void FreeSlot(int& slot) {
  if (slot >= 0) g_used[slot] = 0;
  slot = -1;
}

std::string Identity(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

// A new name beside the output, for the handled signals to remove from the
// moment it may exist: a new file (fd < 0) as mkostemp makes one, or the name
// of the unnamed file fd.
int Output::NameTemp(int fd) {
  Handled();
  for (int tries = 0;; ++tries) {
    const std::string temp = dir_ + ".qz-" + std::to_string(std::random_device{}());
    for (int i = 0; i < kSlots && slot_ < 0; ++i) {
      if (g_used[i] == 0 && temp.size() < PATH_MAX) {
        std::memcpy(g_temps[i], temp.c_str(), temp.size() + 1);
        std::atomic_signal_fence(std::memory_order_seq_cst);  // the whole name before the mark
        g_used[slot_ = i] = 1;
      }
    }
    const int made = fd < 0 ? open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)
                            : linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(),
                                     AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW);
    if (made >= 0) {
      temp_ = temp;
      return made;
    }
    FreeSlot(slot_);
    if (errno != EEXIST || tries == 99) return -1;
  }
}

namespace {

bool OnProcfs(int dir) {
  struct statfs fs {};
  return fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

void CloseDir(int dir) {
  if (dir != AT_FDCWD) {
    const int saved = errno;
    close(dir);
    errno = saved;
  }
}

bool Foreign(const struct stat& st) { return st.st_uid != geteuid(); }

// openat, again when a signal that does not end the program interrupts it (a
// pipe's open waits for its reader).
int OpenAt(int dir, const std::string& name, int flags, mode_t mode) {
  int fd;
  while ((fd = openat(dir, name.c_str(), flags, mode)) < 0 && errno == EINTR) {
  }
  return fd;
}

}  // namespace

// Opens the path for writing where it is, following links as the kernel would,
// one by one: a link of ours or root's is read and its target taken from the
// link itself (so that no other one swapped in meanwhile is followed); another
// user's link only with --force, and then through the kernel, with its
// protections. Links in /proc (/dev/stdout and /dev/fd lead there) are the
// kernel's own: it follows those.
void Output::OpenInPlace(Holds holds, Force force) {
  const bool secret = holds != Holds::kData;
  const int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;
  const mode_t mode = secret ? 0600 : 0666;
  int dir = AT_FDCWD, fd = -1;
  std::string entry = path_;
  struct stat st {};
  auto fail = [&](const std::string& why) {
    CloseDir(dir);
    Fail(path_, why);
  };
  for (int hops = 0; fd < 0; ++hops) {
    if (hops == 40) {
      errno = ELOOP;
      fail("");
    }
    const std::size_t slash = entry.rfind('/');
    if (slash != std::string::npos) {
      const std::string part = slash == 0 ? "/" : entry.substr(0, slash);
      const int next = openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) fail("");
      CloseDir(dir);
      dir = next;
      entry.erase(0, slash + 1);
      if (entry.empty()) entry = ".";
    }
    const bool exists = fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
      if (Foreign(st) && st.st_uid != 0 && force != Force::kGiven) {
        fail("a link that another user owns (uid " + std::to_string(st.st_uid) + "): not followed" +
             (force == Force::kNotGiven ? " without --force" : ""));
      }
      if ((Foreign(st) && st.st_uid != 0) || OnProcfs(dir)) {
        if ((fd = OpenAt(dir, entry, flags, mode)) < 0) fail("");
        break;
      }
      // The link itself, held while its target is read: the one just checked.
      const int link = openat(dir, entry.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      char target[PATH_MAX];
      ssize_t n = -1;
      if (link >= 0 && fstat(link, &st) == 0 && S_ISLNK(st.st_mode) &&
          (!Foreign(st) || st.st_uid == 0)) {
        n = readlinkat(link, "", target, sizeof target);
      }
      if (link >= 0) close(link);
      if (n > 0 && static_cast<std::size_t>(n) < sizeof target) entry.assign(target, n);
      continue;  // else it changed meanwhile: looked at again
    }
    if (exists && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) && secret && Foreign(st)) {
      fail("another user's pipe or socket: decrypted data goes only into one's own");
    }
    fd = OpenAt(dir, entry, flags | O_NOFOLLOW, mode);
    if (fd < 0 && errno != ELOOP) fail("");  // ELOOP: a link put there meanwhile
  }
  CloseDir(dir);
  fd_ = fd;
  owned_ = true;
}

Output::Output(const std::string& path, Holds holds, bool replace, Force force)
    : path_(path), replace_(replace) {
  try {
    Open(holds, force);
  } catch (...) {
    if (owned_) close(fd_);
    if (!temp_.empty()) unlink(temp_.c_str());
    FreeSlot(slot_);
    throw;
  }
}

void Output::Open(Holds holds, Force force) {
  struct stat st {};
  struct stat dir {};
  if (path_ == "-") {
    fd_ = STDOUT_FILENO;
    identity_ = fstat(fd_, &st) == 0 ? Identity(st) : "-";
    if (identity_ != "-" && S_ISREG(st.st_mode) && IsInput(st)) {
      throw Refusal("standard output is the input data");
    }
    return;
  }
  replaced_ = lstat(path_.c_str(), &st) == 0;
  if (!replaced_ && errno != ENOENT) Fail(path_);
  const bool secret = holds != Holds::kData, regular = !replaced_ || S_ISREG(st.st_mode);
  if (replaced_ && S_ISDIR(st.st_mode)) Fail(path_, "is a directory");
  if (!regular && holds == Holds::kKey) {
    Fail(path_, "not a regular file: a private key goes only into one");
  }
  if (replaced_ && !replace_) Fail(path_, "exists: a key file is replaced only with --force");
  if (!regular) {
    // A link, a pipe, a device, a directory.
    OpenInPlace(holds, force);
    if (fstat(fd_, &st) != 0) Fail(path_);
    identity_ = Identity(st);
    if (S_ISREG(st.st_mode) && IsInput(st)) {
      // Nothing is truncated: the input is read after this.
      throw Refusal("-o " + path_ + " is the input data");
    }
    for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
      if (fstat(stream, &dir) == 0 && Identity(dir) == identity_) {
        close(fd_);
        owned_ = false;
        fd_ = stream;  // written through it, at its offset (>> appends)
        return;
      }
    }
    if (secret && Foreign(st) && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
      Fail(path_, "another user's pipe or socket: decrypted data goes only into one's own");
    }
    if (S_ISREG(st.st_mode) && secret && Foreign(st)) {
      Fail(path_, "another user's file: decrypted data goes only into one's own");
    }
    if (S_ISREG(st.st_mode) && ((secret && fchmod(fd_, 0600) != 0) || ftruncate(fd_, 0) != 0)) {
      Fail(path_);
    }
    return;
  }
  // Nothing, or a regular file: a new file beside it, renamed over it at the end.
  atomic_ = true;
  dir_ = path_.substr(0, path_.rfind('/') + 1);  // "" for the current directory
  const std::string dirName = dir_.empty() ? "." : dir_;
  if (stat(dirName.c_str(), &dir) != 0) Fail(path_);
  const bool ours = replaced_ && st.st_uid == geteuid();
  if (replaced_) {
    // The rename would get round the permission and the kernel's
    // protected_regular check that opening the file meets.
    if (faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) != 0) Fail(path_);
    if ((dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0 && !ours &&
        st.st_uid != dir.st_uid) {
      Fail(path_, "another user's file in a shared sticky directory: not replaced");
    }
  }
  identity_ = replaced_ ? Identity(st) : Identity(dir) + "/" + path_.substr(dir_.size());
  mode_t mode = umask(0);
  umask(mode);
  mode = secret ? 0600 : ours ? st.st_mode & 07777 : 0666 & ~mode;
  // Unnamed until Publish where the file system allows it: nothing is left then
  // even by SIGKILL.
  int fd = open(dirName.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 && (fd = NameTemp(-1)) < 0) {
    Fail(path_, "cannot create a file in " + dirName + ": " + std::strerror(errno));
  }
  fd_ = fd;
  owned_ = true;
  if (fchmod(fd, mode) != 0 ||
      (ours && !secret && geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0)) {
    Fail(path_);
  }
}

Output::~Output() {
  if (owned_) close(fd_);
  if (!temp_.empty() && !published_) unlink(temp_.c_str());
  FreeSlot(slot_);
}

void Output::Write(const void* data, std::size_t n) {
  const bool toStdout = !owned_ && fd_ == STDOUT_FILENO;
  if (toStdout) FinishStdout();  // what stdio holds goes first
  if (n != 0 && !WriteFully(fd_, data, n)) Fail(toStdout ? "standard output" : path_);
}

void Output::Flush() {
  if (!owned_ && fd_ == STDOUT_FILENO) return FinishStdout();
  if (atomic_ && fsync(fd_) != 0) Fail(path_);
}

void Output::Publish() {
  if (!atomic_) return;
  if (temp_.empty() && NameTemp(fd_) < 0) Fail(path_);
  int r = replace_ ? std::rename(temp_.c_str(), path_.c_str())
                   : renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
  if (r != 0 && !replace_ && (errno == EINVAL || errno == ENOSYS)) {
    r = link(temp_.c_str(), path_.c_str());  // where the file system lacks RENAME_NOREPLACE
    if (r == 0) unlink(temp_.c_str());
  }
  if (r != 0)
    Fail(path_,
         errno == EEXIST ? "appeared meanwhile: a key file is replaced only with --force" : "");
  published_ = true;
  FreeSlot(slot_);
  const int dir = open(dir_.empty() ? "." : dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
}

void Output::Commit() { CommitAll({this}); }

void CommitAll(const std::vector<Output*>& outputs) {
  for (Output* out : outputs) out->Flush();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &Handled(), &old);
  try {
    for (Output* out : outputs) out->Publish();
  } catch (const Failure&) {
    for (Output* out : outputs) {
      if (out->published_ && !out->replaced_) unlink(out->path_.c_str());
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void RequireDistinct(const Output& a, const Output& b) {
  if (a.identity() == b.identity()) {
    throw Failure(a.name() + ", " + b.name() + ": the same file for two outputs");
  }
}

void WarnIfOthersRead(const std::string& path) {
  struct stat st {};
  if (path == "-" || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_mode & 077) == 0) {
    return;
  }
  char mode[8];
  (void)std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  const std::string line = "qz: warning: " + path +
                           ": a private key readable by group or others (mode " + mode +
                           "): chmod 600 " + path + "\n";
  (void)std::fflush(stdout);
  (void)WriteFully(STDERR_FILENO, line.data(), line.size());
}

void FinishStdout() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) Fail("standard output");
}

void PrintStdout(const std::string& text) {
  FinishStdout();
  if (!WriteFully(STDOUT_FILENO, text.data(), text.size())) Fail("standard output");
}

}  // namespace qzcli
