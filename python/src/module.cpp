// The qz Python module: the library's functions over bytes-like objects. Long
// calls (MD5 and ARIA over large buffers, RSA) run without the GIL; buffers are
// read in place through the buffer protocol.
#include <pybind11/pybind11.h>

#include <qz/qz.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/key_files.h"
#include "common/text.h"
#include "common/wipe.h"
#include "machine.h"

namespace py = pybind11;

namespace {

// Below this many bytes a call is cheaper than giving up and retaking the GIL.
constexpr std::size_t kReleaseGil = 8192;

// A contiguous bytes-like object, viewed in place for as long as this lives.
class View {
 public:
  // PyBUF_SIMPLE asks for one contiguous run of bytes and accepts read-only objects, so data() and
  // size() describe the whole object. On failure Python's own exception is passed on, and since a
  // throwing constructor skips the destructor, no release is attempted on a buffer that was not
  // obtained.
  explicit View(const py::object& o) {
    if (PyObject_GetBuffer(o.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  }
  // Releasing the buffer is a Python C API call and needs the GIL. Callers therefore declare a
  // View outside the block that gives the GIL up, so that it is destroyed after the GIL is back.
  ~View() { PyBuffer_Release(&view_); }
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  const unsigned char* data() const { return static_cast<const unsigned char*>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// Runs fn without the GIL when the work is large enough to be worth it.
template <typename Fn>
void Run(std::size_t bytes, Fn&& fn) {
  // The limit itself counts as large: 8192 bytes release the GIL, 8191 do not. Because fn may run
  // without the GIL, it must not touch Python objects or raise Python exceptions; it works on raw
  // pointers and C++ values taken beforehand. The release object retakes the GIL when its scope
  // ends, also if fn throws.
  if (bytes >= kReleaseGil) {
    py::gil_scoped_release release;
    fn();
  } else {
    fn();
  }
}

// Allocates the result first and lets fill write straight into it, which saves a second copy of
// large output. The new object's contents start uninitialised, so fill has to write all n bytes.
// The work argument is separate from n and serves to decide whether the GIL is released.
py::bytes Bytes(std::size_t n, const std::function<void(unsigned char*)>& fill, std::size_t work) {
  PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (b == nullptr) throw py::error_already_set();
  auto* p = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(b));
  Run(work, [&] { fill(p); });
  // PyBytes_FromStringAndSize returned a new reference, so it is stolen here; borrowing would add
  // a second reference and leak the object.
  return py::reinterpret_steal<py::bytes>(b);
}

// Takes 32 characters by count, not up to a terminator; the array has one more place for the NUL.
// The functions here that compute an identifier from a record go through this one, so their
// results compare equal for equal records.
std::string Id(const _MachineInfo& info) {
  char id[33];
  int len = sizeof id;
  QZ_GetMachineID(&info, id, &len);
  return std::string(id, 32);
}

std::string MachineId(const py::object& record) {
  const View v(record);
  // The size must match exactly, because the memcpy below reads a whole _MachineInfo from the
  // buffer: a shorter one would be read past its end, and a longer one would have its tail
  // silently ignored.
  if (v.size() != sizeof(_MachineInfo)) {
    throw py::value_error("a machine record is 132 bytes, not " + std::to_string(v.size()));
  }
  _MachineInfo info;
  // Copied instead of cast, since a Python buffer gives no promise of the alignment the struct may
  // need.
  std::memcpy(&info, v.data(), sizeof info);
  return Id(info);
}

// A str's UTF-8 bytes; a str that has none (a lone surrogate) is a ValueError,
// as other bad texts are, rather than the UnicodeEncodeError pybind11 turns
// into RuntimeError.
std::string Utf8(const py::handle& text, const char* what) {
  // The length is taken along with the pointer so that a NUL inside the str survives into the
  // result; callers that cannot accept one check for it themselves. Callers also make sure that
  // the object is a str, because any failure here is reported as bad text.
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (p == nullptr) {
    // The UnicodeEncodeError is still pending in the interpreter at this point and has to be
    // cleared before a different exception is thrown in its place.
    PyErr_Clear();
    throw py::value_error(std::string(what) + " is not valid text (a lone surrogate?)");
  }
  return std::string(p, static_cast<std::size_t>(n));
}

// A text argument: a str's UTF-8 bytes, or bytes as they are.
std::string Text(const py::handle& text, const char* what) {
  // Other bytes-like objects, such as bytearray, are refused here, unlike in the functions that
  // take data through a View.
  if (py::isinstance<py::str>(text)) return Utf8(text, what);
  if (py::isinstance<py::bytes>(text)) return std::string(py::reinterpret_borrow<py::bytes>(text));
  throw py::type_error(std::string(what) + " is a str");
}

std::string MachineIdOfMac(const py::object& addr) {
  // The record is zeroed first, so everything in it except the parsed address is zero and the same
  // address gives the same identifier on every call.
  _MachineInfo info{};
  if (!qz::ParseMac(Text(addr, "the address"), info.MacAddress)) {
    throw py::value_error("not a hardware address (AA:BB:CC:DD:EE:FF): " +
                          py::repr(addr).cast<std::string>());
  }
  return Id(info);
}

std::string CurrentMachineId() {
  const std::string id = QZ_GetCurrentMachineID();
  const _MachineInfo zero{};
  // An all-zero record is recognised by its identifier: the one the library returned is compared
  // with the one computed from a zeroed struct. PyErr_WarnEx gives nonzero when the caller's
  // warning filter turns the warning into an exception, which is then already set and just has to
  // be passed on; otherwise the identifier is still returned.
  if (id == Id(zero) &&
      PyErr_WarnEx(PyExc_RuntimeWarning,
                   "eth0 is missing or its address is all zeros: this is the identifier every "
                   "such machine shares (machine_record(interface) names another interface)",
                   1) != 0) {
    throw py::error_already_set();
  }
  return id;
}

py::bytes MachineInfo() {
  _MachineInfo info;
  if (!QZ_GetMachineInfo(&info)) {
    PyErr_SetString(qzpy::NoInterfaceError(), "the hardware address of eth0 could not be read");
    throw py::error_already_set();
  }
  return py::bytes(reinterpret_cast<const char*>(&info), sizeof info);
}

std::string Md5(const py::object& data) {
  const View v(data);
  std::string digest;
  // The lambda may run without the GIL, so it touches just the C++ string and the raw pointer; v
  // stays alive outside it and keeps the buffer in place.
  Run(v.size(), [&] { digest = DoMD5(v.data(), v.size()); });
  return digest;
}

// hashlib's interface over CMD5. A lock keeps two threads from updating one
// object at once while the GIL is released.
class Md5Object {
 public:
  Md5Object() { md5_.MD5Init(&ctx_); }
  // The digest state is in ctx_, so that is what gets copied, under the other object's lock so
  // that an update running in another thread is not caught halfway. The copy has a mutex of its
  // own, and from then on the two objects absorb data independently.
  Md5Object(const Md5Object& other) {
    const std::lock_guard<std::mutex> lock(other.mutex_);
    ctx_ = other.ctx_;
  }
  Md5Object& operator=(const Md5Object&) = delete;
  void Update(const py::object& data) {
    const View v(data);
    // The lock is taken inside the lambda, after the GIL has been released, and is dropped before
    // the GIL is retaken. A thread holding the mutex thus does not wait for the GIL here, so a
    // second thread that waits for the mutex while holding the GIL cannot deadlock with it.
    Run(v.size(), [&] {
      const std::lock_guard<std::mutex> lock(mutex_);
      const unsigned char* p = v.data();
      std::size_t n = v.size();
      constexpr std::size_t kPiece = 1u << 30;  // MD5Update takes 32-bit lengths
      // The loop stops once at most 2^30 bytes are left, so the cast in the last call loses
      // nothing. For 3 GiB it feeds two pieces of 1 GiB and leaves 1 GiB for the last call; for
      // exactly 1 GiB it does not run at all.
      for (; n > kPiece; n -= kPiece, p += kPiece) md5_.MD5Update(&ctx_, p, kPiece);
      md5_.MD5Update(&ctx_, p, static_cast<unsigned int>(n));
    });
  }
  // The digest of what was fed so far; the object goes on absorbing.
  py::bytes Digest() const {
    unsigned char digest[16];
    Final(digest);
    return py::bytes(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  std::string HexDigest() const {
    unsigned char digest[16];
    Final(digest);
    return qz::LowerHex(digest, sizeof digest);
  }

 private:
  // Finishing an MD5 computation pads and alters its context, so it is done on a copy. That is
  // what allows digest() to be called repeatedly, and update() to go on afterwards. The lock
  // covers just the copying; the finishing works on local data.
  void Final(unsigned char digest[16]) const {
    MD5_CTX copy;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      copy = ctx_;
    }
    CMD5().MD5Final(digest, &copy);
  }
  CMD5 md5_;
  MD5_CTX ctx_{};
  mutable std::mutex mutex_;
};

// A key text as str (UTF-8) or bytes, NUL-terminated for the library. Only its
// first 32 bytes are the key: a longer one is warned about, as the command does.
std::string KeyText(const py::object& key) {
  std::string text;
  if (py::isinstance<py::str>(key)) {
    text = Utf8(key, "the key text");
  } else {
    const View v(key);
    text.assign(reinterpret_cast<const char*>(v.data()), v.size());
  }
  // Wipes the key text before building the exception, so the refusals below do not leave the key
  // in freed memory. It returns the exception instead of throwing it, which keeps the throw
  // visible at the call.
  const auto refuse = [&](const char* why) {
    qz::Wipe(text.data(), text.size());
    return py::value_error(why);
  };
  if (text.empty()) throw refuse("the key text is empty");
  // The text goes to the library as a C string, which ends at the first NUL: a key such as
  // "ab\0cd" would be cut to "ab" without a word.
  if (text.find('\0') != std::string::npos) throw refuse("the key text holds a NUL");
  // Exactly 32 bytes pass silently. The count is of UTF-8 bytes, not characters, so 20 letters
  // that take two bytes each make 40 and bring the warning. If the warning filter raises, the text
  // is wiped and that exception goes on.
  if (text.size() > 32 && PyErr_WarnEx(PyExc_UserWarning, qz::LongKeyTextWarning(), 1) != 0) {
    qz::Wipe(text.data(), text.size());
    throw py::error_already_set();
  }
  return text;
}

py::bytes AriaTransform(const py::object& key, const py::object& data, bool encrypt) {
  std::string text = KeyText(key);
  const View v(data);
  // Decryption works on whole 16-byte blocks and does not pad its input. Encryption accepts any
  // length, because the output size below is rounded up for it.
  if (!encrypt && v.size() % 16 != 0) {
    qz::Wipe(text.data(), text.size());
    throw py::value_error("ARIA data is a multiple of 16 bytes long, not " +
                          std::to_string(v.size()));
  }
  // Rounds up to a whole number of blocks: 17 bytes give (17 + 15) / 16 * 16 = 32, 16 stay 16, and
  // 0 stay 0. In decryption the length is a multiple of 16 already, so this leaves it unchanged.
  // The original length is not recorded in the output, which is why decryption cannot strip the
  // zeros.
  const std::size_t padded = (v.size() + 15) / 16 * 16;
  const auto transform = encrypt ? Aria::Encrypt : Aria::Decrypt;
  py::bytes out = Bytes(
      padded, [&](unsigned char* p) { transform(text.c_str(), v.data(), v.size(), p, padded); },
      v.size());
  qz::Wipe(text.data(), text.size());
  return out;
}

// A record's hex text, trailing white space allowed, into a key record that is
// wiped when it goes: it may hold a private key.
struct Record {
  // Zeroed at the start, so the part of the text field behind the copied digits holds zeros and
  // not leftovers from the stack.
  RSA_KEY key{};
  explicit Record(const py::object& text) {
    std::string s;
    if (py::isinstance<py::str>(text)) {
      s = Utf8(text, "the key record");
    } else {
      const View v(text);  // bytes, bytearray, memoryview
      s.assign(reinterpret_cast<const char*>(v.data()), v.size());
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    // Wipes the working copy before an error leaves the constructor. A constructor that throws
    // does not get its destructor run, so the checks all come before the digits are copied into
    // key; up to then there is nothing in key to wipe.
    const auto refuse = [&](const std::string& why) {
      qz::Wipe(s.data(), s.size());
      return py::value_error("not a key record: " + why);
    };
    if (s.empty()) throw refuse("empty");
    // This has to come before the memcpy, which copies s.size() bytes into the fixed text field
    // without a check of its own. Trailing white space was stripped already and does not count
    // towards the limit.
    if (s.size() > 2046) throw refuse("longer than 2046 characters");
    if (s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      throw refuse("a character other than a hex digit");
    }
    if (s.size() % 2 != 0) throw refuse("an odd number of hex digits");
    std::memcpy(key.text, s.data(), s.size());
    key.length = static_cast<int>(s.size());
    qz::Wipe(s.data(), s.size());
  }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record() { qz::Wipe(&key, sizeof key); }
};

// Whether the library reads a record as a private key (it then decrypts, and
// fails, an empty ciphertext) or as a public one (it encrypts an empty message).
bool ReadsAsPrivate(const RSA_KEY& key) {
  // The input length is 0, so the uninitialised array is passed as a valid pointer and not as
  // data. The starting value of len is a marker: the library leaves it at 1 if it does not take
  // the record for a private key, and changes it if it does.
  unsigned char out[1];
  int len = 1;
  RsaStuff::PrivateDecrypt(&key, out, 0, out, &len);
  return len != 1;
}
int ModulusBytes(const RSA_KEY& key) {
  unsigned char out[1024];
  int len = 0;
  // An RSA ciphertext is as long as the modulus, so encrypting an empty message reveals the key
  // size: 128 for a 1024-bit key. A result of 0 means that the record does not work as a public
  // key, which callers use to tell a public record from an unusable one.
  return RsaStuff::PublicEncrypt(&key, out, 0, out, &len) == 1 ? len : 0;
}

py::tuple RsaGenerate() {
  RSA_KEY pub, priv;
  int ok = 0;
  {
    py::gil_scoped_release release;
    ok = RsaStuff::GenerateKeyPair(&pub, &priv);
  }
  if (ok != 1) throw std::runtime_error("RSA key generation failed");
  // The texts are copied by their length fields into Python strings, and this must come before the
  // private record is wiped below. It also needs the GIL, which is why the release block ends
  // before it.
  py::tuple records = py::make_tuple(std::string(pub.text, static_cast<std::size_t>(pub.length)),
                                     std::string(priv.text, static_cast<std::size_t>(priv.length)));
  qz::Wipe(&priv, sizeof priv);
  return records;
}

py::bytes RsaEncrypt(const py::object& record, const py::object& data) {
  const Record r(record);
  const View v(data);
  // No key whose output fits the 1024-byte buffer could take a longer message, and the limit also
  // keeps the cast to int below exact.
  if (v.size() > 1024)
    throw py::value_error("message too long: " + std::to_string(v.size()) + " bytes");
  unsigned char out[1024];
  int len = 0, result = 0;
  {
    py::gil_scoped_release release;
    result = RsaStuff::PublicEncrypt(&r.key, v.data(), static_cast<int>(v.size()), out, &len);
  }
  // Two different failures are told apart: a result other than 1 means that the record could not
  // be used as a public key, while a negative len means that the key was read but the message did
  // not fit it.
  if (result != 1) {
    throw py::value_error(ReadsAsPrivate(r.key)
                              ? "the record holds a private key; encryption needs the public one"
                              : "not a usable RSA public key record");
  }
  if (len < 0) {
    // PKCS#1 v1.5 padding takes at least 11 bytes of the modulus, so a 1024-bit key accepts 128 -
    // 11 = 117 bytes.
    throw py::value_error("message too long for this key: " + std::to_string(v.size()) +
                          " bytes, at most " + std::to_string(ModulusBytes(r.key) - 11));
  }
  return py::bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
}

py::bytes RsaDecrypt(const py::object& record, const py::object& data) {
  const Record r(record);
  const View v(data);
  // An oversized input gets the same message as a ciphertext that fails to decrypt, and is stopped
  // before its size is narrowed to int.
  if (v.size() > 1024) throw py::value_error("ciphertext does not decrypt under this key");
  unsigned char out[1024];
  int len = sizeof out;
  {
    py::gil_scoped_release release;
    RsaStuff::PrivateDecrypt(&r.key, v.data(), static_cast<int>(v.size()), out, &len);
  }
  // The length is still what it was set to, so the library did not read the record as a private
  // key. A real plaintext cannot be mistaken for this: the ciphertext is at most 1024 bytes and
  // the padding takes at least 11 of them, which leaves 1013 at most.
  if (len == static_cast<int>(sizeof out)) {
    throw py::value_error(ModulusBytes(r.key) > 0
                              ? "the record holds a public key; decryption needs the private one"
                              : "not a usable RSA private key record");
  }
  if (len < 0) throw py::value_error("ciphertext does not decrypt under this key");
  py::bytes plain(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  // The plaintext has been copied into the Python object by now, so the stack copy can be cleared.
  qz::Wipe(out, sizeof out);
  return plain;
}

// The library takes lengths as int.
int MessageLength(const View& v) {
  // 2147483647 bytes are still accepted. The check precedes the cast, which could otherwise turn a
  // larger size into a negative or much smaller length.
  if (v.size() > static_cast<std::size_t>(INT_MAX)) {
    throw py::value_error("data too long: " + std::to_string(v.size()) + " bytes, at most " +
                          std::to_string(INT_MAX));
  }
  return static_cast<int>(v.size());
}

py::bytes RsaSign(const py::object& record, const py::object& data) {
  const Record r(record);
  const View v(data);
  const int n = MessageLength(v);
  unsigned char sig[1024];
  int len = sizeof sig, result = 0;
  {
    py::gil_scoped_release release;
    result = RsaStuff::Sign(&r.key, v.data(), n, sig, &len);
  }
  // Signing fails on a record that is not a private key; probing it as a public key then decides
  // which of the two messages fits.
  if (result != 1) {
    throw py::value_error(ModulusBytes(r.key) > 0
                              ? "the record holds a public key; signing needs the private one"
                              : "not a usable RSA private key record");
  }
  return py::bytes(reinterpret_cast<const char*>(sig), static_cast<std::size_t>(len));
}

bool RsaVerify(const py::object& record, const py::object& data, const py::object& signature) {
  const Record r(record);
  // The key is probed before the signature is looked at, so that a wrong or unusable record raises
  // ValueError instead of coming back as False, which would look like a bad signature.
  if (ModulusBytes(r.key) == 0) {
    throw py::value_error(ReadsAsPrivate(r.key)
                              ? "the record holds a private key; verification needs the public one"
                              : "not a usable RSA public key record");
  }
  const View v(data), sig(signature);
  const int n = MessageLength(v);
  // Too long for a signature under the key sizes handled here, so the answer is False and not an
  // error. It also keeps the cast to int in the call below exact.
  if (sig.size() > 1024) return false;
  int result = 0;
  {
    py::gil_scoped_release release;
    result = RsaStuff::Verify(&r.key, v.data(), n, sig.data(), static_cast<int>(sig.size()));
  }
  return result == 1;
}

std::string RsaImport(const py::object& data) {
  const View v(data);
  RSA_KEY record{};
  bool isPrivate = false;
  std::string why;
  {
    py::gil_scoped_release release;
    why = qz::ImportKey(v.data(), v.size(), false, &record, &isPrivate);
  }
  // An empty string means success; otherwise it is the reason, which becomes the exception's
  // message.
  if (!why.empty()) throw py::value_error(why);
  std::string text(record.text, static_cast<std::size_t>(record.length));
  // An imported key may be private, so the struct is cleared once its text has been copied out.
  qz::Wipe(&record, sizeof record);
  return text;
}

py::bytes RsaExport(const py::object& record, const py::object& formText, bool publicOnly) {
  // The form is checked before the record is parsed, so a mistyped form is reported without the
  // key being read.
  const std::string form = Text(formText, "form");
  if (form != "pem" && form != "der") {
    throw py::value_error("form is \"pem\" or \"der\", not " +
                          py::repr(formText).cast<std::string>());
  }
  const Record r(record);
  qz::KeyBytes out;
  bool isPrivate = false;
  std::string why;
  {
    py::gil_scoped_release release;
    why = qz::ExportKey(r.key, form == "pem", publicOnly, &out, &isPrivate);
  }
  if (!why.empty()) throw py::value_error(why);
  return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
}

// Key bytes as given: a str (a record's text or PEM) as UTF-8, else bytes-like.
class KeyInput {
 public:
  // Both kinds of input are copied into one string that this object owns. The key can then be used
  // while the GIL is released, without regard to the Python object it came from, and is wiped when
  // this goes out of scope.
  explicit KeyInput(const py::object& key) {
    if (py::isinstance<py::str>(key)) {
      text_ = Utf8(key, "the key");
    } else {
      const View v(key);
      text_.assign(reinterpret_cast<const char*>(v.data()), v.size());
    }
  }
  KeyInput(const KeyInput&) = delete;
  KeyInput& operator=(const KeyInput&) = delete;
  ~KeyInput() { qz::Wipe(text_.data(), text_.size()); }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(text_.data()); }
  std::size_t size() const { return text_.size(); }

 private:
  std::string text_;
};

// An int of at most 64 bits; a larger one is a ValueError, as pybind11's
// RuntimeError would not say.
std::int64_t Int64(const py::handle& n, const char* what) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  // Overflow is looked at first because Python reports it through the flag, without setting an
  // exception, and returns -1 as well. After that, -1 is either the number itself or an error such
  // as a wrong type, and just PyErr_Occurred can tell the two apart.
  if (overflow != 0) throw py::value_error(std::string(what) + " is out of range (64 bits)");
  if (v == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  return v;
}

// A time as seconds since 1970: an int, or a datetime that knows its time zone.
std::int64_t Seconds(const py::handle& t, const char* what) {
  // In Python bool is a subclass of int, so without this check True would pass the next test and
  // mean one second after the start of 1970.
  if (py::isinstance<py::bool_>(t)) {
    throw py::type_error(std::string(what) + " is an int or a datetime, not a bool");
  }
  if (py::isinstance<py::int_>(t)) return Int64(t, what);
  const py::object datetime = py::module_::import("datetime").attr("datetime");
  if (!py::isinstance(t, datetime)) {
    throw py::type_error(std::string(what) + " is an int or a datetime");
  }
  // For a datetime without a zone, timestamp() would assume the local zone of the machine it runs
  // on, so the same value would mean different moments on different machines.
  if (t.attr("utcoffset")().is_none()) {
    throw py::value_error(std::string(what) + " is a datetime without a time zone");
  }
  // A subclass's timestamp() may give anything: only a number of seconds
  // within 64 bits is a time.
  py::object stamp;
  try {
    stamp = t.attr("timestamp")();
  } catch (py::error_already_set& e) {
    // These two are what timestamp() may raise for a date beyond the platform's range; anything
    // else is not about the range and goes on to the caller unchanged.
    if (!e.matches(PyExc_OverflowError) && !e.matches(PyExc_OSError)) throw;
    throw py::value_error(std::string(what) + " is out of range");
  }
  if (!py::isinstance<py::float_>(stamp) && !py::isinstance<py::int_>(stamp)) {
    throw py::type_error(std::string(what) + ".timestamp() is not a number");
  }
  // Rounds down, also before 1970: 1.9 becomes 1 and -0.5 becomes -1, where a plain cast would
  // give 0. An int too large for a double makes PyFloat_AsDouble set an error, which the next
  // check turns into a ValueError.
  const double seconds = std::floor(PyFloat_AsDouble(stamp.ptr()));
  if (PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    throw py::value_error(std::string(what) + " is out of range");
  }
  // Written as a negated range so that NaN, for which every comparison is false, is refused too.
  // The upper bound is exclusive because 2^63 does not fit in an int64 while -2^63 does; casting a
  // double outside the range would be undefined.
  if (!(seconds >= -9223372036854775808.0 && seconds < 9223372036854775808.0)) {
    throw py::value_error(std::string(what) + " is not a time within 64 bits of seconds");
  }
  return static_cast<std::int64_t>(seconds);
}

// None and an empty str stay distinct: None gives no value, while "" gives a value that is empty,
// so that the caller's later checks can see and refuse it. Bytes are not accepted, unlike in Text.
std::optional<std::string> OptionalText(const py::object& text, const char* what) {
  if (text.is_none()) return std::nullopt;
  if (!py::isinstance<py::str>(text)) throw py::type_error(std::string(what) + " is a str");
  return Utf8(text, what);
}

std::string LicenceIssue(const py::object& key, const py::object& subject,
                         const py::object& expires, const py::object& notBefore,
                         const py::object& issuer, const py::object& audience,
                         const py::object& claims, bool kid) {
  qz::LicenceClaims c;
  c.subject = Text(subject, "subject");
  c.issuedAt = static_cast<std::int64_t>(std::time(nullptr));
  if (!expires.is_none()) c.expires = Seconds(expires, "expires");
  if (!notBefore.is_none()) c.notBefore = Seconds(notBefore, "not_before");
  c.issuer = OptionalText(issuer, "issuer");
  c.audience = OptionalText(audience, "audience");
  if (!claims.is_none()) {
    for (const auto& [name, value] : claims.cast<py::dict>()) {
      if (!py::isinstance<py::str>(name) || !py::isinstance<py::str>(value)) {
        throw py::type_error("claims maps str to str");
      }
      c.extra[Utf8(name, "a claim name")] = Utf8(value, "a claim value");
    }
  }
  const std::string problem = qz::LicenceClaimsProblem(c);
  if (!problem.empty()) throw py::value_error(problem);
  const KeyInput k(key);
  std::string token;
  {
    py::gil_scoped_release release;
    token = qz::IssueLicence(c, k.data(), k.size(), kid);
  }
  if (token.empty()) {
    throw py::value_error(
        "not a private key (RSA of 1024 to 4096 bits, EC P-256 or Ed25519; PEM, DER or a key "
        "record)");
  }
  return token;
}

// A failed check's name as the library's verdict calls it, for callers to
// branch on: "Expired", "WrongMachine", ...
const char* VerdictName(qz::LicenceVerdict v) {
  switch (v) {
    case qz::LicenceVerdict::kGood:
      return "Good";
    case qz::LicenceVerdict::kMalformed:
      return "Malformed";
    case qz::LicenceVerdict::kUnsupportedAlgorithm:
      return "UnsupportedAlgorithm";
    case qz::LicenceVerdict::kUnusableKey:
      return "UnusableKey";
    case qz::LicenceVerdict::kBadSignature:
      return "BadSignature";
    case qz::LicenceVerdict::kWrongMachine:
      return "WrongMachine";
    case qz::LicenceVerdict::kExpired:
      return "Expired";
    case qz::LicenceVerdict::kNotYetValid:
      return "NotYetValid";
    case qz::LicenceVerdict::kWrongAudience:
      return "WrongAudience";
    case qz::LicenceVerdict::kWrongIssuer:
      return "WrongIssuer";
    case qz::LicenceVerdict::kNoMachineIdentity:
      return "NoMachineIdentity";
  }
  return "Unknown";
}

py::dict LicenceCheck(const py::object& licenceError, const py::object& tokenText,
                      const py::object& key, const py::object& subject, const py::object& audience,
                      const py::object& issuer, const py::object& leeway, const py::object& now,
                      const py::object& interface, const py::object& app) {
  qz::LicenceExpected e;
  const std::string named = subject.is_none() ? std::string() : Text(subject, "subject");
  e.machineId = qzpy::ExpectedId(subject.is_none() ? nullptr : &named, interface, app);
  if (!now.is_none()) e.now = Seconds(now, "now");  // unset: the current time
  if (py::isinstance<py::bool_>(leeway) || !py::isinstance<py::int_>(leeway)) {
    throw py::type_error("leeway is an int");
  }
  e.leeway = Int64(leeway, "leeway");
  if (e.leeway < 0) throw py::value_error("leeway is negative");
  e.audience = OptionalText(audience, "audience");
  e.issuer = OptionalText(issuer, "issuer");
  // An empty expectation is a mistake of the caller's, not a licence's failing.
  if (e.audience && e.audience->empty()) throw py::value_error("audience is empty");
  if (e.issuer && e.issuer->empty()) throw py::value_error("issuer is empty");
  // A token file as qz writes it: the token and one newline (LF or CRLF), which
  // the command accepts too; nothing else around it.
  std::string token = Text(tokenText, "token");
  if (!token.empty() && token.back() == '\n') {
    token.pop_back();
    if (!token.empty() && token.back() == '\r') token.pop_back();
  }
  // A JWKS as a dict, as json.load gives the body of /v1/keys, is its text.
  const KeyInput k(py::isinstance<py::dict>(key) ? py::module_::import("json").attr("dumps")(key)
                                                 : key);
  qz::LicenceClaims c;
  qz::LicenceVerdict v{};
  {
    py::gil_scoped_release release;
    v = qz::CheckLicence(token, k.data(), k.size(), e, &c);
  }
  if (v == qz::LicenceVerdict::kUnusableKey) {
    throw py::value_error(
        "not a public key (RSA of 1024 to 4096 bits, EC P-256 or Ed25519; PEM, DER or a key "
        "record), nor a JWKS with the key the token's kid names");
  }
  if (v != qz::LicenceVerdict::kGood) {
    std::string message = qz::LicenceVerdictText(v);
    if (v == qz::LicenceVerdict::kMalformed) {
      const std::string why = qz::LicenceFormProblem(token);
      if (!why.empty()) message += ": " + why;
    }
    py::object error = licenceError(message);
    error.attr("verdict") = VerdictName(v);
    PyErr_SetObject(licenceError.ptr(), error.ptr());
    throw py::error_already_set();
  }
  py::dict out;
  for (const auto& [name, value] : c.extra) out[py::str(name)] = value;
  out["sub"] = c.subject;
  out["iat"] = c.issuedAt;
  if (c.expires) out["exp"] = *c.expires;
  if (c.notBefore) out["nbf"] = *c.notBefore;
  if (c.issuer) out["iss"] = *c.issuer;
  if (c.audience) out["aud"] = *c.audience;
  return out;
}

}  // namespace

PYBIND11_MODULE(_qz, m) {
  m.doc() = "Machine identifiers, MD5, ARIA and RSA key records (libqz).";
  RsaStuff::Init();
  m.attr("__version__") = QZ_VERSION;
  // A ValueError's message as text even where it quotes bytes that are not
  // UTF-8, which would otherwise leave it empty.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const py::value_error& e) {
      const py::object text = py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
          e.what(), static_cast<Py_ssize_t>(std::strlen(e.what())), "backslashreplace"));
      PyErr_SetObject(PyExc_ValueError, text.ptr());
    }
  });
  m.def("machine_id", &MachineId, py::arg("record"),
        "The identifier (32 lowercase hex digits) of a 132-byte machine record.");
  m.def("machine_id_of_mac", &MachineIdOfMac, py::arg("addr"),
        "The identifier of the record holding this hardware address.");
  m.def("current_machine_id", &CurrentMachineId,
        "The identifier of eth0's record, as machineinfo makes it: fixed to eth0, whatever "
        "the interface rule of machine_record chooses. Without eth0, or with an all-zero "
        "address, that of the all-zero record, which every such machine shares, with a "
        "RuntimeWarning.");
  m.def("machine_info", &MachineInfo,
        "This machine's 132-byte record of eth0; NoInterfaceError (an OSError) without it.");
  m.def("md5", &Md5, py::arg("data"), "The MD5 digest of data as 32 lowercase hex digits.");
  py::class_<Md5Object>(m, "MD5", "MD5 as hashlib's objects offer it.")
      .def(py::init([](const py::object& data) {
             Md5Object md5;
             if (!data.is_none()) md5.Update(data);
             return md5;
           }),
           py::arg("data") = py::none())
      .def("update", &Md5Object::Update, py::arg("data"))
      .def("digest", &Md5Object::Digest)
      .def("hexdigest", &Md5Object::HexDigest)
      .def("copy", [](const Md5Object& self) { return Md5Object(self); })
      .def_property_readonly("name", [](const Md5Object&) { return "md5"; })
      .def_property_readonly("digest_size", [](const Md5Object&) { return 16; })
      .def_property_readonly("block_size", [](const Md5Object&) { return 64; });
  m.def(
      "aria_encrypt",
      [](const py::object& k, const py::object& d) { return AriaTransform(k, d, true); },
      py::arg("key_text"), py::arg("data"),
      "ARIA-256-ECB under the key text, data zero-padded to a multiple of 16.");
  m.def(
      "aria_decrypt",
      [](const py::object& k, const py::object& d) { return AriaTransform(k, d, false); },
      py::arg("key_text"), py::arg("data"), "The inverse of aria_encrypt; the padding stays.");
  m.def("rsa_generate", &RsaGenerate, "A new RSA-1024 key pair: (public record, private record).");
  m.def("rsa_encrypt", &RsaEncrypt, py::arg("public_record"), py::arg("data"),
        "PKCS#1 v1.5 encryption under a public key record.");
  m.def("rsa_decrypt", &RsaDecrypt, py::arg("private_record"), py::arg("data"),
        "PKCS#1 v1.5 decryption under a private key record.");
  m.def("rsa_import", &RsaImport, py::arg("data"),
        "A key record of an RSA key in PEM or DER (PKCS#1, PKCS#8, SubjectPublicKeyInfo).");
  m.def("rsa_export", &RsaExport, py::arg("record"), py::kw_only(), py::arg("form") = "pem",
        py::arg("public") = false,
        "A record's key as PEM or DER: PKCS#8 for a private key, SubjectPublicKeyInfo for a "
        "public one (or, with public=True, for the public half of a private one).");
  m.def("rsa_sign", &RsaSign, py::arg("private_record"), py::arg("data"),
        "The RSASSA-PKCS1-v1_5 SHA-256 signature of data under a private key record.");
  m.def("rsa_verify", &RsaVerify, py::arg("public_record"), py::arg("data"), py::arg("signature"),
        "Whether signature is data's RSASSA-PKCS1-v1_5 SHA-256 signature under a public key "
        "record.");
  static const py::exception<std::runtime_error> licenceError(m, "LicenceError", PyExc_ValueError);
  licenceError.doc() =
      "A licence that does not check out; its message names the check that failed.";
  m.def("licence_issue", &LicenceIssue, py::arg("private_key"), py::arg("subject"), py::kw_only(),
        py::arg("expires") = py::none(), py::arg("not_before") = py::none(),
        py::arg("issuer") = py::none(), py::arg("audience") = py::none(),
        py::arg("claims") = py::none(), py::arg("kid") = false,
        "A licence (a JWT, sub the machine identifier, iat now) signed with a private key: "
        "RSA of 1024 to 4096 bits (RS256), EC P-256 (ES256) or Ed25519 (EdDSA), in PEM, DER or "
        "a key record.");
  m.def(
      "licence_check",
      [](const py::object& token, const py::object& key, const py::object& subject,
         const py::object& audience, const py::object& issuer, const py::object& leeway,
         const py::object& now, const py::object& interface, const py::object& app) {
        return LicenceCheck(licenceError, token, key, subject, audience, issuer, leeway, now,
                            interface, app);
      },
      py::arg("token"), py::arg("public_key"), py::kw_only(), py::arg("subject") = py::none(),
      py::arg("audience") = py::none(), py::arg("issuer") = py::none(), py::arg("leeway") = 0,
      py::arg("now") = py::none(), py::arg("interface") = py::none(), py::arg("app") = py::none(),
      "The claims of a good licence for subject (None: this machine, of interface or the rule's "
      "choice; ValueError in a user namespace) at now (None: the current time), or for product "
      "app's identifier on it; LicenceError naming the failed check otherwise. public_key is a "
      "public key (PEM, DER or a key record) or a JWKS (text, or a dict as json.load gives the "
      "body of /v1/keys), whose key the token's kid names.");
  qzpy::AddMachineFunctions(m);
}
