// Keys through OpenSSL for the code that reads key files and licence keys
// (common/key_files.cpp, licence/): the holders that free OpenSSL's objects,
// a mark that keeps one call's reports out of the caller's error queue, and
// the readers of keys in PEM, DER and key records. Header-only, so that each
// program or module that compiles those files takes it as they do.
// Internal; OpenSSL 3's current interface.
#pragma once

#include <qz/licence.h>
#include <qz/rsa.h>

#include <cctype>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/text.h"
#include "common/wipe.h"
#include "rsa/rsa_keys.h"

namespace qz::keys {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
struct EncoderFree {
  void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL's reports of one call stay out of the caller's error queue.
struct ErrorQueueMark {
  ErrorQueueMark() { ERR_set_mark(); }
  ~ErrorQueueMark() { ERR_pop_to_mark(); }
  ErrorQueueMark(const ErrorQueueMark&) = delete;
  ErrorQueueMark& operator=(const ErrorQueueMark&) = delete;
};

// Bytes that may hold a private key: wiped when they go.
struct KeyDer {
  unsigned char* data = nullptr;
  long len = 0;
  KeyDer() = default;
  KeyDer(const KeyDer&) = delete;
  KeyDer& operator=(const KeyDer&) = delete;
  ~KeyDer() { OPENSSL_clear_free(data, static_cast<std::size_t>(len)); }
};

// A key OpenSSL's decoders read: PEM or DER, PKCS#1, PKCS#8 or
// SubjectPublicKeyInfo (`structure` null), or only PKCS#1 DER (`structure`
// "type-specific"); of type `type`, or any with null; never an encrypted one.
// Bytes after the key are counted in *trailing.
inline Pkey DecodeKey(const unsigned char* data, std::size_t len, const char* input,
                      const char* structure, const char* type, std::size_t* trailing = nullptr) {
  EVP_PKEY* key = nullptr;
  const std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, input, structure, type, 0, nullptr, nullptr));
  const auto noPassphrase = [](char*, std::size_t, std::size_t*, const OSSL_PARAM*, void*) {
    return 0;
  };
  if (!ctx || OSSL_DECODER_CTX_set_passphrase_cb(ctx.get(), noPassphrase, nullptr) != 1 ||
      OSSL_DECODER_from_data(ctx.get(), &data, &len) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  if (trailing != nullptr) *trailing = len;
  return Pkey(key);
}

inline bool Bits(EVP_PKEY* key) {
  const int bits = EVP_PKEY_get_bits(key);
  return bits >= 1024 && bits <= 4096;
}

// An RSA key (not RSA-PSS) with an odd public exponent of at least 3.
inline Pkey Rsa(EVP_PKEY* raw, bool checkBits) {
  Pkey key(raw);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return nullptr;
  if (checkBits && !Bits(key.get())) return nullptr;
  BIGNUM* e = nullptr;
  const bool sound = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
                     BN_is_odd(e) && BN_num_bits(e) >= 2;
  BN_free(e);
  return sound ? std::move(key) : nullptr;
}

// An EC key on P-256 (prime256v1).
inline bool IsP256(EVP_PKEY* key) {
  char name[32] = {};
  std::size_t len = 0;
  return EVP_PKEY_is_a(key, "EC") == 1 &&
         EVP_PKEY_get_group_name(key, name, sizeof name, &len) == 1 &&
         (std::strcmp(name, "prime256v1") == 0 || std::strcmp(name, "P-256") == 0);
}

// The JWS algorithm a key signs with: "RS256" for RSA, "ES256" for EC on
// P-256, "EdDSA" for Ed25519; "" for any other key.
inline const char* Algorithm(EVP_PKEY* key) {
  if (key == nullptr) return "";
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) return "RS256";
  if (EVP_PKEY_is_a(key, "ED25519") == 1) return "EdDSA";
  return IsP256(key) ? "ES256" : "";
}

// A key of one of the licence algorithms: RSA as Rsa() takes it, EC on P-256,
// or Ed25519.
inline Pkey Usable(EVP_PKEY* raw, bool checkBits) {
  if (raw != nullptr && EVP_PKEY_get_base_id(raw) == EVP_PKEY_RSA) return Rsa(raw, checkBits);
  Pkey key(raw);
  return key && *Algorithm(key.get()) != '\0' ? std::move(key) : nullptr;
}

// DER of a key: PKCS#1, SEC 1 or PKCS#8 for a private key, PKCS#1 or
// SubjectPublicKeyInfo for a public one. It must end where the key ends.
inline Pkey FromDer(const unsigned char* der, std::size_t len, bool isPrivate) {
  if (len == 0 || len > kMaxLicenceSize) return nullptr;
  if (Pkey fast{Pkcs1Key(der, len, isPrivate)}) return fast;
  const unsigned char* p = der;
  const auto n = static_cast<long>(len);
  EVP_PKEY* key = isPrivate ? d2i_AutoPrivateKey_ex(nullptr, &p, n, nullptr, nullptr)
                            : d2i_PUBKEY_ex(nullptr, &p, n, nullptr, nullptr);
  if (key != nullptr && p != der + len) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return Pkey(key);
}

// PEM of a key, as DER of the kind its label names; an encrypted key is refused.
inline Pkey FromPem(const unsigned char* pem, std::size_t len, bool isPrivate) {
  const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem, static_cast<int>(len)));
  char* name = nullptr;
  char* header = nullptr;
  KeyDer der;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der.data, &der.len) != 1) return nullptr;
  const std::string label = name, headers = header;
  OPENSSL_free(name);
  OPENSSL_free(header);
  if (!headers.empty()) return nullptr;  // Proc-Type: an encrypted key
  const auto n = static_cast<std::size_t>(der.len);
  if (isPrivate &&
      (label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY")) {
    return FromDer(der.data, n, true);
  }
  if (!isPrivate && label == "PUBLIC KEY") return FromDer(der.data, n, false);
  if (!isPrivate && label == "RSA PUBLIC KEY") return Pkey(Pkcs1Key(der.data, n, false));
  return nullptr;
}

// A record's text: hex digits, and at most one newline (LF or CRLF) after
// them, which the record reader takes.
inline bool RecordText(const unsigned char* p, std::size_t n, RSA_KEY* record) {
  std::size_t digits = n;
  if (digits > 0 && p[digits - 1] == '\n') --digits;
  if (digits > 0 && digits < n && p[digits - 1] == '\r') --digits;
  if (digits == 0 || n > sizeof record->text) return false;
  for (std::size_t i = 0; i < digits; ++i) {
    if (std::isxdigit(p[i]) == 0) return false;
  }
  std::memcpy(record->text, p, n);
  record->length = static_cast<std::int32_t>(n);
  return true;
}

// A licence key in any of its forms (a record's text, PEM, DER), of the kind
// asked for: an RSA key of 1024 to 4096 bits (any size with !checkBits), an
// EC key on P-256 or an Ed25519 key, one key a
// text (a second PEM block, or bytes after the key, refuse it), at most
// kMaxLicenceSize bytes.
inline Pkey ReadLicenceKey(const unsigned char* data, std::size_t len, bool isPrivate,
                           bool checkBits = true) {
  // No key file is larger; OpenSSL's readers take lengths as int.
  if (data == nullptr || len > kMaxLicenceSize) return nullptr;
  RSA_KEY record;
  Pkey key;
  if (RecordText(data, len, &record)) {
    key.reset(RecordKey(record, isPrivate));
    Wipe(&record, sizeof record);
  } else if (len >= 10 && std::memcmp(data, "-----BEGIN", 10) == 0) {
    // One key, as from DER: a second one, or anything but blanks after it, refuses the file.
    if (!AfterPemKey(reinterpret_cast<const char*>(data), len).empty()) return nullptr;
    key = FromPem(data, len, isPrivate);
  } else {
    key = FromDer(data, len, isPrivate);
  }
  return Usable(key.release(), checkBits);
}

}  // namespace qz::keys
