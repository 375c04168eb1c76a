// The GFNI/AVX2 path's own source, compiled against SIMDe: its instructions
// with Intel's semantics in portable code, so that the path runs on any
// processor.
#ifndef QZ_ARIA_SIMDE
#define QZ_ARIA_SIMDE 1
#endif
#include "aria/aria_gfni_avx2.cpp"
