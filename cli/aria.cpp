// qz aria encrypt|decrypt: the bytes of Aria::Encrypt/Decrypt over a whole input,
// streamed in chunks of whole blocks. Blocks are independent and the key is the
// same for each, so chunk by chunk gives the same bytes as one call.
// qz aria keygen: a random key text for them.
#include <qz/aria.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "cli/io.h"
#include "common/text.h"

namespace qzcli {
namespace {

constexpr std::size_t kChunk = 64 * 1024;  // a multiple of 16
constexpr std::size_t kKeyFileLimit = 64 * 1024;

struct Options {
  std::string keyFile, keyEnv, out = "-", in = "-";
  bool force = false;
};

// The key text, NUL-terminated: a key file's content or a variable's value,
// each less one trailing line ending (LF or CRLF), so that the same text gives
// the same key from either. Any other line break is refused: the text would not
// be what the user sees as the key. Never an argument, which other users can read.
void KeyText(const Options& o, Secret& key) {
  std::string source, kind;
  if (!o.keyFile.empty()) {
    source = o.keyFile;
    kind = "key file";
    Input in(o.keyFile);
    ReadAll(in, key, kKeyFileLimit);
  } else {
    source = "$" + o.keyEnv;
    kind = "environment variable";
    const char* value = std::getenv(o.keyEnv.c_str());
    if (value == nullptr) Fail(source, "not set");
    key.resize(std::strlen(value));
    std::memcpy(key.data(), value, key.size());
  }
  std::size_t n = key.size();
  if (n > 0 && key.data()[n - 1] == '\n') {
    --n;
    if (n > 0 && key.data()[n - 1] == '\r') --n;
  }
  key.resize(n);
  if (std::memchr(key.data(), '\n', n) != nullptr || std::memchr(key.data(), '\r', n) != nullptr) {
    Fail(source, kind + " has more than one line");
  }
  if (n == 0) Fail(source, "the key text is empty");
  if (std::memchr(key.data(), 0, n) != nullptr) Fail(source, "the key text holds a NUL");
  const std::string warning = qz::KeyTextWarning(key.data(), n);
  if (!warning.empty()) Warn(warning);
  key.resize(n + 1);
  key.data()[n] = 0;
}

void RandomBytes(unsigned char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      Fail("the system's random source");
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

// A key text of kKeyTextSize characters drawn uniformly from 62 letters and
// digits (5.95 bits each, 190 in all), from the system's random source.
// Random bytes are taken by rejection: only those below 248 (4 x 62) are used,
// so that no character is likelier than another.
void Keygen(const Options& o) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr std::size_t kSymbols = sizeof kAlphabet - 1;
  constexpr unsigned kLimit = 256 / kSymbols * kSymbols;
  constexpr std::size_t kKeyTextSize = 32;
  Output out(o.out, Holds::kKey, o.force, o.force ? Force::kGiven : Force::kNotGiven);
  Secret text(kKeyTextSize + 1), random(64);
  std::size_t have = 0;
  while (have < kKeyTextSize) {
    RandomBytes(random.data(), random.size());
    for (std::size_t i = 0; i < random.size() && have < kKeyTextSize; ++i) {
      if (random.data()[i] < kLimit) text.data()[have++] = kAlphabet[random.data()[i] % kSymbols];
    }
  }
  text.data()[kKeyTextSize] = '\n';
  out.Write(text.data(), text.size());
  out.Commit();
}

void Run(const Options& o, bool encrypt) {
  const auto transform = encrypt ? Aria::Encrypt : Aria::Decrypt;
  Secret key;
  KeyText(o, key);
  const char* text = reinterpret_cast<const char*>(key.data());
  Input in(o.in);
  if (!encrypt && in.KnownSize() % 16 != 0 && in.KnownSize() > 0) {
    Fail(in.name(),
         "not ARIA data: " + std::to_string(in.KnownSize()) + " bytes, not a multiple of 16");
  }
  Output out(o.out, encrypt ? Holds::kData : Holds::kPlaintext);
  Secret buf(kChunk), result(kChunk);
  unsigned long long total = 0;
  for (;;) {
    const std::size_t n = in.Read(buf.data(), kChunk);
    total += n;
    if (!encrypt && n % 16 != 0) {
      Fail(in.name(), "not ARIA data: " + std::to_string(total) + " bytes, not a multiple of 16");
    }
    if (n != 0) out.Write(result.data(), transform(text, buf.data(), n, result.data(), kChunk));
    if (n < kChunk) break;
  }
  out.Commit();
}

}  // namespace

void AddAriaCommands(CLI::App& app) {
  static Options options;
  CLI::App* aria = app.add_subcommand(
      "aria", "ARIA-256 in ECB mode with zero padding under a text key, as Aria::Encrypt does");
  aria->require_subcommand(1);
  for (const bool encrypt : {true, false}) {
    CLI::App* sub = aria->add_subcommand(encrypt ? "encrypt" : "decrypt",
                                         encrypt ? "Encrypt IN (zero-padded to 16 bytes)"
                                                 : "Decrypt IN; the padding stays in the output");
    CLI::Option_group* key = sub->add_option_group("key", "where the key text comes from");
    key->add_option("--key-file", options.keyFile,
                    "the key text: this file, less one trailing newline; one line only")
        ->check(NotEmpty());
    key->add_option("--key-env", options.keyEnv,
                    "the key text: this environment variable, less one trailing newline")
        ->check(NotEmpty());
    key->require_option(1);
    sub->add_option("-o,--output", options.out,
                    encrypt ? "where the result goes (default: stdout, not a terminal)"
                            : "where the result goes (default: stdout); a new file is 0600")
        ->check(NotEmpty());
    sub->add_option("IN", options.in, "the input (default or -: stdin)")->check(NotEmpty());
    sub->callback([encrypt] {
      AtMostOneStdin({{"--key-file", options.keyFile}, {"IN", options.in}});
      if (encrypt) RefuseBinaryOnTerminal(options.out);
      Run(options, encrypt);
    });
  }
  CLI::App* keygen = aria->add_subcommand(
      "keygen", "Make a random key text: 32 letters and digits (190 bits) and a newline");
  keygen->add_option("-o,--output", options.out, "the key file, created 0600 (default: stdout)")
      ->check(NotEmpty());
  keygen->add_flag("--force", options.force, "replace an existing key file");
  keygen->callback([] { Keygen(options); });
}

}  // namespace qzcli
