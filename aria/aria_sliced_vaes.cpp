// Byte-sliced ARIA on AVX2 with VAES; compiled with -mavx2 -maes -mvaes.
// Valgrind cannot run VAES, so the constant-time check under memcheck does not
// reach this path: like the AES-NI one it shares its rounds with
// (aria_sliced_avx2.inc), it takes no address and no branch from the key or
// the data, by construction; keep it so.
#define QZ_SLICED_VAES 1
#define QZ_SLICED_ENTRY CryptSlicedVaes
#include "aria/aria_sliced_avx2.inc"
