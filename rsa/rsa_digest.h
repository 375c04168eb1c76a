// Signatures over a SHA-256 digest that the caller has already made, for
// callers that hash a stream as they read it (the qz command). RsaStuff::Sign
// and RsaStuff::Verify are these over the digest of a whole buffer; the same
// contracts hold. Not installed: inside the project only.
#pragma once

#include <qz/rsa.h>

namespace qz {

constexpr unsigned kSha256Size = 32;

// digest: kSha256Size bytes. Returns 1 with the signature in sig and its length
// at *sigLen (in, the capacity); 0 with *sigLen untouched and nothing written.
int SignDigest(const RSA_KEY* privKey, const unsigned char* digest, unsigned char* sig,
               int* sigLen);

// 1 when sig is a valid signature of the digest under the public record; 0 else.
int VerifyDigest(const RSA_KEY* pubKey, const unsigned char* digest, const unsigned char* sig,
                 int sigLen);

}  // namespace qz
