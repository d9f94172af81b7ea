// What the processor offers, through CPUID and XGETBV (the queries tests
// replace are in cpu_features_internal.h).
#pragma once
#include <cstdint>

// 1 when CPUID leaf 1 reports SSE2 (and leaf 0 reports a leaf above 0).
int cpu_has_sse2();
// 1 when the processor has AVX2 and FMA and the operating system saves the
// SSE and AVX register states, so that 256-bit code may run.
int cpu_has_avx2_fma();
// 1 when the processor also has AVX-512 F, DQ and VL and the operating
// system saves the opmask and 512-bit register states as well.
int cpu_has_avx512();
// 1 when, on top of that, the processor has AVX-512 IFMA (52-bit integer
// multiply-adds).
int cpu_has_avx512_ifma();
