#include "search/kernels/cpu_features.h"
#include <cpuid.h>
void cpuid_hardware(uint32_t leaf, uint32_t regs[4]) {
  __cpuid_count(leaf, 0, regs[0], regs[1], regs[2], regs[3]);
}
cpuid_query_fn cpuid_query = cpuid_hardware;
int cpu_has_sse2() { return 0; }
