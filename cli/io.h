// Inputs and outputs of the qz command: files or the standard streams, outputs
// written beside their final name and renamed into place only on success, and
// buffers for secrets that are wiped when they go. Failures throw Failure with
// the message the command prints.
#pragma once

#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <qz/rsa.h>

namespace qzcli {

// A failure of the command: printed as "qz: what: why", exit status 1.
struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "what: why", with the system's reason for errno where why is empty.
[[noreturn]] void Fail(const std::string& what, const std::string& why = "");

// Bytes that may hold a secret: cleared before their memory is released.
class Secret {
 public:
  explicit Secret(std::size_t n = 0) : bytes_(n) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();
  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  void resize(std::size_t n);  // keeps the bytes; never moves them unwiped

 private:
  std::vector<unsigned char> bytes_;
};

// A file to read, or standard input for "-" or an empty name.
class Input {
 public:
  explicit Input(const std::string& path);
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();
  const std::string& name() const { return name_; }
  // Fills buf as far as the input goes; fewer than n bytes only at its end.
  std::size_t Read(unsigned char* buf, std::size_t n);
  // The size of a regular file, or -1 for a stream whose size is not known.
  long long KnownSize() const { return size_; }

 private:
  std::string name_;
  std::FILE* f_ = nullptr;
  bool owned_ = false;
  long long size_ = -1;
};

// Reads a whole input of at most `limit` bytes; more is a failure that says so.
void ReadAll(Input& in, Secret& into, std::size_t limit);

// Where a result goes: standard output for "-" or an empty name; a regular file
// through a temporary file beside it, renamed over it by Commit; anything else
// that exists (a device, a pipe) written directly. Without Commit, a temporary
// file is removed and the final name is left as it was.
class Output {
 public:
  // `privateFile`: created with mode 0600, whatever the umask allows.
  explicit Output(const std::string& path, bool privateFile = false);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();
  void Write(const void* data, std::size_t n);
  void Commit();

 private:
  std::string path_, temp_;
  std::FILE* f_ = nullptr;
  bool committed_ = false;
};

// A record file: the record's hex text, then optional newlines and spaces, into
// *key (which the caller wipes: it may hold a private key).
void ReadKeyRecord(const std::string& path, RSA_KEY* key);
// A 132-byte machine information record, refused with its size otherwise.
std::vector<unsigned char> ReadMachineRecord(const std::string& path);

// Flushes standard output; a write error there (a full disk) is a failure.
void FinishStdout();
// Writes text to standard output and flushes it, with the same rule.
void PrintStdout(const std::string& text);

}  // namespace qzcli
