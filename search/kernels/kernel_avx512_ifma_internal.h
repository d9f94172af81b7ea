// What tests and benchmarks of the AVX-512 IFMA kernels force or look into,
// as kernel_avx512_internal.h says for the AVX-512 form.
#pragma once
#include <cstdint>

#include "search/kernels/kernel_avx512_ifma.h"
#include "search/kernels/wide_plan.h"

uint32_t factorial_kernel_avx512_ifma_planned(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                                              uint64_t* hit_lanes, avx2_kernel_plan plan);
uint32_t primorial_kernel_avx512_ifma_planned(const uint32_t* table_position, const uint64_t* primes,
                                              uint32_t count, uint32_t end, uint64_t* hit_lanes,
                                              avx2_kernel_plan plan);
