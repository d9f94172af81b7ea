// The AVX-512 form of the residue kernels, for processors with AVX-512 F,
// DQ and VL: the groups of fused steps of the AVX2 form
// (search/kernels/kernel_avx2.h) on avx512_kernel_width lanes, as 16
// vectors of 8 lanes with one arithmetic for every modulus below 2^62.
// Call only where cpu_has_avx512() holds.
#pragma once
#include <cstdint>

// As factorial_kernel_avx2 and primorial_kernel_avx2, lane for lane, for
// count <= avx512_kernel_width; hit_lanes is a mask of hit_words(count)
// words (kernel_choice.h).
uint32_t factorial_kernel_avx512(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                                 uint64_t* hit_lanes);
uint32_t primorial_kernel_avx512(const uint32_t* table_position, const uint64_t* primes, uint32_t count,
                                 uint32_t end, uint64_t* hit_lanes);
