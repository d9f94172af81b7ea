// What the wide forms (AVX2 and AVX-512) share: their lane counts, the
// bound on one fused multiplication, and the plan by which tests and
// benchmarks force a path, a cap on the group size or the final residues.
// The groups and walks themselves are search/kernels/fused_walk.h's.
#pragma once
#include <cstdint>

// Lanes per call: 16 independent chains each, vectors of 4 and of 8 lanes
// (8 chains of 8 lanes leave the AVX-512 steps waiting on their latency).
inline constexpr uint32_t avx2_kernel_width = 64;
inline constexpr uint32_t avx512_kernel_width = 128;
inline constexpr uint32_t hit_word_lanes = 64;  // lanes per word of a hit mask

// Every path is exact for one multiplication by a product of multipliers
// up to this bound: the walks fuse a group only while its product stays
// within it (pairs of multipliers below 2^24, triples below 2^16), except
// pairs of a batch below 2^49 (on the AVX2 form's double-precision path),
// which go on to products below 2^62 (every pair of multipliers below 2^31).
inline constexpr uint64_t avx2_fused_product_limit = uint64_t{1} << 48;

// Which arithmetic a call uses, and how many steps one multiplication may
// take; the kernels use avx2_arith_auto and as many steps as the bounds
// allow. Tests and benchmarks force each path and each group size with
// these. avx2_arith_fma falls back to the integer path when some modulus
// reaches avx2_fma_bound; the AVX-512 forms have one arithmetic each and ignore
// the choice.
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
