#include "search/kernels/cpu_features.h"
#include "search/kernels/cpu_features_internal.h"

#include <cpuid.h>

void cpuid_hardware(uint32_t leaf, uint32_t regs[4]) {
  __cpuid_count(leaf, 0, regs[0], regs[1], regs[2], regs[3]);
}

// Inline assembly rather than the intrinsic, which would need -mxsave for
// this baseline unit.
uint64_t xgetbv_hardware() {
  uint32_t low, high;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
}

cpuid_query_fn cpuid_query = cpuid_hardware;
xgetbv_query_fn xgetbv_query = xgetbv_hardware;

int cpu_has_sse2() {
  uint32_t regs[4] = {0, 0, 0, 0};
  cpuid_query(0, regs);
  if (regs[0] == 0) return 0;  // leaf 1 is not there to ask
  cpuid_query(1, regs);
  return static_cast<int>((regs[3] >> 26) & 1);
}

int cpu_has_avx2_fma() {
  constexpr uint32_t fma = 1u << 12, osxsave = 1u << 27, avx = 1u << 28;
  constexpr uint64_t sse_and_avx_state = 0x6;  // XCR0 bits 1 (XMM) and 2 (YMM)
  constexpr uint32_t avx2 = 1u << 5;           // leaf 7, EBX
  uint32_t regs[4] = {0, 0, 0, 0};
  cpuid_query(0, regs);
  const uint32_t max_leaf = regs[0];
  if (max_leaf < 7) return 0;
  cpuid_query(1, regs);
  if ((regs[2] & (fma | osxsave | avx)) != (fma | osxsave | avx)) return 0;
  if ((xgetbv_query() & sse_and_avx_state) != sse_and_avx_state) return 0;
  cpuid_query(7, regs);
  return (regs[1] & avx2) ? 1 : 0;
}

int cpu_has_avx512() {
  constexpr uint32_t avx512f = 1u << 16, avx512dq = 1u << 17, avx512vl = 1u << 31;  // leaf 7, EBX
  constexpr uint64_t avx512_state = 0xE0;  // XCR0 bits 5 to 7: opmask, ZMM0-15 upper halves, ZMM16-31
  if (!cpu_has_avx2_fma()) return 0;  // the leaves, OSXSAVE and the AVX state are checked there
  if ((xgetbv_query() & avx512_state) != avx512_state) return 0;
  uint32_t regs[4] = {0, 0, 0, 0};
  cpuid_query(7, regs);
  constexpr uint32_t wanted = avx512f | avx512dq | avx512vl;
  return (regs[1] & wanted) == wanted ? 1 : 0;
}

int cpu_has_avx512_ifma() {
  constexpr uint32_t avx512ifma = 1u << 21;  // leaf 7, EBX
  if (!cpu_has_avx512()) return 0;
  uint32_t regs[4] = {0, 0, 0, 0};
  cpuid_query(7, regs);
  return (regs[1] & avx512ifma) ? 1 : 0;
}
