// What tests and benchmarks of the AVX2 kernels force or look into: the
// arithmetic path, the cap on fused steps, the final residues, the group
// size a walk takes.
#pragma once
#include <cstdint>

#include "search/kernels/kernel_avx2.h"

uint32_t factorial_kernel_avx2_planned(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                                       uint64_t* hit_lanes, avx2_kernel_plan plan);
uint32_t primorial_kernel_avx2_planned(const uint32_t* table_position, const uint64_t* primes,
                                       uint32_t count, uint32_t end, uint64_t* hit_lanes,
                                       avx2_kernel_plan plan);

// How many of the next multipliers (multipliers[0 .. available-1],
// ascending) a default walk takes into one multiplication for a batch whose
// smallest modulus is smallest_modulus and largest largest_modulus (0: the
// same), under the cap fused_steps as in the plan: 1 for a single step, 0
// when available is 0. Lets tests and benchmarks see which group size a
// walk uses.
uint32_t avx2_fused_group_size(const uint64_t* multipliers, uint32_t available, uint64_t smallest_modulus,
                               uint32_t fused_steps, uint64_t largest_modulus = 0);
