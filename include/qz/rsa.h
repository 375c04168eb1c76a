// RSA key records (hex text of PKCS#1 DER) and RSA-1024 with PKCS#1 v1.5
// encryption over OpenSSL 3. RSA-1024 and PKCS#1 v1.5 encryption are kept only
// for compatibility with existing peers and records: both are below today's
// standards (use larger keys and OAEP for anything new).
// Callers own every buffer; each function checks the pointers and capacities it
// names, and no function keeps OpenSSL objects between calls. Every function
// leaves the calling thread's OpenSSL error queue as it found it.
#pragma once

#include <cstdint>

#include <qz/export.h>

// A key as lowercase hex text of its DER (PKCS#1 RSAPublicKey or RSAPrivateKey),
// length characters, written records ending in a NUL; the record does not say
// which kind of key it holds.
//
// A record is usable, and read the same by every operation, when all hold:
// - length, from 2 to 2048, counts an even number of hex characters and at most
//   one newline (LF or CRLF) after them, so that a record file read whole, with
//   its size as length, works; a lone CR, a second newline or one inside the
//   text make the record unusable;
// - the hex text decodes to strict DER of the expected kind (shortest length
//   forms, minimal INTEGERs, version 0 for a private key) that ends where the
//   key ends: no byte may follow it;
// - the modulus is odd and at least 512 bits long;
// - the public exponent is odd, at least 3 and below the modulus (so e = 1,
//   which would send the message in clear, and e = 0 are refused).
// Private records are held to the same rules for their public half. A record
// that breaks any of them is "not usable": the operation returns 0 and touches
// none of its outputs.
struct RSA_KEY {
  char text[2048];
  std::int32_t length;
};

namespace RsaStuff {

// Renders srcLen (>= 1) bytes as 2 * srcLen lowercase hex characters and a NUL.
// *dstLen: in, the capacity of dst, which must exceed 2 * srcLen; out, 2 * srcLen.
// Returns 1; 0 with nothing changed when a pointer is null, srcLen <= 0 or the
// capacity is too small.
QZ_API int ByteEncode(const unsigned char* src, int srcLen, unsigned char* dst, int* dstLen);

// Reads srcLen (even, >= 0) hex characters, either case, into srcLen / 2 bytes;
// no terminator is written. *dstLen: in, the capacity of dst, which must exceed
// srcLen / 2; out, srcLen / 2. A pair whose first character is not a hex digit
// gives 0, and one whose second is not gives the first digit's value. Returns 1;
// 0 with nothing changed when a pointer is null, srcLen is odd or negative, or the
// capacity is too small.
QZ_API int ByteDecode(const unsigned char* src, int srcLen, unsigned char* dst, int* dstLen);

// Loads OpenSSL's ciphers and digests without reading its configuration file.
// Safe to call again, also after CleanUp.
QZ_API void Init();

// Releases the calling thread's OpenSSL state (its error queue among it), and no
// other thread's: each thread that used RSA may call it before it ends. OpenSSL 3
// frees its global state by itself at exit, so the library stays usable: a later
// Init (or none) and the operations work as before.
QZ_API void CleanUp();

// Makes a new 1024-bit key pair (exponent 65537) and writes the public key (280
// characters) and the private key (at most 1222) into the records. Returns 1; 0
// with neither record touched when generation or encoding fails. The DER is
// written straight into cleansed scratch from the key's numbers; what OpenSSL
// itself keeps of the key while generating it is OpenSSL's to clear.
QZ_API int GenerateKeyPair(RSA_KEY* pubKey, RSA_KEY* privKey);

// Encrypts inLen bytes (at most M - 11 for an M-byte modulus) with PKCS#1 v1.5
// padding under a public-key record into out. It writes as many bytes as the
// key's modulus: 128 for the keys GenerateKeyPair makes, but a record may hold
// a larger key from elsewhere, up to 1012 bytes, so out must hold the modulus
// of any key it may be given (1024 bytes always suffice). Returns 1 when the key
// was read, with M or -1 (encryption failed) at *outLen: check *outLen too. 0
// with out and *outLen untouched when the record is not a usable public key.
QZ_API int PublicEncrypt(const RSA_KEY* key, const unsigned char* in, int inLen, unsigned char* out,
                         int* outLen);

// Decrypts inLen bytes under a private-key record. *outLen: in, the capacity of
// out; out, the plaintext length, or -1 when decryption fails or the plaintext
// does not fit. out is zeroed over the capacity and nothing is written past it.
// Returns 1 for a plaintext of at least one byte; 0 otherwise, with out and
// *outLen untouched when the record is not a usable private key or the capacity
// is negative.
// A ciphertext whose padding does not check out always fails (-1): rejection
// is explicit, also on OpenSSL releases whose default is to answer it with a
// made-up plaintext. Telling such failures to an attacker, one query at a
// time, offers a padding oracle; the record format leaves no other choice, so
// callers who can should not expose whether a decryption failed.
QZ_API int PrivateDecrypt(const RSA_KEY* key, const unsigned char* in, int inLen,
                          unsigned char* out, int* outLen);

// Signs msgLen bytes with RSASSA-PKCS1-v1_5 over SHA-256 (RFC 8017) under a
// private-key record. Deterministic: the same key and message always give the
// same signature, as `openssl dgst -sha256 -sign` makes it. *sigLen: in, the
// capacity of sig; out, the signature's length, the modulus length (128 for
// GenerateKeyPair's keys, 1024 bytes always suffice).
// Returns 1; 0 with sig and *sigLen untouched when a pointer is null, msgLen is
// negative, the record is not a usable private key or the capacity is short.
QZ_API int Sign(const RSA_KEY* privKey, const unsigned char* msg, int msgLen, unsigned char* sig,
                int* sigLen);

// Returns 1 when sig (sigLen bytes) is a valid RSASSA-PKCS1-v1_5 SHA-256
// signature of the msgLen bytes of msg under a public-key record; 0 in every
// other case: a bad signature, one of the wrong length, an unusable record (a
// private record among them), a null pointer or a negative length.
QZ_API int Verify(const RSA_KEY* pubKey, const unsigned char* msg, int msgLen,
                  const unsigned char* sig, int sigLen);

}  // namespace RsaStuff
