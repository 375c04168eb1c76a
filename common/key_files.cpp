#include "common/key_files.h"

#include <cstring>
#include <memory>
#include <string>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/openssl_keys.h"
#include "common/text.h"
#include "common/wipe.h"

namespace qz {
namespace {

using keys::DecodeKey;
using keys::EncoderFree;
using keys::ErrorQueueMark;
using keys::Pkey;

bool IsPrivate(EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  const bool has = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1;
  BN_clear_free(d);
  return has;
}

// The key in a record, read by OpenSSL.
Pkey KeyOf(const RSA_KEY& record, std::size_t* trailing = nullptr) {
  if (record.length < 0 || record.length > static_cast<int>(sizeof record.text)) return nullptr;
  unsigned char der[sizeof record.text / 2 + 1];
  int len = sizeof der;
  Pkey key;
  if (RsaStuff::ByteDecode(reinterpret_cast<const unsigned char*>(record.text), record.length, der,
                           &len) == 1) {
    key = DecodeKey(der, static_cast<std::size_t>(len), "DER", "type-specific", "RSA", trailing);
  }
  Wipe(der, sizeof der);
  return key;
}

// What makes a key's public half unfit for the library, or "": its own rules.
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

// Encodes a key with one of OpenSSL's encoders, cleansing its buffer.
bool Encode(EVP_PKEY* key, int selection, const char* type, const char* structure, KeyBytes* out) {
  const std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, selection, type, structure, nullptr));
  unsigned char* data = nullptr;
  std::size_t len = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) return false;
  out->Assign(data, len);
  OPENSSL_clear_free(data, len);
  return true;
}

// An OpenSSH key or an SSH2 public key (RFC 4716), which OpenSSL does not read:
// what it is and the ssh-keygen line that converts it, or "".
std::string SshKey(const std::string& head) {
  const std::size_t start = head.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  const std::string text = head.substr(start);
  if (text.rfind("-----BEGIN OPENSSH PRIVATE KEY-----", 0) == 0) {
    return "an OpenSSH private key: ssh-keygen -p -m PEM -f FILE rewrites it as PEM, in place "
           "(copy it first)";
  }
  if (text.rfind("---- BEGIN SSH2 PUBLIC KEY ----", 0) == 0) {
    return "an SSH2 public key (RFC 4716): ssh-keygen -i -f FILE > FILE.ssh, then ssh-keygen -e "
           "-m PKCS8 -f FILE.ssh > FILE.pem convert it";
  }
  // "TYPE AAAA... [comment]", one line of an OpenSSH public key file.
  const std::size_t space = text.find(' ');
  const std::string type = text.substr(0, space);
  if (space == std::string::npos || type.empty() || text.compare(space + 1, 4, "AAAA") != 0 ||
      type.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-@.") != std::string::npos) {
    return "";
  }
  if (type == "ssh-rsa") {
    return "an OpenSSH public key: ssh-keygen -e -m PKCS8 -f FILE > FILE.pem converts it";
  }
  return "an OpenSSH public key of type " + type + ": only an ssh-rsa key converts to a record";
}

// What a key file holds when no RSA key can be read from it.
std::string NotRsa(const unsigned char* data, std::size_t len) {
  const std::string head(reinterpret_cast<const char*>(data), len < 4096 ? len : 4096);
  std::string ssh = SshKey(head);
  if (!ssh.empty()) return ssh;
  if (head.find("ENCRYPTED") != std::string::npos) {
    return "an encrypted key, which is not read: decrypt it first (openssl pkey)";
  }
  const Pkey other = DecodeKey(data, len, nullptr, nullptr, nullptr);
  if (other)
    return std::string("a key of type ") + EVP_PKEY_get0_type_name(other.get()) + ", not RSA";
  return "not a key in PEM or DER";
}

}  // namespace

KeyBytes::~KeyBytes() { Wipe(bytes_.data(), bytes_.size()); }

void KeyBytes::Assign(const unsigned char* p, std::size_t n) {
  Wipe(bytes_.data(), bytes_.size());
  std::vector<unsigned char>(p, p + n).swap(bytes_);
}

std::string ImportKey(const unsigned char* data, std::size_t len, bool publicOnly, RSA_KEY* record,
                      bool* isPrivate) {
  const ErrorQueueMark mark;
  const std::size_t start = std::string(reinterpret_cast<const char*>(data), len < 64 ? len : 64)
                                .find_first_not_of(" \t\r\n");
  const bool pem = start != std::string::npos && len - start >= 10 &&
                   std::memcmp(data + start, "-----BEGIN", 10) == 0;
  std::size_t trailing = 0;
  const Pkey key = DecodeKey(data, len, nullptr, nullptr, "RSA", &trailing);
  if (!key) return NotRsa(data, len);
  // One key per file: a second one, or bytes after it, are not silently dropped.
  if (pem) {
    std::string rest = AfterPemKey(reinterpret_cast<const char*>(data), len);
    if (!rest.empty()) return rest;
  } else if (trailing != 0) {
    return "bytes after the key";
  }
  *isPrivate = IsPrivate(key.get()) && !publicOnly;
  KeyBytes der;
  if (!Encode(key.get(), *isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, "DER",
              "type-specific", &der)) {
    return "its key cannot be encoded";
  }
  if (der.size() > 1023) {
    return "too large for a key record: " + std::to_string(der.size()) + " DER bytes, at most 1023";
  }
  RSA_KEY made{};
  made.length = sizeof made.text;
  RsaStuff::ByteEncode(der.data(), static_cast<int>(der.size()),
                       reinterpret_cast<unsigned char*>(made.text), &made.length);
  // Only a record the library reads is made.
  unsigned char probe[1024];
  int probeLen = 1;
  const bool usable =
      *isPrivate ? (RsaStuff::PrivateDecrypt(&made, probe, 0, probe, &probeLen), probeLen != 1)
                 : RsaStuff::PublicEncrypt(&made, nullptr, 0, probe, &probeLen) == 1;
  if (!usable) {
    Wipe(&made, sizeof made);
    BIGNUM* third = nullptr;
    const bool multiPrime =
        EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR3, &third) == 1;
    BN_clear_free(third);
    if (multiPrime) return "a key of more than two primes, which a key record cannot hold";
    const std::string why = Unsound(key.get());
    return "not a key the library can use" + (why.empty() ? std::string() : ": " + why);
  }
  *record = made;
  Wipe(&made, sizeof made);
  return "";
}

std::string ExportKey(const RSA_KEY& record, bool pem, bool publicOnly, KeyBytes* out,
                      bool* isPrivate) {
  const ErrorQueueMark mark;
  const Pkey key = KeyOf(record);
  if (!key) return "not an RSA key record";
  *isPrivate = IsPrivate(key.get()) && !publicOnly;
  if (!Encode(key.get(), *isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, pem ? "PEM" : "DER",
              *isPrivate ? "PrivateKeyInfo" : "SubjectPublicKeyInfo", out)) {
    return "its key cannot be encoded";
  }
  return "";
}

std::string WhyUnusable(const RSA_KEY& record, bool wantPrivate, const std::string& use) {
  const ErrorQueueMark mark;
  std::size_t trailing = 0;
  const Pkey key = KeyOf(record, &trailing);
  if (!key) return "not an RSA key record";
  if (wantPrivate && !IsPrivate(key.get())) {
    return "holds a public key; " + use + " needs the private record";
  }
  if (!wantPrivate && IsPrivate(key.get())) {
    return "holds a private key; " + use + " needs the public record";
  }
  if (trailing != 0) {
    return "not a usable key record: " + std::to_string(trailing) +
           (trailing == 1 ? " byte follows" : " bytes follow") + " the key";
  }
  const std::string why = Unsound(key.get());
  return "not a usable key record" + (why.empty() ? std::string() : ": " + why);
}

std::size_t ModulusBytes(const RSA_KEY& record) {
  const ErrorQueueMark mark;
  const Pkey key = KeyOf(record);
  return key ? static_cast<std::size_t>(EVP_PKEY_get_size(key.get())) : 0;
}

}  // namespace qz
