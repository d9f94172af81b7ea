#include "search/kernels/cpu_features.h"

#include <cpuid.h>

void cpuid_hardware(uint32_t leaf, uint32_t regs[4]) {
  __cpuid_count(leaf, 0, regs[0], regs[1], regs[2], regs[3]);
}

cpuid_query_fn cpuid_query = cpuid_hardware;

int cpu_has_sse2() {
  uint32_t regs[4] = {0, 0, 0, 0};
  cpuid_query(0, regs);
  if (regs[0] == 0) return 0;  // leaf 1 is not there to ask
  cpuid_query(1, regs);
  return static_cast<int>((regs[3] >> 26) & 1);
}
