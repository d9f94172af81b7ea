// The wide form of the residue kernels, for processors with AVX2 and FMA:
// up to avx2_kernel_width candidates per call, 16 vectors of 4 lanes walked
// side by side so that the chains hide each other's latency. Unlike the
// four-lane forms it says which lanes hit, so that the batch test recomputes
// exactly only those. Call only where cpu_has_avx2_fma() holds.
#pragma once
#include <cstdint>

#include "search/kernels/wide_plan.h"

// Batches whose moduli all lie below this bound take the double-precision
// path; the rest take the integer path, valid below 2^62.
inline constexpr uint64_t avx2_fma_bound = uint64_t{1} << 52;

// Screens primes[0 .. count-1] (count <= avx2_kernel_width, entries past the
// width ignored; odd, 3 <= p < 2^62, any order, repeats allowed): each lane starts from residue 2 at
// n = start and is multiplied by n = start+1, ..., end (by start+1 alone when
// end <= start). Sets bit i of *hit_lanes for every lane i whose residue was
// 1 or p - 1 after some step; returns nonzero when any bit is set. Lanes keep
// being tracked after their first hit. The set never misses a hit; for a
// composite modulus that shares a factor with a multiplier it may hold a
// false alarm. No alignment is required of primes.
uint32_t factorial_kernel_avx2(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                               uint64_t* hit_lanes);

// The same over the sentinel-ended prime table: residues start at 2 and are
// multiplied by each table entry q <= end from table_position on.
uint32_t primorial_kernel_avx2(const uint32_t* table_position, const uint64_t* primes, uint32_t count,
                               uint32_t end, uint64_t* hit_lanes);

