// Byte-sliced ARIA on AVX2 with VAES; compiled with -mavx2 -maes -mvaes.
#define QZ_SLICED_VAES 1
#define QZ_SLICED_ENTRY CryptSlicedVaes
#include "aria/aria_sliced_avx2.inc"
