// The register walk of the two AVX-512 forms (kernel_avx512.cpp with
// vpmullq, kernel_avx512_ifma.cpp with IFMA): 128 lanes as 16 independent
// chains of 8-lane vectors whose residues stay in registers through the
// whole walk (8 chains would leave each step waiting on the one before: a
// step's chain is some 20 cycles long, 8 vectors issue in 16), the groups
// in blocks with one filter a block, and the exact walk and scan of a
// flagged block. Only the arithmetic of one step differs between the
// forms; each brings it as a class arith with
//   static int64_t step_constant(uint64_t p);  // a per-lane constant of the step
//   static __m512i enter(__m512i t);           // signed residue -> register form
//   static __m512i leave(__m512i r);           // register form -> signed residue
//   static __m512d as_double(__m512i r);       // fl(t) of a register
//   template <bool wide, bool keep_entering>
//   static void group_step(avx512_lanes<arith>&, __m512i (&)[vector_count],
//                          const multiplier_group&, __m512d (&smallest)[2]);
// group_step multiplies each residue by the group's product (reduced per
// lane first when wide), keeps in smallest the least |fl(R)| of the
// residues entering it and, with keep_entering, stores them to
// lanes.entering as they are (a conversion there would cost the walk an op
// a vector; the rare scan converts them). Residues are signed and
// balanced, |R| <= 2/3 p, in either form; lanes.residue holds them signed.
//
// The filter: the step has fl(R) of the residues entering it at hand; one
// vrangepd a vector keeps their smallest magnitude. |R| <= T implies
// |fl(R)| <= T (T < 2^50 is a double, and rounding is monotone), so
// comparing that with a T no smaller than the group's before misses no hit
// of it (a single step has T = 1: R is -1, 0 or 1). A block of groups
// compares once, the smallest magnitude of every residue it made (those
// entering its groups, and its last) with its largest T; a flagged block is
// walked again from its start, each group compared with the T of the one
// before and, where that flags, its entering residues (stored in that
// walk) scanned exactly, lane by lane. This costs one op a vector on the
// pipes that are otherwise idle but for the conversion; an unsigned minimum
// of the integers costs a quarter more time a step.
//
// Include only from an AVX-512 form's source file, after fused_walk.h:
// everything here has internal linkage (see fused_walk.h).
#pragma once
#include <immintrin.h>

#include <cstdint>

#include "search/kernels/fused_walk.h"

namespace {

constexpr uint32_t avx512_width = avx512_kernel_width;
constexpr uint32_t vector_count = avx512_width / 8;

// x + 1.5 * 2^52, for |x| < 2^51, rounds x to the nearest integer q and has
// the bit pattern round_magic_bits + q.
constexpr double round_magic = 0x1.8p52;
constexpr uint64_t round_magic_bits = 0x4338000000000000ull;

// The residues are here at the start of each block (a flagged block is
// walked again from there), after the walk and while a flagged group is
// scanned; in between they live in registers.
template <class arith>
struct avx512_lanes {
  alignas(64) int64_t residue[avx512_width];
  alignas(64) int64_t entering[avx512_width];  // the residues entering the last group, register form
  alignas(64) int64_t modulus[avx512_width];
  alignas(64) int64_t step_constant[avx512_width];  // arith::step_constant(p)
  alignas(64) double reciprocal[avx512_width];
  uint64_t hits[avx512_width / hit_word_lanes];
  uint64_t block_filter;  // the most a block's T add up to: the batch's filter bound, p_min / 4096
};

template <class arith>
void init_lanes(avx512_lanes<arith>& lanes, const uint64_t* padded) {
  for (uint32_t i = 0; i < avx512_width; ++i) {
    lanes.residue[i] = 2;
    lanes.modulus[i] = static_cast<int64_t>(padded[i]);
    lanes.step_constant[i] = arith::step_constant(padded[i]);
    lanes.reciprocal[i] = 1.0 / static_cast<double>(padded[i]);
  }
  for (uint64_t& word : lanes.hits) word = 0;
}

// The lanes of residues (left by group; in the register form when
// registers) that pass the integer filter, one vector at a time, then the
// exact test of each.
template <class arith>
__attribute__((noinline)) void scan_flagged(avx512_lanes<arith>& lanes, const int64_t* residues, bool registers,
                                            const multiplier_group& group) {
  const __m512i shift_in = _mm512_set1_epi64(static_cast<int64_t>(group.later));
  const __m512i bound = _mm512_set1_epi64(static_cast<int64_t>(2 * group.later));
  for (uint32_t v = 0; v < vector_count; ++v) {
    __m512i t = _mm512_load_si512(residues + 8 * v);
    if (registers) t = arith::leave(t);
    alignas(64) int64_t signed_lanes[8];
    _mm512_store_si512(signed_lanes, t);
    for (uint32_t passed = _mm512_cmple_epu64_mask(_mm512_add_epi64(t, shift_in), bound); passed;
         passed &= passed - 1) {
      const uint32_t lane = uint32_t(__builtin_ctz(passed));
      if (integer_lane_hit(signed_lanes[lane], group)) mark_hit(lanes.hits, 8 * v + lane);
    }
  }
}

constexpr int smaller_magnitude = 0x0A;  // vrangepd: the operand of smaller magnitude, sign cleared

// A group's multiplier in one vector's lanes, as an integer and a double.
struct lane_multiplier {
  __m512i integer;
  __m512d real;
};
// A wide pair's product, full in every lane, taken modulo each lane's p
// (reciprocal its 1 / p): M' = M - round(M / p) p, |M'| < 2^48, exact
// (the bound is proven at the top of kernel_avx512.cpp).
__attribute__((always_inline)) inline lane_multiplier reduced_multiplier(lane_multiplier full, __m512d reciprocal,
                                                                         __m512i p) {
  const __m512i lane_q = _mm512_cvtpd_epi64(_mm512_mul_pd(full.real, reciprocal));
  const __m512i reduced = _mm512_sub_epi64(full.integer, _mm512_mullo_epi64(lane_q, p));
  return {reduced, _mm512_cvtepi64_pd(reduced)};
}

template <class arith, bool keep_entering>
__attribute__((always_inline)) inline void any_group_step(avx512_lanes<arith>& lanes,
                                                          __m512i (&residue)[vector_count],
                                                          const multiplier_group& group, __m512d (&smallest)[2]) {
  if (group.product > avx2_fused_product_limit)
    arith::template group_step<true, keep_entering>(lanes, residue, group, smallest);
  else
    arith::template group_step<false, keep_entering>(lanes, residue, group, smallest);
}

__attribute__((always_inline)) inline void start_smallest(__m512d (&smallest)[2]) {
  smallest[0] = smallest[1] = _mm512_set1_pd(0x1p62);
}
// Whether the smallest magnitude kept is at most bound.
__attribute__((always_inline)) inline bool at_most(const __m512d (&smallest)[2], double bound) {
  const __m512d least = _mm512_range_pd(smallest[0], smallest[1], smaller_magnitude);
  return _mm512_cmp_pd_mask(least, _mm512_set1_pd(bound), _CMP_LE_OQ) != 0;
}

template <class arith>
__attribute__((always_inline)) inline void load_residues(const avx512_lanes<arith>& lanes,
                                                         __m512i (&residue)[vector_count]) {
  for (uint32_t v = 0; v < vector_count; ++v) residue[v] = arith::enter(_mm512_load_si512(lanes.residue + 8 * v));
}
template <class arith>
__attribute__((always_inline)) inline void store_residues(avx512_lanes<arith>& lanes,
                                                          const __m512i (&residue)[vector_count]) {
  for (uint32_t v = 0; v < vector_count; ++v) _mm512_store_si512(lanes.residue + 8 * v, arith::leave(residue[v]));
}

// The next count groups of source (fewer at its end), each filtered on its
// own: the residues in registers from one flagged group to the next, every
// hit scanned exactly. The scan, a call, stays out of that loop, so that no
// residue has to live in memory around it.
// Takes the walk's state and gives it back advanced by value, so that it
// stays in registers here and in the caller: read and written through
// memory it slowed every group.
template <class arith, class groups>
__attribute__((noinline)) groups walk_exactly(avx512_lanes<arith>& lanes, groups source, uint32_t count) {
  multiplier_group group[2];  // the current one and the one before, by turns
  uint32_t current = 0, walked = 0;
  double before = -1;  // nothing before the first group: flags nothing
  for (;;) {
    __m512i residue[vector_count];
    load_residues(lanes, residue);
    bool flagged = false;
    while (walked < count && source.next(group[current])) {
      __m512d smallest[2];
      start_smallest(smallest);
      any_group_step<arith, true>(lanes, residue, group[current], smallest);
      flagged = at_most(smallest, before);
      before = static_cast<double>(group[current].later);
      current ^= 1, ++walked;
      if (flagged) break;
    }
    store_residues(lanes, residue);
    if (!flagged) break;
    scan_flagged(lanes, lanes.entering, true, group[current]);  // the group before the flagged one
  }
  if (before > 0) scan_flagged(lanes, lanes.residue, false, group[current ^ 1]);  // the last group's
  return source;
}

// The shortest block worth its own filter: a block costs a pass over its
// last residues and a store of them, and a flagged one is walked again.
// Where a walk's multipliers come from the prime table, the stores of every
// group's entering residues slow the loads of the next multipliers by a
// quarter, so blocks pay down to a few groups; a walk over n does as well
// group by group as in blocks.
template <class groups>
constexpr uint32_t shortest_block = 32;
template <>
constexpr uint32_t shortest_block<primorial_groups> = 4;

// The forms' own walk over the groups, in blocks: the residues in
// registers through a block, its filter one range of all the residues it
// makes against its largest T, and only where that flags, the block again
// from its start, each group filtered on its own. A block ends before its
// T add up past half the batch's filter bound, so that a block is flagged
// by chance at most about once in 32 (2 T / p a lane and group, 128 lanes);
// groups whose T would leave a block shorter than shortest_block go one at
// a time.
template <class arith, class groups>
__attribute__((noinline)) void walk_groups(avx512_lanes<arith>& lanes, groups source) {
  constexpr uint32_t block_groups = 32, exact_run = 1024;  // a long run: each has a scan at its end
  const uint64_t budget = lanes.block_filter / 2;
  for (;;) {
    const groups start = source;
    multiplier_group group;
    if (!source.next(group)) return;
    if (group.later > budget / shortest_block<groups>) {
      source = walk_exactly(lanes, start, exact_run);
      continue;
    }
    __m512i residue[vector_count];
    load_residues(lanes, residue);
    __m512d smallest[2];
    start_smallest(smallest);
    uint64_t sum = 0, worst = 0;
    uint32_t taken = 0;
    do {
      any_group_step<arith, false>(lanes, residue, group, smallest);
      sum += group.later, ++taken;
      if (group.later > worst) worst = group.later;
    } while (taken < block_groups && sum < budget && source.next(group));
    for (uint32_t v = 0; v < vector_count; ++v)
      smallest[v % 2] = _mm512_range_pd(smallest[v % 2], arith::as_double(residue[v]), smaller_magnitude);
    if (at_most(smallest, static_cast<double>(worst))) {
      source = walk_exactly(lanes, start, taken);  // lanes.residue still holds the block's start
      continue;
    }
    store_residues(lanes, residue);
  }
}

// One shaped batch of either walk on the form of arith.
template <class arith, class walker>
uint32_t run_shaped_batch(const batch_shape<avx512_width>& shape, uint64_t* hit_lanes, avx2_kernel_plan plan,
                          walker walk) {
  const group_bounds bounds{shape.smallest >> filter_shift, shape.largest < wide_pair_modulus_bound};
  rounding_to_nearest rounding;  // the conversions and the rounding add round by the MXCSR
  avx512_lanes<arith> lanes;
  lanes.block_filter = bounds.filter;
  return screen_lanes(lanes, shape, plan, bounds, walk, hit_lanes);
}

// One batch of either walk on the form of arith: the entry points' body.
template <class arith, class walker>
uint32_t run_avx512_batch(const uint64_t* primes, uint32_t count, uint64_t* hit_lanes, avx2_kernel_plan plan,
                          walker walk) {
  *hit_lanes = 0;
  batch_shape<avx512_width> shape;
  if (!shape_batch(primes, count, shape)) return 0;
  return run_shaped_batch<arith>(shape, hit_lanes, plan, walk);
}

}  // namespace
