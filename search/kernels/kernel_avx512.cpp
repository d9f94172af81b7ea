// The AVX-512 residue kernels: 128 lanes as 16 independent chains of 8-lane
// vectors whose residues stay in registers through the whole walk (8 chains
// would leave each step waiting on the one before: a step's chain is some
// 20 cycles long, 8 vectors issue in 16), the groups of fused steps and the
// walks of search/kernels/fused_walk.h.
//
// One arithmetic for every modulus: residues are signed 64-bit integers,
// the quotient comes from doubles and the remainder from the low 64 bits of
// two 64 x 64-bit products (vpmullq). Where AVX2 needs a dozen 32-bit
// multiplications and the bit tricks around them, this takes a conversion,
// a product, a fused multiply-add and two integer products a step, for p
// near 2^61 as for p near 2^40.
//
// Residues stay balanced and the quotient is rounded to nearest, so a hit
// is |R| == 1, and the bound carried from step to step is |R| < 0.625 p:
// the first residue, 2, is at most 2/3 p (p >= 3), and each step takes any
// |R| <= 2/3 p to |t| < 0.59 p.
//
// One step, p < 2^62, |R| <= 2/3 p, |M| <= 2^48:
//   y = fl(fl(R) M) times r = fl(1 / fl(p)) carries four roundings (of p,
//   of 1 / fl(p), of R and of the product; M is exact), each a relative
//   error of at most 2^-53: |y r - R M / p| <= 2/3 * 2^48 * 4.01 * 2^-53 < 0.084.
//   The fused multiply-add onto 1.5 * 2^52 rounds y r (|y r| < 2^48) once,
//   to the nearest integer q: its result is the double 1.5 * 2^52 + q, whose
//   bit pattern is B = 0x4338000000000000 + q. So
//   |R M - q p| <= p (1/2 + 0.084) < 0.59 p < 2^62, and
//   R M + 0x4338000000000000 p - B p == R M - q p (mod 2^64): the low halves
//   of the two products (the first constant per lane) give that difference
//   exactly, read as signed.
// wide (a pair, 2^48 < M < 2^62, every p < 2^49, 4096 m_2 <= p): M is first
//   taken modulo each p. M / p <= m_1 m_2 / (4096 m_2) < 2^19, and
//   z = fl(fl(M) r) (four roundings) is within 2^19 * 4.01 * 2^-53 < 2^-32
//   of M / p, so with Q = round(z), M' = M - Q p (exact: |Q p| < 2^62 + p)
//   has |M'| <= p (1/2 + 2^-32) < 2^48 and M' == M (mod p): the step above
//   with M' in place of M (fl(M') = M' exactly). M' depends on the lane but
//   not on R, so it stays off the chain of residues.
// The filter: the step converts the residues entering it to doubles anyway;
// one vrangepd a vector keeps their smallest magnitude. |R| <= T implies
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
#include "search/kernels/kernel_avx512.h"
#include "search/kernels/kernel_avx512_internal.h"

#include <immintrin.h>

#include "search/kernels/fused_walk.h"

// This file is compiled for AVX-512 F, DQ and VL. Everything but the entry
// points stays in the anonymous namespace, and nothing here may emit an
// out-of-line copy of a shared header's inline function (the object has no
// weak symbols): the linker could pick that copy for the rest of the
// program, which must start on any x86-64.
namespace {

constexpr uint32_t width = avx512_kernel_width;
constexpr uint32_t vector_count = width / 8;

// x + 1.5 * 2^52, for |x| < 2^51, rounds x to the nearest integer q and has
// the bit pattern round_magic_bits + q.
constexpr double round_magic = 0x1.8p52;
constexpr uint64_t round_magic_bits = 0x4338000000000000ull;

// The residues are here at the start of each block (a flagged block is
// walked again from there), after the walk and while a flagged group is
// scanned; in between they live in registers.
struct avx512_lanes {
  alignas(64) int64_t residue[width];
  alignas(64) int64_t entering[width];  // the residues entering the last group
  alignas(64) int64_t modulus[width];
  alignas(64) int64_t magic_modulus[width];  // round_magic_bits p mod 2^64
  alignas(64) double reciprocal[width];
  uint64_t hits[width / hit_word_lanes];
  uint64_t block_filter;  // the most a block's T add up to: the batch's filter bound, p_min / 4096
};

void init_lanes(avx512_lanes& lanes, const uint64_t* padded) {
  for (uint32_t i = 0; i < width; ++i) {
    lanes.residue[i] = 2;
    lanes.modulus[i] = static_cast<int64_t>(padded[i]);
    lanes.magic_modulus[i] = static_cast<int64_t>(round_magic_bits * padded[i]);
    lanes.reciprocal[i] = 1.0 / static_cast<double>(padded[i]);
  }
  for (uint64_t& word : lanes.hits) word = 0;
}

// The lanes of residues (left by group) that pass the integer filter, one
// vector at a time, then the exact test of each.
__attribute__((noinline)) void scan_flagged(avx512_lanes& lanes, const int64_t* residues,
                                            const multiplier_group& group) {
  const __m512i shift_in = _mm512_set1_epi64(static_cast<int64_t>(group.later));
  const __m512i bound = _mm512_set1_epi64(static_cast<int64_t>(2 * group.later));
  for (uint32_t v = 0; v < vector_count; ++v) {
    const __m512i t = _mm512_load_si512(residues + 8 * v);
    for (uint32_t passed = _mm512_cmple_epu64_mask(_mm512_add_epi64(t, shift_in), bound); passed;
         passed &= passed - 1) {
      const uint32_t lane = 8 * v + uint32_t(__builtin_ctz(passed));
      if (integer_lane_hit(residues[lane], group)) mark_hit(lanes.hits, lane);
    }
  }
}

constexpr int smaller_magnitude = 0x0A;  // vrangepd: the operand of smaller magnitude, sign cleared

// One group's multiplication, keeping in smallest the smallest |fl(R)| of
// the residues entering it; with keep_entering it also stores them to
// lanes.entering.
template <bool wide, bool keep_entering>
__attribute__((always_inline)) inline void group_step(avx512_lanes& lanes, __m512i (&residue)[vector_count],
                                                      const multiplier_group& group, __m512d (&smallest)[2]) {
  const __m512i m_broadcast = _mm512_set1_epi64(static_cast<int64_t>(group.product));
  const __m512d m_double = _mm512_set1_pd(static_cast<double>(group.product));
  const __m512d magic = _mm512_set1_pd(round_magic);
#pragma GCC unroll 16
  for (uint32_t v = 0; v < vector_count; ++v) {
    const __m512i p = _mm512_load_si512(lanes.modulus + 8 * v);
    const __m512d reciprocal = _mm512_load_pd(lanes.reciprocal + 8 * v);
    __m512i m = m_broadcast;
    __m512d m_d = m_double;
    if constexpr (wide) {
      const __m512i lane_q = _mm512_cvtpd_epi64(_mm512_mul_pd(m_double, reciprocal));
      m = _mm512_sub_epi64(m_broadcast, _mm512_mullo_epi64(lane_q, p));
      m_d = _mm512_cvtepi64_pd(m);
    }
    const __m512i r = residue[v];
    if constexpr (keep_entering) _mm512_store_si512(lanes.entering + 8 * v, r);
    const __m512d r_d = _mm512_cvtepi64_pd(r);
    smallest[v % 2] = _mm512_range_pd(smallest[v % 2], r_d, smaller_magnitude);
    const __m512i b = _mm512_castpd_si512(_mm512_fmadd_pd(_mm512_mul_pd(r_d, m_d), reciprocal, magic));
    residue[v] = _mm512_sub_epi64(
        _mm512_add_epi64(_mm512_mullo_epi64(r, m), _mm512_load_si512(lanes.magic_modulus + 8 * v)),
        _mm512_mullo_epi64(b, p));
  }
}

template <bool keep_entering>
__attribute__((always_inline)) inline void any_group_step(avx512_lanes& lanes, __m512i (&residue)[vector_count],
                                                          const multiplier_group& group, __m512d (&smallest)[2]) {
  if (group.product > avx2_fused_product_limit)
    group_step<true, keep_entering>(lanes, residue, group, smallest);
  else
    group_step<false, keep_entering>(lanes, residue, group, smallest);
}

__attribute__((always_inline)) inline void start_smallest(__m512d (&smallest)[2]) {
  smallest[0] = smallest[1] = _mm512_set1_pd(0x1p62);
}
// Whether the smallest magnitude kept is at most bound.
__attribute__((always_inline)) inline bool at_most(const __m512d (&smallest)[2], double bound) {
  const __m512d least = _mm512_range_pd(smallest[0], smallest[1], smaller_magnitude);
  return _mm512_cmp_pd_mask(least, _mm512_set1_pd(bound), _CMP_LE_OQ) != 0;
}

// The next count groups of source (fewer at its end), each filtered on its
// own: the residues in registers from one flagged group to the next, every
// hit scanned exactly. The scan, a call, stays out of that loop, so that no
// residue has to live in memory around it.
// Takes the walk's state and gives it back advanced by value, so that it
// stays in registers here and in the caller: read and written through
// memory it slowed every group.
template <class groups>
__attribute__((noinline)) groups walk_exactly(avx512_lanes& lanes, groups source, uint32_t count) {

  multiplier_group group[2];  // the current one and the one before, by turns
  uint32_t current = 0, walked = 0;
  double before = -1;  // nothing before the first group: flags nothing
  for (;;) {
    __m512i residue[vector_count];
    for (uint32_t v = 0; v < vector_count; ++v) residue[v] = _mm512_load_si512(lanes.residue + 8 * v);
    bool flagged = false;
    while (walked < count && source.next(group[current])) {
      __m512d smallest[2];
      start_smallest(smallest);
      any_group_step<true>(lanes, residue, group[current], smallest);
      flagged = at_most(smallest, before);
      before = static_cast<double>(group[current].later);
      current ^= 1, ++walked;
      if (flagged) break;
    }
    for (uint32_t v = 0; v < vector_count; ++v) _mm512_store_si512(lanes.residue + 8 * v, residue[v]);
    if (!flagged) break;
    scan_flagged(lanes, lanes.entering, group[current]);  // the group before the flagged one
  }
  if (before > 0) scan_flagged(lanes, lanes.residue, group[current ^ 1]);  // the last group's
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

// The form's own walk over the groups, in blocks: the residues in
// registers through a block, its filter one range of all the residues it
// makes against its largest T, and only where that flags, the block again
// from its start, each group filtered on its own. A block ends before its
// T add up past half the batch's filter bound, so that a block is flagged
// by chance at most about once in 32 (2 T / p a lane and group, 128 lanes);
// groups whose T would leave a block shorter than shortest_block go one at
// a time.
template <class groups>
__attribute__((noinline)) void walk_groups(avx512_lanes& lanes, groups source) {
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
    for (uint32_t v = 0; v < vector_count; ++v) residue[v] = _mm512_load_si512(lanes.residue + 8 * v);
    __m512d smallest[2];
    start_smallest(smallest);
    uint64_t sum = 0, worst = 0;
    uint32_t taken = 0;
    do {
      any_group_step<false>(lanes, residue, group, smallest);
      sum += group.later, ++taken;
      if (group.later > worst) worst = group.later;
    } while (taken < block_groups && sum < budget && source.next(group));
    for (uint32_t v = 0; v < vector_count; ++v)
      smallest[v % 2] = _mm512_range_pd(smallest[v % 2], _mm512_cvtepi64_pd(residue[v]), smaller_magnitude);
    if (at_most(smallest, static_cast<double>(worst))) {
      source = walk_exactly(lanes, start, taken);  // lanes.residue still holds the block's start
      continue;
    }
    for (uint32_t v = 0; v < vector_count; ++v) _mm512_store_si512(lanes.residue + 8 * v, residue[v]);
  }
}

template <class walker>
uint32_t run_batch(const uint64_t* primes, uint32_t count, uint64_t* hit_lanes, avx2_kernel_plan plan,
                   walker walk) {
  *hit_lanes = 0;
  batch_shape<width> shape;
  if (!shape_batch(primes, count, shape)) return 0;
  const group_bounds bounds{shape.smallest >> filter_shift, shape.largest < wide_pair_modulus_bound};
  rounding_to_nearest rounding;  // the conversions and the rounding add round by the MXCSR
  avx512_lanes lanes;
  lanes.block_filter = bounds.filter;
  return screen_lanes(lanes, shape, plan, bounds, walk, hit_lanes);
}

}  // namespace

uint32_t factorial_kernel_avx512_planned(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                                         uint64_t* hit_lanes, avx2_kernel_plan plan) {
  return run_batch(primes, count, hit_lanes, plan, factorial_walker(start, end));
}

uint32_t primorial_kernel_avx512_planned(const uint32_t* table_position, const uint64_t* primes,
                                         uint32_t count, uint32_t end, uint64_t* hit_lanes,
                                         avx2_kernel_plan plan) {
  return run_batch(primes, count, hit_lanes, plan, primorial_walker(table_position, end));
}

uint32_t factorial_kernel_avx512(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                                 uint64_t* hit_lanes) {
  return factorial_kernel_avx512_planned(start, end, primes, count, hit_lanes, avx2_kernel_plan{});
}

uint32_t primorial_kernel_avx512(const uint32_t* table_position, const uint64_t* primes, uint32_t count,
                                 uint32_t end, uint64_t* hit_lanes) {
  return primorial_kernel_avx512_planned(table_position, primes, count, end, hit_lanes, avx2_kernel_plan{});
}
