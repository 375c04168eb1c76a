// qz aria encrypt|decrypt: the bytes of Aria::Encrypt/Decrypt over a whole input,
// streamed in chunks of whole blocks. Blocks are independent and the key is the
// same for each, so chunk by chunk gives the same bytes as one call.
#include <qz/aria.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "cli/io.h"

namespace qzcli {
namespace {

constexpr std::size_t kChunk = 64 * 1024;  // a multiple of 16
constexpr std::size_t kKeyFileLimit = 64 * 1024;

struct Options {
  std::string keyFile, keyEnv, out = "-", in = "-";
};

// The key text, NUL-terminated: a key file's first line without its line
// ending, or a variable's value. Never an argument, which other users can read.
// All that was read of the file is wiped, not only the line kept.
void KeyText(const Options& o, Secret& key) {
  std::string source;
  if (!o.keyFile.empty()) {
    source = o.keyFile;
    Input in(o.keyFile);
    ReadAll(in, key, kKeyFileLimit);
    std::size_t n = 0;
    while (n < key.size() && key.data()[n] != '\n') ++n;
    if (n > 0 && key.data()[n - 1] == '\r') --n;
    key.resize(n);
  } else {
    source = "$" + o.keyEnv;
    const char* value = std::getenv(o.keyEnv.c_str());
    if (value == nullptr) Fail(source, "not set");
    key.resize(std::strlen(value));
    std::memcpy(key.data(), value, key.size());
  }
  if (key.size() == 0) Fail(source, "the key text is empty");
  if (std::memchr(key.data(), 0, key.size()) != nullptr) Fail(source, "the key text holds a NUL");
  if (key.size() > 32) Warn("the key text is longer than 32 bytes; only the first 32 are used");
  key.resize(key.size() + 1);
  key.data()[key.size() - 1] = 0;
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
    key->add_option("--key-file", options.keyFile, "the key text: this file's first line")
        ->check(NotEmpty());
    key->add_option("--key-env", options.keyEnv, "the key text: this environment variable")
        ->check(NotEmpty());
    key->require_option(1);
    sub->add_option("-o,--output", options.out,
                    encrypt ? "where the result goes (default: stdout)"
                            : "where the result goes (default: stdout); a new file is 0600")
        ->check(NotEmpty());
    sub->add_option("IN", options.in, "the input (default or -: stdin)")->check(NotEmpty());
    sub->callback([encrypt] {
      AtMostOneStdin({{"--key-file", options.keyFile}, {"IN", options.in}});
      Run(options, encrypt);
    });
  }
}

}  // namespace qzcli
