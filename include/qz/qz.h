// libqz: machine identity, MD5, ARIA and RSA helpers. Including this header
// declares every exported type and function.
//
// Conventions shared by all modules:
// - Callers own every record and buffer they pass; the library keeps none of
//   them, and its own scratch memory lives for one call.
// - Success and failure are told by the result alone: true/1, false/0, a null
//   pointer, or a length of 0. Nothing prints, logs or throws on its own account
//   (std::bad_alloc from DoMD5's string apart).
// - Capacities travel in and lengths out through an int pointer where a function
//   says so; a refused call leaves its outputs untouched.
// - The cipher and MD5 routines check nothing: their limits are the caller's.
// - Only QZ_GetCurrentMachineID keeps state (its result buffer): not for
//   concurrent use. RSA is for one thread at a time.
#pragma once

#include <qz/aria.h>
#include <qz/digest.h>
#include <qz/identity.h>
#include <qz/rsa.h>
#include <qz/tool.h>
