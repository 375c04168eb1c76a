// Key records as OpenSSL keys, for the modules that sign and verify through
// OpenSSL themselves (licences). Not installed: inside the project only.
#pragma once

#include <qz/rsa.h>

#include <cstddef>

#include <openssl/evp.h>

namespace qz {

// The key of a usable record of the kind asked for (the rules in qz/rsa.h), for
// the caller to free with EVP_PKEY_free; null when the record is not usable.
EVP_PKEY* RecordKey(const RSA_KEY& record, bool isPrivate);

// The same for DER of PKCS#1 (RSAPublicKey, or RSAPrivateKey when isPrivate)
// held to the records' rules; a private key's DER must fit a record.
EVP_PKEY* Pkcs1Key(const unsigned char* der, std::size_t len, bool isPrivate);

}  // namespace qz
