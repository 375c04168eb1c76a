// Symbol visibility for libqz. The library is built with hidden visibility, so
// only declarations marked QZ_API are part of a shared build's interface.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define QZ_API __attribute__((visibility("default")))
#else
#define QZ_API
#endif
