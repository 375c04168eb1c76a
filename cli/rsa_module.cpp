// The work of qz rsa: key pairs as record files, encryption and decryption
// through the library, and conversion between records and the PEM/DER files of
// other tools. Built into qz-rsa.so, the one part of qz that loads OpenSSL.
#include <qz/rsa.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "cli/io.h"
#include "cli/rsa_module.h"
#include "common/key_files.h"
#include "common/wipe.h"
#include "rsa/rsa_digest.h"

namespace qzcli {
namespace {

// A key record that is wiped when it goes: it may hold a private key.
struct Record {
  RSA_KEY key{};
  Record() = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record() { qz::Wipe(&key, sizeof key); }
};

// Why the library refused a record, for `use` ("encryption" and so on).
[[noreturn]] void Unusable(const std::string& path, const RSA_KEY& record, bool wantPrivate,
                           const std::string& use) {
  Fail(path, qz::WhyUnusable(record, wantPrivate, use));
}

// A key for the rsa commands: a record, or a key in PEM or DER that a record
// can hold (as qz rsa import would make it).
void ReadRsaKey(const std::string& path, RSA_KEY* key) {
  Input in(path);
  Secret bytes;
  ReadAll(in, bytes, 1 << 20);
  const std::string why = ParseKeyRecord(bytes, key);
  if (why.empty()) return;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.find_first_not_of("0123456789abcdefABCDEF\n\r \t") == std::string_view::npos) {
    Fail(in.name(), why);
  }
  bool isPrivate = false;
  const std::string problem = qz::ImportKey(bytes.data(), bytes.size(), false, key, &isPrivate);
  if (problem == "not a key in PEM or DER")
    Fail(in.name(), "not a key record, nor a key in PEM or DER");
  if (!problem.empty()) Fail(in.name(), problem);
}

void WriteRecord(Output& out, const RSA_KEY& key) {
  out.Write(key.text, static_cast<std::size_t>(key.length));
  out.Write("\n", 1);
}

// Both files or neither: the private one goes into place first, since it holds
// the public half too. Existing key files are replaced only with --force.
void Keygen(const RsaOptions& o) {
  const Force force = o.force ? Force::kGiven : Force::kNotGiven;
  Output pubOut(o.pub, Holds::kData, o.force, force), privOut(o.priv, Holds::kKey, o.force, force);
  RequireDistinct(pubOut, privOut);
  Record pub, priv;
  if (RsaStuff::GenerateKeyPair(&pub.key, &priv.key) != 1) Fail("key generation", "failed");
  WriteRecord(pubOut, pub.key);
  WriteRecord(privOut, priv.key);
  CommitAll({&privOut, &pubOut});
}

void Encrypt(const RsaOptions& o) {
  Record key;
  ReadRsaKey(o.key, &key.key);
  Input in(o.in);
  Secret message;
  ReadAll(in, message, 1024);
  unsigned char ct[1024];
  int len = 0;
  if (RsaStuff::PublicEncrypt(&key.key, message.data(), static_cast<int>(message.size()), ct,
                              &len) != 1) {
    Unusable(o.key, key.key, false, "encryption");
  }
  if (len < 0) {
    const int limit = static_cast<int>(qz::ModulusBytes(key.key)) - 11;
    Fail(in.name(), "too long for this key: " + std::to_string(message.size()) +
                        " bytes, at most " + std::to_string(limit));
  }
  Output out(o.out);
  out.Write(ct, static_cast<std::size_t>(len));
  out.Commit();
}

void Decrypt(const RsaOptions& o) {
  Record key;
  ReadRsaKey(o.key, &key.key);
  Input in(o.in);
  Secret ct, plain(1024);
  ReadAll(in, ct, 1024);
  int len = static_cast<int>(plain.size());
  const int result = RsaStuff::PrivateDecrypt(&key.key, ct.data(), static_cast<int>(ct.size()),
                                              plain.data(), &len);
  if (result == 0 && len == static_cast<int>(plain.size())) {
    Unusable(o.key, key.key, true, "decryption");
  }
  if (len < 0) {
    const std::size_t modulus = qz::ModulusBytes(key.key);
    if (modulus != 0 && ct.size() != modulus) {
      Fail(in.name(), "not a ciphertext for this key: " + std::to_string(ct.size()) +
                          " bytes, where the key's modulus is " + std::to_string(modulus));
    }
    Fail(in.name(), "does not decrypt under this key");
  }
  WarnIfOthersRead(o.key);
  Output out(o.out, Holds::kPlaintext);
  out.Write(plain.data(), static_cast<std::size_t>(len));  // 0 bytes: an empty message
  out.Commit();
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// The SHA-256 digest of an input, read in chunks: a file of any size needs no
// more memory than one chunk.
void DigestOf(Input& in, unsigned char (&digest)[qz::kSha256Size]) {
  constexpr std::size_t kChunk = 64 * 1024;
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex2(md.get(), EVP_sha256(), nullptr) != 1) Fail("SHA-256", "failed");
  std::vector<unsigned char> buf(kChunk);
  for (std::size_t n; (n = in.Read(buf.data(), kChunk)) != 0;) {
    if (EVP_DigestUpdate(md.get(), buf.data(), n) != 1) Fail("SHA-256", "failed");
  }
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &size) != 1 || size != qz::kSha256Size) {
    Fail("SHA-256", "failed");
  }
}

void Sign(const RsaOptions& o) {
  Record key;
  ReadRsaKey(o.key, &key.key);
  Input in(o.in);
  unsigned char digest[qz::kSha256Size];
  DigestOf(in, digest);
  unsigned char sig[1024];
  int len = sizeof sig;
  if (qz::SignDigest(&key.key, digest, sig, &len) != 1) Unusable(o.key, key.key, true, "signing");
  WarnIfOthersRead(o.key);
  Output out(o.out);
  out.Write(sig, static_cast<std::size_t>(len));
  out.Commit();
}

void Verify(const RsaOptions& o) {
  Record key;
  ReadRsaKey(o.key, &key.key);
  Secret sig;
  {
    Input sigIn(o.signature);
    ReadAll(sigIn, sig, 1024);
  }
  // A verification fails alike for a bad signature and an unusable record: the
  // record is tried on its own first (encrypting nothing) to tell them apart.
  unsigned char probe[1024];
  int probeLen = 0;
  if (RsaStuff::PublicEncrypt(&key.key, nullptr, 0, probe, &probeLen) != 1) {
    Unusable(o.key, key.key, false, "verification");
  }
  Input in(o.in);
  unsigned char digest[qz::kSha256Size];
  DigestOf(in, digest);
  if (qz::VerifyDigest(&key.key, digest, sig.data(), static_cast<int>(sig.size())) == 1) {
    PrintStdout(in.name() + ": signature good\n");
    return;
  }
  Fail(in.name(), "signature does not match");
}

void Import(const RsaOptions& o) {
  Input in(o.in);
  Secret file;
  ReadAll(in, file, 1 << 20);
  Record record;
  bool isPrivate = false;
  const std::string why =
      qz::ImportKey(file.data(), file.size(), o.publicOnly, &record.key, &isPrivate);
  if (!why.empty()) Fail(in.name(), why);
  Output out(o.out, isPrivate ? Holds::kKey : Holds::kData, o.force,
             o.force ? Force::kGiven : Force::kNotGiven);
  WriteRecord(out, record.key);
  out.Commit();
}

void Export(const RsaOptions& o) {
  Record record;
  ReadRsaKey(o.key, &record.key);
  qz::KeyBytes pem;  // or DER
  bool isPrivate = false;
  const std::string why = qz::ExportKey(record.key, o.form == "pem", false, &pem, &isPrivate);
  if (!why.empty()) Fail(o.key, why);
  if (isPrivate) WarnIfOthersRead(o.key);
  Output out(o.out, isPrivate ? Holds::kKey : Holds::kData, !isPrivate || o.force,
             o.force ? Force::kGiven : Force::kNotGiven);
  out.Write(pem.data(), pem.size());
  out.Commit();
}

}  // namespace
}  // namespace qzcli

extern "C" __attribute__((visibility("default"))) const char* qz_rsa_module_stamp() {
  static const std::string stamp = qzcli::RsaModuleStamp();
  return stamp.c_str();
}

extern "C" __attribute__((visibility("default"))) void qz_rsa_run(const char* command,
                                                                  const qzcli::RsaOptions* o) {
  using namespace qzcli;
  RsaStuff::Init();
  const std::string c = command;
  if (c == "keygen") Keygen(*o);
  if (c == "encrypt") Encrypt(*o);
  if (c == "decrypt") Decrypt(*o);
  if (c == "import") Import(*o);
  if (c == "export") Export(*o);
  if (c == "sign") Sign(*o);
  if (c == "verify") Verify(*o);
  if (c == "fingerprint") Fingerprint(*o);
  if (c == "licence-issue") LicenceIssue(*o);
  if (c == "licence-check") LicenceCheck(*o);
  if (c == "app-id") AppId(*o);
  RsaStuff::CleanUp();
}
