// qz rsa: its subcommands and arguments. The work is done by qz-rsa.so, loaded
// only when an rsa command runs, so that the other commands never load OpenSSL
// (whose loading alone takes longer than digesting a record).
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "cli/io.h"
#include "cli/rsa_module.h"

namespace qzcli {

// qz-rsa.so beside the program (a build tree), else where it is installed
// relative to the program's directory.
void RunRsa(const char* command, const RsaOptions& options) {
  char self[PATH_MAX];
  // readlink adds no terminator and does not report truncation by an error, so one byte is kept
  // back for the NUL set below.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) Fail("rsa: cannot find the program's directory");
  self[n] = '\0';
  std::string dir(self);
  // Keeps the last slash: /usr/bin/qz gives /usr/bin/, to which both candidate paths are appended
  // directly.
  dir.erase(dir.rfind('/') + 1);
  void* module = nullptr;
  std::string tried;
  for (const std::string& path : {dir + "qz-rsa.so", dir + QZ_RSA_MODULE_FROM_BINDIR}) {
    // RTLD_NOW resolves the module's functions at loading, so a missing OpenSSL symbol is reported
    // here and not in the middle of a command. RTLD_LOCAL keeps its symbols from serving libraries
    // loaded later.
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) break;
    // Read at once, since a later dl call replaces the message. If both paths fail, the user sees
    // the reason for the second.
    tried = dlerror();
  }
  if (module == nullptr) Fail("rsa", "cannot load its module: " + tried);
  // A module left from another build would be handed objects it does not know.
  const auto stamp = reinterpret_cast<RsaStamp>(dlsym(module, "qz_rsa_module_stamp"));
  // A module without the stamp function gets a text of its own, so it takes the mismatch path
  // below. The comparison must come before `run`, which receives a C++ object whose layout both
  // sides have to share.
  const std::string theirs = stamp != nullptr ? stamp() : "an unknown version";
  if (theirs != RsaModuleStamp()) {
    // dladdr finds the file that holds an address, which shows which of the two candidates was
    // loaded. If the symbol is missing or the lookup fails, the bare file name stands in.
    Dl_info info{};
    const auto run = dlsym(module, "qz_rsa_run");
    const std::string where = run != nullptr && dladdr(run, &info) != 0 && info.dli_fname != nullptr
                                  ? info.dli_fname
                                  : "qz-rsa.so";
    Fail("rsa", "its module " + where + " is from " + theirs + ", this qz from " +
                    RsaModuleStamp() + ": install the two from one build");
  }
  const auto run = reinterpret_cast<RsaRun>(dlsym(module, "qz_rsa_run"));
  if (run == nullptr) Fail("rsa", "cannot load its module: no qz_rsa_run");
  run(command, &options);  // the module stays loaded until the program ends
}

namespace {

// The arguments of every rsa command; one command runs at a time.
RsaOptions& Options() {
  // Static, so the references that the parser and the callbacks hold stay valid until the program
  // ends. The subcommands share fields: `key` is a public record for encrypt and a private one for
  // decrypt, and only the command on the line fills it.
  static RsaOptions options;
  return options;
}

// A command that reads a key record and IN, and writes its result to -o
// (standard output by default): encrypt, decrypt, sign.
void AddKeyInOut(CLI::App* rsa, const char* name, const char* about, const char* keyHelp,
                 const char* outHelp, const char* inHelp) {
  RsaOptions& o = Options();
  CLI::App* sub = rsa->add_subcommand(name, about);
  sub->add_option("--key", o.key, keyHelp)->required()->check(NotEmpty());
  sub->add_option("-o,--output", o.out, outHelp)->check(NotEmpty());
  sub->add_option("IN", o.in, inHelp)->check(NotEmpty());
  // `name` is captured as a pointer and read when the command runs, so callers must pass text that
  // lives that long, such as a literal.
  sub->callback([name, &o] {
    // Standard input can be read only once, so this comes before the module opens anything. It is
    // a usage error, unlike a failure in the work itself.
    AtMostOneStdin({{"--key", o.key}, {"IN", o.in}});
    // Ciphertext and signatures are binary; a decrypted message may well be text, so it may go to
    // a terminal.
    if (std::string(name) != "decrypt") RefuseBinaryOnTerminal(o.out);
    RunRsa(name, o);
  });
}

}  // namespace

void AddRsaCommands(CLI::App& app) {
  RsaOptions& o = Options();
  CLI::App* rsa = app.add_subcommand(
      "rsa", "RSA-1024 key records (hex PKCS#1 DER), PKCS#1 v1.5 encryption and signatures");
  // A bare qz rsa is therefore a usage error, not a command that does nothing.
  rsa->require_subcommand(1);

  CLI::App* keygen = rsa->add_subcommand("keygen", "Make a key pair as two record files");
  keygen->add_option("--public", o.pub, "the public record file")->required()->check(NotEmpty());
  keygen->add_option("--private", o.priv, "the private record file, created 0600")
      ->required()
      ->check(NotEmpty());
  keygen->add_flag("--force", o.force, "replace existing key files");
  // Both results go to named files, so there is no standard input to share and no terminal to
  // protect.
  keygen->callback([&o] { RunRsa("keygen", o); });

  // The 117 comes from the padding: 1024 bits are 128 bytes, and PKCS#1 v1.5 encryption takes at
  // least 11 of them.
  AddKeyInOut(rsa, "encrypt", "Encrypt IN (at most 117 bytes for 1024 bits)",
              "the public record file", "where the ciphertext goes (default: stdout)",
              "the message (default or -: stdin)");
  AddKeyInOut(rsa, "decrypt", "Decrypt IN", "the private record file",
              "where the message goes (default: stdout); a new file is 0600",
              "the ciphertext (default or -: stdin)");
  AddKeyInOut(rsa, "sign",
              "Sign IN (RSASSA-PKCS1-v1_5 with SHA-256, as openssl dgst -sha256 -sign)",
              "the private record file", "where the signature goes (default: stdout)",
              "the message (default or -: stdin)");

  CLI::App* verify =
      rsa->add_subcommand("verify", "Check IN's signature; prints \"IN: signature good\"");
  verify->add_option("--key", o.key, "the public record file")->required()->check(NotEmpty());
  verify->add_option("--signature", o.signature, "the signature file")
      ->required()
      ->check(NotEmpty());
  verify->add_option("IN", o.in, "the message (default or -: stdin)")->check(NotEmpty());
  verify->callback([&o] {
    // All three inputs are compared, since any two of them could name standard input, also by way
    // of /dev/stdin.
    AtMostOneStdin({{"--key", o.key}, {"--signature", o.signature}, {"IN", o.in}});
    RunRsa("verify", o);
  });

  CLI::App* imp = rsa->add_subcommand(
      "import", "Make a record of an RSA key in PEM or DER (PKCS#1, PKCS#8, SubjectPublicKeyInfo)");
  imp->add_flag("--public", o.publicOnly, "keep only the public half of a private key");
  imp->add_option("KEYFILE", o.in, "the key file (- : stdin)")->required()->check(NotEmpty());
  imp->add_option("-o,--output", o.out, "the record file (default: stdout)")->check(NotEmpty());
  imp->add_flag("--force", o.force, "replace an existing file");
  // One input needs no check for a shared standard input, and a record is hex text, so a terminal
  // may show it.
  imp->callback([&o] { RunRsa("import", o); });

  CLI::App* exp = rsa->add_subcommand(
      "export", "Write a record's key as PEM or DER (PKCS#8 or SubjectPublicKeyInfo)");
  exp->add_option("RECORD", o.key, "the record file")->required()->check(NotEmpty());
  // Any other form is refused while parsing, so the callback need only tell der from the rest.
  exp->add_option("--form", o.form, "pem (the default) or der")
      ->check(CLI::IsMember({"pem", "der"}));
  exp->add_option("-o,--output", o.out, "where the key goes (default: stdout; DER not a terminal)")
      ->check(NotEmpty());
  exp->add_flag("--force", o.force, "replace an existing file with a private key");
  exp->callback([&o] {
    // DER is binary and PEM is text, so only DER is kept off a terminal.
    if (o.form == "der") RefuseBinaryOnTerminal(o.out);
    RunRsa("export", o);
  });

  CLI::App* fingerprint = rsa->add_subcommand(
      "fingerprint",
      "Print \"SHA256:BASE64  KEY\" for each KEY: the SHA-256 of its public key's "
      "SubjectPublicKeyInfo DER in unpadded base64, the kid of qz licence issue --kid; "
      "openssl pkey -in KEY -pubout -outform DER | openssl dgst -sha256 -binary | base64 | "
      "tr -d = gives the same (-pubin for a public KEY). ssh-keygen -l hashes another "
      "encoding of the key, so its value differs");
  fingerprint
      ->add_option("KEY", o.keys, "key files: PEM, DER or records, public or private (- : stdin)")
      ->required()
      ->check(NotEmpty());
  fingerprint->callback([&o] {
    // Sized beforehand because transform assigns to existing elements. Every key gets the same
    // label, so "-" given twice is refused as "KEY and KEY cannot both read standard input".
    std::vector<std::pair<std::string, std::string>> inputs(o.keys.size());
    std::transform(o.keys.begin(), o.keys.end(), inputs.begin(),
                   [](const std::string& k) { return std::make_pair(std::string("KEY"), k); });
    AtMostOneStdin(inputs);
    RunRsa("fingerprint", o);
  });
}

}  // namespace qzcli
