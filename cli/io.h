// Inputs and outputs of the qz command: files or the standard streams, read and
// written whole (a read or write interrupted by a signal that does not end the
// program is retried), outputs that never empty an input, and buffers for
// secrets that are wiped when they go. Failures throw Failure with the message
// the command prints.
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

// Failures already printed, one line each: exit status 1 with nothing more.
struct Reported {};

// A refusal decided from the arguments and the files they name before any work:
// exit status 2 with "qz: MESSAGE".
struct Refusal : std::runtime_error {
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

// Writes all n bytes to the descriptor, retrying interrupted and short writes.
// False with errno on a failure.
bool WriteFully(int fd, const void* data, std::size_t n);

// A file to read, or standard input for "-". Every input opened is remembered
// (its device and inode), so that no output is opened onto one.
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
  int fd_ = -1;
  bool owned_ = false, ended_ = false;
  long long size_ = -1;
};

// Reads a whole input of at most `limit` bytes; more is a failure that says so.
void ReadAll(Input& in, Secret& into, std::size_t limit);

// What an output holds, which decides the mode of its file and where it may go.
enum class Holds {
  kData,       // a new file gets 0666 less the umask; a replaced one of ours keeps its mode
  kPlaintext,  // decrypted data: a regular file it lands in is 0600, and ours
  kKey,        // a private key: 0600 and ours; only "-", nothing or a regular file takes it
};

// Whether a command has --force, and whether it was given: it lets an output
// follow a link that another user owns.
enum class Force { kNotOffered, kNotGiven, kGiven };

// Where a result goes, decided by what the path itself is:
// - "-" is standard output;
// - nothing, or a regular file: a new file is written beside it and renamed over
//   it only by Commit, after its data reached the disk (atomic; an interrupt
//   leaves nothing). An existing file must be writable by us and, in a sticky
//   world-writable directory, ours or the directory owner's. Its mode (and, for
//   root, its owner) is kept only when it is ours;
// - anything else (a link, a pipe, a device, /dev/stdout) is opened and written
//   in place; when that is standard output or standard error, through it. A
//   link that is ours or root's is followed; one that another user owns is
//   refused unless --force is given, and then the kernel follows it, with its
//   protections. A pipe or socket that another user owns takes no plaintext.
// Whatever the path, a file that is one of the inputs opened so far (commands
// open theirs first) is refused (Refusal)
// before anything is truncated, unless it is replaced atomically.
// A key file (replace false, a key command without --force) replaces nothing:
// an existing path is refused, and one that appears meanwhile too.
class Output {
 public:
  explicit Output(const std::string& path, Holds holds = Holds::kData, bool replace = true,
                  Force force = Force::kNotOffered);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();
  void Write(const void* data, std::size_t n);
  // Flushes the data to the disk and puts the file in place.
  void Commit();
  // Identifies the file: equal for two paths that lead to the same one.
  const std::string& identity() const { return identity_; }
  const std::string& name() const { return path_; }

 private:
  friend void CommitAll(const std::vector<Output*>& outputs);
  int NameTemp(int fd);
  void Open(Holds holds, Force force);
  void OpenInPlace(Holds holds, Force force);
  void Flush();
  void Publish();
  std::string path_, dir_, identity_, temp_;
  int fd_ = -1;
  bool owned_ = false;  // fd_ is ours to close (not standard output or error)
  int slot_ = -1;       // the new file's entry in the table that signals clear
  bool atomic_ = false, replace_, replaced_ = false, published_ = false;
};

// Puts outputs in place in their order, all or none: each is flushed to the disk
// first, and no handled signal interrupts the renames. When one fails, those
// already published are removed, unless they replaced a file (--force).
void CommitAll(const std::vector<Output*>& outputs);

// Refuses, before anything is written, two outputs that lead to the same file.
void RequireDistinct(const Output& a, const Output& b);

// The record files (records.cpp). A key record file's bytes: the record's hex
// text, then optional newlines and spaces, into *key (which the caller wipes: it
// may hold a private key). Returns "" or why they are no key record.
std::string ParseKeyRecord(const Secret& bytes, RSA_KEY* key);
// A 132-byte machine information record, refused with its size otherwise.
std::vector<unsigned char> ReadMachineRecord(const std::string& path);

// "qz: warning: ..." on standard error when the private key file at path (not
// "-") can be read by its group or by others, as ssh warns.
void WarnIfOthersRead(const std::string& path);

// Flushes standard output; a write error there (a full disk) is a failure.
void FinishStdout();
// Writes text to standard output at once, after what stdio holds, with the same
// rule.
void PrintStdout(const std::string& text);

}  // namespace qzcli
