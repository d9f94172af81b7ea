// What the processor offers, through a CPUID query that tests may replace.
#pragma once
#include <cstdint>

// Fills regs with EAX, EBX, ECX, EDX of CPUID for leaf (subleaf 0).
using cpuid_query_fn = void (*)(uint32_t leaf, uint32_t regs[4]);
extern cpuid_query_fn cpuid_query;
void cpuid_hardware(uint32_t leaf, uint32_t regs[4]);

// 1 when CPUID leaf 1 reports SSE2 (and leaf 0 reports a leaf above 0).
int cpu_has_sse2();
