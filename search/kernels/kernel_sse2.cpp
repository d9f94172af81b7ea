#include "search/kernels/kernels.h"
uint32_t factorial_kernel_sse2(uint32_t, uint32_t, const uint64_t*, const uint64_t*) { return 1; }
uint32_t primorial_kernel_sse2(const uint32_t*, const uint64_t*, uint32_t) { return 1; }
