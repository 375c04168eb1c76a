#include "cli/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/wipe.h"

namespace qzcli {

void Fail(const std::string& what, const std::string& why) {
  throw Failure(what + ": " + (why.empty() ? std::strerror(errno) : why));
}

Secret::~Secret() { qz::Wipe(bytes_.data(), bytes_.size()); }

void Secret::resize(std::size_t n) {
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

Input::Input(const std::string& path) : name_(path.empty() || path == "-" ? "-" : path) {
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

Output::Output(const std::string& path, bool privateFile)
    : path_(path.empty() || path == "-" ? "-" : path) {
  if (path_ == "-") {
    f_ = stdout;
    return;
  }
  struct stat st {};
  if (stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) Fail(path_, "is a directory");
    f_ = std::fopen(path_.c_str(), "wb");  // a device or a pipe: no rename over it
    if (f_ == nullptr) Fail(path_);
    return;
  }
  const std::size_t slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  std::string temp = dir + "." + base + ".XXXXXX";
  const int fd = mkstemp(temp.data());  // mode 0600
  if (fd < 0) Fail(path_);
  temp_ = temp;
  if (!privateFile) {
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
  }
  f_ = fdopen(fd, "wb");
  if (f_ == nullptr) {
    close(fd);
    unlink(temp_.c_str());
    Fail(path_);
  }
}

Output::~Output() {
  if (f_ != nullptr && f_ != stdout) (void)std::fclose(f_);
  if (!committed_ && !temp_.empty()) unlink(temp_.c_str());
}

void Output::Write(const void* data, std::size_t n) {
  if (n != 0 && std::fwrite(data, 1, n, f_) != n) Fail(path_);
}

void Output::Commit() {
  if (f_ == stdout) {
    FinishStdout();
    committed_ = true;
    return;
  }
  std::FILE* f = f_;
  f_ = nullptr;
  if (std::fclose(f) != 0) Fail(path_);
  if (!temp_.empty() && std::rename(temp_.c_str(), path_.c_str()) != 0) Fail(path_);
  committed_ = true;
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
