#include "cli/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>

#include <cerrno>
#include <cstring>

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
      if (std::ferror(f_)) Fail(name_);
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

int TakeSlot(const std::string& temp) {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_handler = RemoveTempsAndDie;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, sig);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    return true;
  }();
  (void)installed;
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i] == 0 && temp.size() < PATH_MAX) {
      std::memcpy(g_temps[i], temp.c_str(), temp.size() + 1);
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

// "dir/" of a path, or "" for a name in the current directory.
std::string DirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

void SyncDir(const std::string& dir) {
  const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)fsync(fd);
    close(fd);
  }
}

}  // namespace

Output::Output(const std::string& path, Holds holds) : path_(path) {
  if (path_ == "-") {
    f_ = stdout;
    identity_ = "-";
    return;
  }
  // A device or a pipe, perhaps behind links (/dev/stdout, /proc/self/fd/N):
  // written directly, never replaced.
  struct stat st {};
  if (stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) Fail(path_, "is a directory");
    if (holds == Holds::kKey) Fail(path_, "not a regular file: a private key goes only into one");
    const int fd = open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    struct stat opened {};
    if (fd < 0) Fail(path_);
    if (fstat(fd, &opened) != 0 || S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode)) {
      close(fd);
      Fail(path_, "changed while it was opened");
    }
    f_ = fdopen(fd, "wb");
    if (f_ == nullptr) {
      close(fd);
      Fail(path_);
    }
    direct_ = existed_ = true;
    identity_ = std::to_string(opened.st_dev) + ":" + std::to_string(opened.st_ino);
    return;
  }
  // A regular file, or none yet: symbolic links are followed to where they
  // lead, and the link stays.
  target_ = path_;
  for (int hops = 0;; ++hops) {
    if (lstat(target_.c_str(), &st) != 0) {
      if (errno != ENOENT) Fail(path_);
      break;
    }
    existed_ = true;
    if (!S_ISLNK(st.st_mode)) break;
    if (hops == 40) Fail(path_, "too many levels of symbolic links");
    char link[PATH_MAX];
    const ssize_t n = readlink(target_.c_str(), link, sizeof link - 1);
    if (n <= 0) Fail(path_);
    existed_ = false;
    target_ = link[0] == '/' ? std::string(link, static_cast<std::size_t>(n))
                             : DirOf(target_) + std::string(link, static_cast<std::size_t>(n));
  }
  if (existed_ && !S_ISREG(st.st_mode)) Fail(path_, "changed while it was opened");

  const std::string dir = DirOf(target_);
  if (existed_) {
    identity_ = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  } else {
    char real[PATH_MAX];
    if (realpath(dir.empty() ? "." : dir.c_str(), real) == nullptr) Fail(path_);
    identity_ = std::string(real) + "/" + target_.substr(dir.size());
  }
  // A short name beside the target, whatever the target's length.
  std::string temp = dir + ".qz-XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) Fail(path_);
  slot_ = TakeSlot(temp);
  const auto give_up = [&] {
    close(fd);
    unlink(temp.c_str());
    FreeSlot(slot_);
    Fail(path_);
  };
  if (existed_) {
    if (fchmod(fd, st.st_mode & 07777) != 0) give_up();
    if (geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) give_up();
  } else if (holds == Holds::kData) {
    const mode_t mask = umask(0);
    umask(mask);
    if (fchmod(fd, 0666 & ~mask) != 0) give_up();
  }
  f_ = fdopen(fd, "wb");
  if (f_ == nullptr) give_up();
  temp_ = temp;
}

Output::~Output() {
  if (f_ != nullptr && f_ != stdout) (void)std::fclose(f_);
  if (!temp_.empty() && !published_) unlink(temp_.c_str());
  FreeSlot(slot_);
}

void Output::Write(const void* data, std::size_t n) {
  if (n != 0 && std::fwrite(data, 1, n, f_) != n) Fail(path_);
}

void Output::Prepare() {
  if (f_ == stdout) {
    FinishStdout();
    return;
  }
  if (f_ == nullptr) return;
  std::FILE* f = f_;
  f_ = nullptr;
  const bool flushed = std::fflush(f) == 0 && (direct_ || fsync(fileno(f)) == 0);
  const int saved = errno;
  if (std::fclose(f) != 0 || !flushed) {
    if (!flushed) errno = saved;
    Fail(path_);
  }
}

void Output::Publish() {
  if (temp_.empty() || published_) return;
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) Fail(path_);
  published_ = true;
  FreeSlot(slot_);
  SyncDir(DirOf(target_));
}

void Output::Retract() {
  if (published_ && !existed_) unlink(target_.c_str());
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
