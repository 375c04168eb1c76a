// Byte-sliced ARIA on AVX2 with AES-NI; compiled with -mavx2 -maes.
#define QZ_SLICED_VAES 0
#define QZ_SLICED_ENTRY CryptSlicedAesni
#include "aria/aria_sliced_avx2.inc"
