// ARIA's lookup tables (4 KiB plus the key-schedule constants). Internal to the
// aria module; not installed.
#pragma once

#include <cstdint>

namespace qz_aria {
// Hidden: reached PC-relative even in a shared build.
#define QZ_ARIA_TABLE extern __attribute__((visibility("hidden")))
QZ_ARIA_TABLE const std::uint32_t S1[256];  // SB1(x) * 0x00010101
QZ_ARIA_TABLE const std::uint32_t S2[256];  // SB2(x) * 0x01000101
QZ_ARIA_TABLE const std::uint32_t X1[256];  // SB3(x) * 0x01010001
QZ_ARIA_TABLE const std::uint32_t X2[256];  // SB4(x) * 0x01010100
QZ_ARIA_TABLE const std::uint32_t KRK[3][4];
}  // namespace qz_aria
