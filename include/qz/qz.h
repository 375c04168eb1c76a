// libqz: machine identity, MD5, ARIA and RSA helpers, and licences. Including this header
// declares every exported type and function.
//
// Conventions shared by all modules:
// - Callers own every record and buffer they pass; the library keeps none of
//   them, and its own scratch memory lives for one call.
// - Results: true/1 for success, false/0 or a null pointer for failure, and a
//   length where one is returned. Nothing prints, logs or throws on its own
//   account (std::bad_alloc from DoMD5's string apart). Three results need a
//   second look: RsaStuff::PublicEncrypt returns 1 whenever the key was read and
//   puts the outcome in *outLen (-1: the encryption failed); PrivateDecrypt's 0
//   also covers an empty plaintext (*outLen 0); and Aria::Encrypt/Decrypt return
//   0 both for empty input and for a destination smaller than the padded length.
// - Capacities travel in and lengths out through an int pointer where a function
//   says so. A call refused for its arguments (a null pointer, a capacity too
//   small, an unusable key record) leaves its outputs untouched, except that
//   Aria::Encrypt/Decrypt of 0 bytes zero all dstCap bytes of dst, and
//   PrivateDecrypt zeroes out over the capacity whenever it has read the key,
//   also when the decryption then fails.
// - Aria::Encrypt/Decrypt check dstCap, and the RSA functions their pointers,
//   records and capacities; Crypt, the ARIA key setups and MD5 check nothing:
//   their limits are the caller's.
// - Threads: every function may be called from several threads at once, on
//   separate buffers (a finished ARIA schedule may be shared, since Crypt only
//   reads it), except QZ_GetCurrentMachineID, whose one static result buffer is
//   not for concurrent use, and RsaStuff::CleanUp, which releases only the
//   calling thread's OpenSSL state (each thread that used RSA may call it).
#pragma once

#include <qz/aria.h>
#include <qz/digest.h>
#include <qz/identity.h>
#include <qz/licence.h>
#include <qz/machine.h>
#include <qz/rsa.h>
#include <qz/tool.h>
