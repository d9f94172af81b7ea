// The AVX-512 IFMA form of the residue kernels, for processors with
// AVX-512 F, DQ, VL and IFMA: the register walk of the AVX-512 form
// (search/kernels/kernel_avx512.h) with a step of two 52-bit multiply-adds
// (vpmadd52luq) in place of two 64-bit products, for batches below
// ifma_modulus_bound; a batch reaching it is the AVX-512 form's.
// Call only where cpu_has_avx512_ifma() holds.
#pragma once
#include <cstdint>

// The moduli the IFMA step takes: p < 2^51 (its residues are 52-bit
// mantissas of 1.5 * 2^52 + t, |t| < 2^51).
inline constexpr uint64_t ifma_modulus_bound = uint64_t{1} << 51;

// As factorial_kernel_avx512 and primorial_kernel_avx512, lane for lane.
uint32_t factorial_kernel_avx512_ifma(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                                      uint64_t* hit_lanes);
uint32_t primorial_kernel_avx512_ifma(const uint32_t* table_position, const uint64_t* primes, uint32_t count,
                                      uint32_t end, uint64_t* hit_lanes);
