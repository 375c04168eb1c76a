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

#include "common/wipe.h"

namespace qzcli {

void Fail(const std::string& what, const std::string& why) {
  throw Failure(what + ": " + (why.empty() ? std::strerror(errno) : why));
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

Input::Input(const std::string& path) : name_(path) {
  if (name_ == "-") {
    f_ = stdin;
  } else {
    f_ = std::fopen(path.c_str(), "rb");
    if (f_ == nullptr) Fail(path);
    owned_ = true;
    // Every read is of a whole chunk: no copy through stdio's buffer, and no
    // file's bytes (a key's among them) left in one.
    (void)std::setvbuf(f_, nullptr, _IONBF, 0);
  }
  struct stat st {};
  if (fstat(fileno(f_), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (owned_) (void)std::fclose(f_);
      Fail(name_, "is a directory");
    }
    if (S_ISREG(st.st_mode)) size_ = st.st_size;
  }
  // A longer read-ahead, for files longer than the kernel's first one.
  if (owned_ && (size_ < 0 || size_ > 128 * 1024)) {
    posix_fadvise(fileno(f_), 0, 0, POSIX_FADV_SEQUENTIAL);
  }
}

Input::~Input() {
  if (owned_) (void)std::fclose(f_);
}

std::size_t Input::Read(unsigned char* buf, std::size_t n) {
  // fread stops short only at the end or on an error: asking again would only
  // ask the system for the end once more.
  const std::size_t got = std::fread(buf, 1, n, f_);
  if (got < n && std::ferror(f_)) Fail(name_ == "-" ? "standard input" : name_);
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

[[noreturn]] void CloseAndFail(int fd, const std::string& what, const std::string& why) {
  const int saved = errno;
  close(fd);
  errno = saved;
  Fail(what, why);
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

Output::Output(const std::string& path, Holds holds, bool replace)
    : path_(path), replace_(replace) {
  struct stat st {};
  struct stat dir {};
  if (path_ == "-") {
    f_ = stdout;
    identity_ = fstat(1, &st) == 0 ? Identity(st) : "-";
    return;
  }
  replaced_ = lstat(path_.c_str(), &st) == 0;
  if (!replaced_ && errno != ENOENT) Fail(path_);
  const bool secret = holds != Holds::kData, regular = !replaced_ || S_ISREG(st.st_mode);
  if (!regular && holds == Holds::kKey) {
    Fail(path_, "not a regular file: a private key goes only into one");
  }
  if (replaced_ && !replace_) Fail(path_, "exists: a key file is replaced only with --force");
  if (!regular) {
    // A link, a pipe, a device: the kernel opens it, and its protections apply.
    const int fd =
        open(path_.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, secret ? 0600 : 0666);
    if (fd < 0 || fstat(fd, &st) != 0) CloseAndFail(fd, path_, "");
    identity_ = Identity(st);
    for (std::FILE* stream : {stdout, stderr}) {
      if (fstat(fileno(stream), &dir) == 0 && Identity(dir) == identity_) {
        close(fd);
        f_ = stream;  // written through it, at its offset (>> appends)
        return;
      }
    }
    if (S_ISREG(st.st_mode) && secret && st.st_uid != geteuid()) {
      CloseAndFail(fd, path_, "another user's file: decrypted data goes only into one's own");
    }
    if ((S_ISREG(st.st_mode) && ((secret && fchmod(fd, 0600) != 0) || ftruncate(fd, 0) != 0)) ||
        (f_ = fdopen(fd, "wb")) == nullptr) {
      CloseAndFail(fd, path_, "");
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
  if (fchmod(fd, mode) != 0 ||
      (ours && !secret && geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) ||
      (f_ = fdopen(fd, "wb")) == nullptr) {
    if (!temp_.empty()) unlink(temp_.c_str());  // no destructor runs for it
    FreeSlot(slot_);
    CloseAndFail(fd, path_, "");
  }
}

Output::~Output() {
  if (f_ != nullptr && f_ != stdout && f_ != stderr) (void)std::fclose(f_);
  if (!temp_.empty() && !published_) unlink(temp_.c_str());
  FreeSlot(slot_);
}

void Output::Write(const void* data, std::size_t n) {
  if (n != 0 && std::fwrite(data, 1, n, f_) != n) Fail(f_ == stdout ? "standard output" : path_);
}

void Output::Flush() {
  if (f_ == stdout) return FinishStdout();
  if (std::fflush(f_) != 0 || (atomic_ && fsync(fileno(f_)) != 0)) Fail(path_);
}

void Output::Publish() {
  if (!atomic_) return;
  if (temp_.empty() && NameTemp(fileno(f_)) < 0) Fail(path_);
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

void FinishStdout() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) Fail("standard output");
}

void PrintStdout(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) == EOF) Fail("standard output");
  FinishStdout();
}

}  // namespace qzcli
