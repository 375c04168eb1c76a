// Key records beside the key files of other tools: reading PEM or DER keys into
// records, writing records' keys as PEM or DER, and saying in words why the
// library refuses a record. Shared by the qz command's rsa module and the Python
// module; it uses OpenSSL's decoders and encoders and is not part of libqz.
// Every function returns "" on success, or the reason for a refusal.
#pragma once

#include <qz/rsa.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qz {

// Bytes that may hold a key: wiped before their memory goes.
class KeyBytes {
 public:
  KeyBytes() = default;
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  ~KeyBytes();
  void Assign(const unsigned char* p, std::size_t n);
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

// A key file in PEM or DER (PKCS#1, PKCS#8 or SubjectPublicKeyInfo; not
// encrypted) as a record that the library reads; its public half only when
// publicOnly. *isPrivate tells which kind the record holds.
std::string ImportKey(const unsigned char* data, std::size_t len, bool publicOnly, RSA_KEY* record,
                      bool* isPrivate);

// A record's key as PEM (pem) or DER: PKCS#8 PrivateKeyInfo for a private key,
// SubjectPublicKeyInfo for a public one or when publicOnly.
std::string ExportKey(const RSA_KEY& record, bool pem, bool publicOnly, KeyBytes* out,
                      bool* isPrivate);

// Why the library refuses a record for `use` ("encryption", "signing", ...),
// which needs a private key when wantPrivate.
std::string WhyUnusable(const RSA_KEY& record, bool wantPrivate, const std::string& use);

// The modulus length in bytes of the key in a record, or 0 when it is unreadable.
std::size_t ModulusBytes(const RSA_KEY& record);

}  // namespace qz
