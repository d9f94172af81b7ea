#include "search/kernels/kernels.h"
uint32_t factorial_kernel_x87(uint32_t, uint32_t, const uint64_t*, const uint64_t*) { return 1; }
uint32_t primorial_kernel_x87(const uint32_t*, const uint64_t*, uint32_t) { return 1; }
