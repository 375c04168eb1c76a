// MD5 (RFC 1321) over byte buffers, as a class acting on an explicit context, and
// the digest of a whole buffer as text. MD5 is broken for collision resistance:
// it is kept only because the machine identifier is defined by it.
// None of these routines checks its arguments.
// MD5_CTX is also the name of a struct in OpenSSL's deprecated <openssl/md5.h>,
// so the two cannot meet in one source file: build that file with
// OPENSSL_NO_DEPRECATED_3_0 defined (which leaves md5.h empty), or keep the
// OpenSSL code in a file of its own.
#pragma once

#include <cstdint>
#include <string>

#include <qz/export.h>

// Chaining value A..D, the bit count (low word first) and the pending bytes of
// the current block: (count[0] / 8) mod 64 of them.
struct MD5_CTX {
  std::uint32_t state[4];
  std::uint32_t count[2];
  unsigned char buffer[64];
};

class QZ_API CMD5 {
 public:
  CMD5();
  virtual ~CMD5();
  CMD5(const CMD5&) = default;
  CMD5& operator=(const CMD5&) = default;

  // Starts a digest in *context, whatever state it was in.
  void MD5Init(MD5_CTX* context);
  // Absorbs inputLen bytes of input; complete blocks are compressed where they lie.
  void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputLen);
  // Writes the 16-byte digest and sets every byte of *context to zero; the context
  // needs MD5Init again before further use.
  void MD5Final(unsigned char digest[16], MD5_CTX* context);
};

// MD5 of length bytes at data as 32 lowercase hexadecimal characters. The only
// failure is std::bad_alloc from the result string.
QZ_API std::string DoMD5(const unsigned char* data, unsigned long length);
