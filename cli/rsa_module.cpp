// The work of qz rsa: key pairs as record files, encryption and decryption
// through the library, and conversion between records and the PEM/DER files of
// other tools. Built into qz-rsa.so, the one part of qz that loads OpenSSL.
#include <qz/rsa.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>

#include "cli/io.h"
#include "cli/rsa_module.h"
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

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
struct EncoderFree {
  void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

int NoPassphrase(char*, std::size_t, std::size_t*, const OSSL_PARAM*, void*) { return 0; }

// Any RSA key OpenSSL reads: PEM or DER, PKCS#1, PKCS#8 or SubjectPublicKeyInfo
// (`structure` null), or only PKCS#1 DER (`structure` "type-specific"); with
// `type` null, a key of any type.
Pkey Decode(const unsigned char* data, std::size_t len, const char* input, const char* structure,
            const char* type = "RSA") {
  EVP_PKEY* key = nullptr;
  const std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, input, structure, type, 0, nullptr, nullptr));
  if (!ctx || OSSL_DECODER_CTX_set_passphrase_cb(ctx.get(), NoPassphrase, nullptr) != 1 ||
      OSSL_DECODER_from_data(ctx.get(), &data, &len) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return Pkey(key);
}

bool IsPrivate(EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  const bool has = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1;
  BN_clear_free(d);
  return has;
}

// The key in a record, read by OpenSSL to describe it and to export it. Bytes
// after the key are counted in *trailing.
Pkey KeyOf(const RSA_KEY& record, std::size_t* trailing = nullptr) {
  Secret der(static_cast<std::size_t>(record.length / 2 + 1));
  int len = static_cast<int>(der.size());
  if (RsaStuff::ByteDecode(reinterpret_cast<const unsigned char*>(record.text), record.length,
                           der.data(), &len) != 1) {
    return nullptr;
  }
  EVP_PKEY* key = nullptr;
  const std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", 0, nullptr, nullptr));
  const unsigned char* p = der.data();
  std::size_t left = static_cast<std::size_t>(len);
  if (!ctx || OSSL_DECODER_from_data(ctx.get(), &p, &left) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  if (trailing != nullptr) *trailing = left;
  return Pkey(key);
}

// What makes a key's public half unfit for use, or "" when it is sound: the
// library's own rules, told in words.
std::string Unsound(EVP_PKEY* key) {
  BIGNUM *n = nullptr, *e = nullptr;
  std::string why = "its numbers cannot be read";
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1) {
    why = !BN_is_odd(n)          ? "its modulus is even"
          : BN_num_bits(n) < 512 ? "its modulus is shorter than 512 bits"
          : BN_num_bits(e) < 2   ? "its public exponent is below 3"
          : !BN_is_odd(e)        ? "its public exponent is even"
          : BN_cmp(e, n) >= 0    ? "its public exponent is not below the modulus"
                                 : "";
  }
  BN_free(n);
  BN_free(e);
  return why;
}

// Why the library refused a record, for `use` ("encryption" and so on).
[[noreturn]] void Unusable(const std::string& path, const RSA_KEY& record, bool wantPrivate,
                           const std::string& use) {
  std::size_t trailing = 0;
  const Pkey key = KeyOf(record, &trailing);
  if (!key) Fail(path, "not an RSA key record");
  if (wantPrivate && !IsPrivate(key.get())) {
    Fail(path, "holds a public key; " + use + " needs the private record");
  }
  if (!wantPrivate && IsPrivate(key.get())) {
    Fail(path, "holds a private key; " + use + " needs the public record");
  }
  if (trailing != 0) {
    Fail(path, "not a usable key record: " + std::to_string(trailing) +
                   (trailing == 1 ? " byte follows" : " bytes follow") + " the key");
  }
  const std::string why = Unsound(key.get());
  Fail(path, "not a usable key record" + (why.empty() ? std::string() : ": " + why));
}

// Encodes a key with one of OpenSSL's encoders into `out`, cleansing its buffer.
void Encode(EVP_PKEY* key, int selection, const char* type, const char* structure, Secret& out) {
  const std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, type, structure, nullptr));
  unsigned char* data = nullptr;
  std::size_t len = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) Fail("encoding the key", "failed");
  out.resize(len);
  std::memcpy(out.data(), data, len);
  OPENSSL_clear_free(data, len);
}

void WriteRecord(Output& out, const RSA_KEY& key) {
  out.Write(key.text, static_cast<std::size_t>(key.length));
  out.Write("\n", 1);
}

// Both files or neither: each is written and flushed beside its name first, and
// the private one is renamed into place first, since it holds the public half
// too. Existing key files are replaced only with --force.
void Keygen(const RsaOptions& o) {
  Output pubOut(o.pub), privOut(o.priv, Holds::kKey);
  RequireDistinct(pubOut, privOut);
  if (!o.force) {
    for (const Output* out : {&pubOut, &privOut}) {
      if (out->Existed()) {
        Fail(out->name(), "exists: keygen replaces a key file only with --force");
      }
    }
  }
  Record pub, priv;
  if (RsaStuff::GenerateKeyPair(&pub.key, &priv.key) != 1) Fail("key generation", "failed");
  WriteRecord(pubOut, pub.key);
  WriteRecord(privOut, priv.key);
  pubOut.Prepare();
  privOut.Prepare();
  privOut.Publish();
  try {
    pubOut.Publish();
  } catch (const Failure&) {
    privOut.Retract();
    throw;
  }
}

void Encrypt(const RsaOptions& o) {
  Record key;
  ReadKeyRecord(o.key, &key.key);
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
    const Pkey pkey = KeyOf(key.key);
    const int limit = pkey ? EVP_PKEY_get_size(pkey.get()) - 11 : 0;
    Fail(in.name(), "too long for this key: " + std::to_string(message.size()) +
                        " bytes, at most " + std::to_string(limit));
  }
  Output out(o.out);
  out.Write(ct, static_cast<std::size_t>(len));
  out.Commit();
}

void Decrypt(const RsaOptions& o) {
  Record key;
  ReadKeyRecord(o.key, &key.key);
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
    const Pkey pkey = KeyOf(key.key);
    const auto modulus = static_cast<std::size_t>(pkey ? EVP_PKEY_get_size(pkey.get()) : 0);
    if (modulus != 0 && ct.size() != modulus) {
      Fail(in.name(), "not a ciphertext for this key: " + std::to_string(ct.size()) +
                          " bytes, where the key's modulus is " + std::to_string(modulus));
    }
    Fail(in.name(), "does not decrypt under this key");
  }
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
  ReadKeyRecord(o.key, &key.key);
  Input in(o.in);
  unsigned char digest[qz::kSha256Size];
  DigestOf(in, digest);
  unsigned char sig[1024];
  int len = sizeof sig;
  if (qz::SignDigest(&key.key, digest, sig, &len) != 1) Unusable(o.key, key.key, true, "signing");
  Output out(o.out);
  out.Write(sig, static_cast<std::size_t>(len));
  out.Commit();
}

void Verify(const RsaOptions& o) {
  Record key;
  ReadKeyRecord(o.key, &key.key);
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

// What a key file holds when it is no RSA key that can be read: another kind of
// key, an encrypted one, or nothing OpenSSL knows.
std::string NotRsa(const Secret& file) {
  const std::string text(reinterpret_cast<const char*>(file.data()),
                         std::min<std::size_t>(file.size(), 4096));
  if (text.find("ENCRYPTED") != std::string::npos) {
    return "an encrypted key, which is not read: decrypt it first (openssl pkey)";
  }
  const Pkey other = Decode(file.data(), file.size(), nullptr, nullptr, nullptr);
  if (other) {
    return std::string("a key of type ") + EVP_PKEY_get0_type_name(other.get()) + ", not RSA";
  }
  return "not a key in PEM or DER";
}

void Import(const RsaOptions& o) {
  Input in(o.in);
  Secret file;
  ReadAll(in, file, 1 << 20);
  const Pkey key = Decode(file.data(), file.size(), nullptr, nullptr);
  if (!key) Fail(in.name(), NotRsa(file));
  const bool asPrivate = IsPrivate(key.get()) && !o.publicOnly;
  Secret der;
  Encode(key.get(), asPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, "DER", "type-specific",
         der);
  if (der.size() > 1023) {
    Fail(in.name(),
         "too large for a key record: " + std::to_string(der.size()) + " DER bytes, at most 1023");
  }
  Record record;
  record.key.length = sizeof record.key.text;
  RsaStuff::ByteEncode(der.data(), static_cast<int>(der.size()),
                       reinterpret_cast<unsigned char*>(record.key.text), &record.key.length);
  // Only a record the library reads is written.
  unsigned char probe[1024];
  int probeLen = 1;
  const bool usable =
      asPrivate ? (RsaStuff::PrivateDecrypt(&record.key, probe, 0, probe, &probeLen), probeLen != 1)
                : RsaStuff::PublicEncrypt(&record.key, nullptr, 0, probe, &probeLen) == 1;
  if (!usable) {
    BIGNUM* third = nullptr;
    const bool multiPrime =
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR3, &third) == 1;
    BN_clear_free(third);
    if (multiPrime)
      Fail(in.name(), "a key of more than two primes, which a key record cannot hold");
    const std::string why = Unsound(key.get());
    Fail(in.name(), "not a key the library can use" + (why.empty() ? std::string() : ": " + why));
  }
  Output out(o.out, asPrivate ? Holds::kKey : Holds::kData);
  WriteRecord(out, record.key);
  out.Commit();
}

void Export(const RsaOptions& o) {
  Record record;
  ReadKeyRecord(o.key, &record.key);
  const Pkey key = KeyOf(record.key);
  if (!key) Fail(o.key, "not an RSA key record");
  const bool isPrivate = IsPrivate(key.get());
  Secret pem;
  Encode(key.get(), isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, "PEM",
         isPrivate ? "PrivateKeyInfo" : "SubjectPublicKeyInfo", pem);
  Output out(o.out, isPrivate ? Holds::kKey : Holds::kData);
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
  RsaStuff::CleanUp();
}
