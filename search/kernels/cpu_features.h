// What the processor offers, through CPUID and XGETBV queries that tests
// may replace.
#pragma once
#include <cstdint>

// Fills regs with EAX, EBX, ECX, EDX of CPUID for leaf (subleaf 0).
using cpuid_query_fn = void (*)(uint32_t leaf, uint32_t regs[4]);
extern cpuid_query_fn cpuid_query;
void cpuid_hardware(uint32_t leaf, uint32_t regs[4]);

// XCR0, the register states that the operating system saves; asked only
// when CPUID reports OSXSAVE, as XGETBV faults otherwise.
using xgetbv_query_fn = uint64_t (*)();
extern xgetbv_query_fn xgetbv_query;
uint64_t xgetbv_hardware();

// 1 when CPUID leaf 1 reports SSE2 (and leaf 0 reports a leaf above 0).
int cpu_has_sse2();
// 1 when the processor has AVX2 and FMA and the operating system saves the
// SSE and AVX register states, so that 256-bit code may run.
int cpu_has_avx2_fma();
