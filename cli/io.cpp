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
  }
  struct stat st {};
  if (fstat(fileno(f_), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (owned_) (void)std::fclose(f_);
      Fail(name_, "is a directory");
    }
    if (S_ISREG(st.st_mode)) size_ = st.st_size;
  }
  if (owned_) posix_fadvise(fileno(f_), 0, 0, POSIX_FADV_SEQUENTIAL);
}

Input::~Input() {
  if (owned_) (void)std::fclose(f_);
}

std::size_t Input::Read(unsigned char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const std::size_t r = std::fread(buf + got, 1, n - got, f_);
    got += r;
    if (r == 0) {
      if (std::ferror(f_)) Fail(name_ == "-" ? "standard input" : name_);
      break;
    }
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
    sigset_t s;
    sigemptyset(&s);
    const int handled[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2};
    for (int sig : handled) sigaddset(&s, sig);
    struct sigaction sa {};
    sa.sa_handler = RemoveTempsAndDie;
    sa.sa_mask = s;
    for (int sig : handled) {
      struct sigaction old {};
      if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
        sigaction(sig, &sa, nullptr);
      }
    }
    return s;
  }();
  return set;
}

int TakeSlot(const std::string& temp) {
  Handled();
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i] == 0 && temp.size() < PATH_MAX) {
      std::memcpy(g_temps[i], temp.c_str(), temp.size() + 1);
      std::atomic_signal_fence(std::memory_order_seq_cst);  // the whole name before the mark
      g_used[i] = 1;
      return i;
    }
  }
  return -1;
}

void FreeSlot(int& slot) {
  if (slot >= 0) g_used[slot] = 0;
  slot = -1;
}

std::string Identity(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

Output::Output(const std::string& path, Holds holds, bool replace)
    : path_(path), replace_(replace) {
  struct stat st {
  }, dir{};
  if (path_ == "-") {
    f_ = stdout;
    identity_ = fstat(1, &st) == 0 ? Identity(st) : "-";
    return;
  }
  replaced_ = lstat(path_.c_str(), &st) == 0;
  if (!replaced_ && errno != ENOENT) Fail(path_);
  if (replaced_ && !S_ISREG(st.st_mode) && holds == Holds::kKey) {
    Fail(path_, "not a regular file: a private key goes only into one");
  }
  if (replaced_ && !replace_) Fail(path_, "exists: a key file is replaced only with --force");
  const bool secret = holds != Holds::kData;
  if (replaced_ && !S_ISREG(st.st_mode)) {
    // A link, a pipe, a device: the kernel opens it, and its protections apply.
    const int fd =
        open(path_.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC, secret ? 0600 : 0666);
    const auto refuse = [&](const std::string& why) {
      const int saved = errno;
      if (fd >= 0) close(fd);
      errno = saved;
      Fail(path_, why);
    };
    if (fd < 0 || fstat(fd, &st) != 0) refuse("");
    identity_ = Identity(st);
    for (std::FILE* stream : {stdout, stderr}) {
      if (fstat(fileno(stream), &dir) == 0 && Identity(dir) == identity_) {
        close(fd);
        f_ = stream;  // written through it, at its offset (>> appends)
        return;
      }
    }
    if (S_ISREG(st.st_mode) && secret && st.st_uid != geteuid()) {
      refuse("another user's file: decrypted data goes only into one's own");
    }
    if (S_ISREG(st.st_mode) && ((secret && fchmod(fd, 0600) != 0) || ftruncate(fd, 0) != 0)) {
      refuse("");
    }
    if ((f_ = fdopen(fd, "wb")) == nullptr) refuse("");
    return;
  }
  // Nothing, or a regular file: a new file beside it, renamed over it at the end.
  atomic_ = true;
  const std::size_t slash = path_.rfind('/');
  dir_ = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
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
    identity_ = Identity(st);
  } else {
    identity_ = Identity(dir) + "/" + path_.substr(dir_.size());
  }
  mode_t mode = umask(0);
  umask(mode);
  mode = secret ? 0600 : ours ? st.st_mode & 07777 : 0666 & ~mode;
  Handled();  // before any file of ours has a name
  // Without a name until Publish, where the file system allows it.
  int fd = open(dirName.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    temp_ = dir_ + ".qz-XXXXXX";  // short, whatever the length of the name
    fd = mkostemp(temp_.data(), O_CLOEXEC);
    if (fd < 0) {
      temp_.clear();
      Fail(path_, "cannot create a file in " + dirName + ": " + std::strerror(errno));
    }
    slot_ = TakeSlot(temp_);
  }
  if (fchmod(fd, mode) != 0 ||
      (ours && !secret && geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) ||
      (f_ = fdopen(fd, "wb")) == nullptr) {
    const int saved = errno;
    close(fd);
    if (!temp_.empty()) unlink(temp_.c_str());  // no destructor runs for it
    FreeSlot(slot_);
    errno = saved;
    Fail(path_);
  }
}

Output::~Output() {
  if (f_ != nullptr && f_ != stdout && f_ != stderr) (void)std::fclose(f_);
  if (!temp_.empty() && !published_) unlink(temp_.c_str());
  FreeSlot(slot_);
}

void Output::Write(const void* data, std::size_t n) {
  if (n != 0 && std::fwrite(data, 1, n, f_) != n) Fail(path_);
}

void Output::Flush() {
  if (f_ == stdout) return FinishStdout();
  if (std::fflush(f_) != 0 || (atomic_ && fsync(fileno(f_)) != 0)) Fail(path_);
}

void Output::Publish() {
  if (!atomic_) return;
  const std::string self = "/proc/self/fd/" + std::to_string(fileno(f_));
  for (int tries = 0; temp_.empty(); ++tries) {  // a name for the O_TMPFILE file
    const std::string name = dir_ + ".qz-" + std::to_string(std::random_device{}());
    slot_ = TakeSlot(name);
    if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp_ = name;
    } else {
      FreeSlot(slot_);
      if (errno != EEXIST || tries == 99) Fail(path_);
    }
  }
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

void ReadKeyRecord(const std::string& path, RSA_KEY* key) {
  Input in(path);
  Secret text;
  ReadAll(in, text, 4096);
  std::size_t n = text.size();
  while (n > 0 && (text.data()[n - 1] == '\n' || text.data()[n - 1] == '\r' ||
                   text.data()[n - 1] == ' ' || text.data()[n - 1] == '\t')) {
    --n;
  }
  if (n == 0) Fail(in.name(), "empty key record");
  if (n > 2046) Fail(in.name(), "not a key record: longer than 2046 characters");
  for (std::size_t i = 0; i < n; ++i) {
    if (text.data()[i] == 0 || std::strchr("0123456789abcdefABCDEF", text.data()[i]) == nullptr) {
      Fail(in.name(),
           "not a key record: a character other than a hex digit at offset " + std::to_string(i));
    }
  }
  if (n % 2 != 0) Fail(in.name(), "not a key record: an odd number of hex digits");
  std::memcpy(key->text, text.data(), n);
  key->text[n] = '\0';
  key->length = static_cast<int>(n);
}

std::vector<unsigned char> ReadMachineRecord(const std::string& path) {
  Input in(path);
  std::vector<unsigned char> record(133);
  const std::size_t n = in.Read(record.data(), record.size());
  if (n != 132) {
    const long long size = in.KnownSize() >= 0 ? in.KnownSize() : static_cast<long long>(n);
    Fail(in.name(), "not a machine record: " + std::to_string(size) +
                        (n > 132 && in.KnownSize() < 0 ? "+" : "") + " bytes, 132 expected");
  }
  record.resize(132);
  return record;
}

void FinishStdout() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) Fail("standard output");
}

void PrintStdout(const std::string& text) {
  if (std::fputs(text.c_str(), stdout) == EOF) Fail("standard output");
  FinishStdout();
}

}  // namespace qzcli
