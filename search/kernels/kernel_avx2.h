// The wide form of the residue kernels, for processors with AVX2 and FMA:
// up to avx2_kernel_width candidates per call, 16 vectors of 4 lanes walked
// side by side so that the chains hide each other's latency. Unlike the
// four-lane forms it says which lanes hit, so that the batch test recomputes
// exactly only those. Call only where cpu_has_avx2_fma() holds.
#pragma once
#include <cstdint>

inline constexpr uint32_t avx2_kernel_width = 64;  // lanes per call: one bit each in a hit mask

// Batches whose moduli all lie below this bound take the double-precision
// path; the rest take the integer path, valid below 2^62.
inline constexpr uint64_t avx2_fma_bound = uint64_t{1} << 52;

// Both paths are exact for one multiplication by a product of multipliers
// up to this bound: the walks fuse a group only while its product stays
// within it (pairs of multipliers below 2^24, triples below 2^16), except
// pairs on the double-precision path of a batch below 2^49, which go on to
// products below 2^62 (every pair of multipliers below 2^31).
inline constexpr uint64_t avx2_fused_product_limit = uint64_t{1} << 48;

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

// Which arithmetic a call uses, and how many steps one multiplication may
// take; the kernels above use avx2_arith_auto and as many steps as the
// bounds allow. Tests and benchmarks force each path and each group size
// with these. avx2_arith_fma falls back to the integer path when some
// modulus reaches avx2_fma_bound.
enum avx2_arith { avx2_arith_auto, avx2_arith_fma, avx2_arith_integer };
inline constexpr uint32_t avx2_max_fused_steps = 8;
struct avx2_kernel_plan {
  avx2_arith arith = avx2_arith_auto;
  // The most multipliers one multiplication takes: 1 walks one step at a
  // time, k takes groups of k where the bounds allow and fewer where they do
  // not; 0 (or more than avx2_max_fused_steps) means avx2_max_fused_steps.
  uint32_t fused_steps = 0;
  // When set, receives each lane's residue after the walk, in [0, p): lets
  // tests check the arithmetic where no hit would show a fault.
  uint64_t* final_residues = nullptr;
};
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
