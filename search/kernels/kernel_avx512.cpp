// The AVX-512 residue kernels: 64 lanes as 8 independent chains of 8-lane
// vectors, residues in an L1-resident array walked once per step, the
// groups of fused steps and the walks of search/kernels/fused_walk.h.
//
// One arithmetic for every modulus: residues are signed 64-bit integers,
// the quotient comes from doubles and the remainder from the low 64 bits of
// two 64 x 64-bit products (vpmullq). Where AVX2 needs a dozen 32-bit
// multiplications and the bit tricks around them, this takes two
// conversions, two double products and two integer products a step, for
// p near 2^61 as for p near 2^40.
//
// Residues stay balanced and the quotient is rounded to nearest, so a hit
// is |R| == 1, and the bound carried from step to step is |R| < 0.625 p:
// the first residue, 2, is at most 2/3 p (p >= 3), and each step takes any
// |R| <= 2/3 p to |t| < 0.61 p.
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

constexpr uint32_t vector_count = avx2_kernel_width / 8;

struct avx512_lanes {
  alignas(64) int64_t residue[avx2_kernel_width];
  alignas(64) int64_t modulus[avx2_kernel_width];
  alignas(64) double reciprocal[avx2_kernel_width];
  uint64_t hits;
};

void init_lanes(avx512_lanes& lanes, const uint64_t* padded) {
  for (uint32_t i = 0; i < avx2_kernel_width; ++i) {
    lanes.residue[i] = 2;
    lanes.modulus[i] = static_cast<int64_t>(padded[i]);
    lanes.reciprocal[i] = 1.0 / static_cast<double>(padded[i]);
  }
  lanes.hits = 0;
}

// One step, p < 2^62, |R| <= 2/3 p, |M| <= 2^48:
//   x = fl(fl(fl(R) M) r) with r = fl(1 / fl(p)) carries five roundings (of
//   p, of 1 / fl(p), of R and of the two products; M is exact), each a
//   relative error of at most 2^-53:
//   |x - R M / p| <= 2/3 * 2^48 * 5.01 * 2^-53 < 0.105.
//   q = round(x) (the conversion rounds to nearest), so
//   |R M - q p| <= p (1/2 + 0.105) < 0.61 p < 2^62, and R M - q p taken
//   modulo 2^64 from the low halves of the two products is that difference
//   exactly, read as signed.
// wide (a pair, 2^48 < M < 2^62, every p < 2^49, 4096 m_2 <= p): M is first
//   taken modulo each p. M / p <= m_1 m_2 / (4096 m_2) < 2^19, and
//   y = fl(fl(M) r) (four roundings) is within 2^19 * 4.01 * 2^-53 < 2^-32
//   of M / p, so with Q = round(y), M' = M - Q p (exact: |Q p| < 2^62 + p)
//   has |M'| <= p (1/2 + 2^-32) < 2^48 and M' == M (mod p): the step above
//   with M' in place of M. M' depends on the lane but not on R, so it stays
//   off the chain of residues.
// The filter: |t| <= T exactly when t + T, read as unsigned, is <= 2 T (a
// single step has T = 1: t is -1, 0 or 1; the scan drops 0). One unsigned
// minimum a vector and one compare a step: cheaper than a mask a vector.
template <bool wide>
inline void wide_step(avx512_lanes& lanes, const multiplier_group& group) {
  const __m512i m_broadcast = _mm512_set1_epi64(static_cast<int64_t>(group.product));
  const __m512d m_double = _mm512_set1_pd(static_cast<double>(group.product));
  const __m512i shift_in = _mm512_set1_epi64(static_cast<int64_t>(group.later));
  const __m512i bound = _mm512_set1_epi64(static_cast<int64_t>(2 * group.later));
  __m512i smallest = _mm512_set1_epi64(-1);
#pragma GCC unroll 8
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
    const __m512i r = _mm512_load_si512(lanes.residue + 8 * v);
    const __m512i q = _mm512_cvtpd_epi64(_mm512_mul_pd(_mm512_mul_pd(_mm512_cvtepi64_pd(r), m_d), reciprocal));
    const __m512i t = _mm512_sub_epi64(_mm512_mullo_epi64(r, m), _mm512_mullo_epi64(q, p));
    _mm512_store_si512(lanes.residue + 8 * v, t);
    // The zero-masking form with every lane kept: GCC 12's plain one reads an undefined vector.
    smallest = _mm512_maskz_min_epu64(0xFF, smallest, _mm512_add_epi64(t, shift_in));
  }
  if (_mm512_cmple_epu64_mask(smallest, bound)) scan_integer_lanes(lanes.residue, group, lanes.hits);
}

inline void single_step(avx512_lanes& lanes, uint64_t multiplier) {
  multiplier_group group;
  group.multiplier[0] = multiplier, group.size = 1, group.product = multiplier, group.later = 1;
  wide_step<false>(lanes, group);
}
inline void fused_step(avx512_lanes& lanes, const multiplier_group& group) {
  if (group.product > avx2_fused_product_limit)
    wide_step<true>(lanes, group);
  else
    wide_step<false>(lanes, group);
}

template <class walker>
uint32_t run_batch(const uint64_t* primes, uint32_t count, uint64_t* hit_lanes, avx2_kernel_plan plan,
                   walker walk) {
  *hit_lanes = 0;
  batch_shape shape;
  if (!shape_batch(primes, count, shape)) return 0;
  const group_bounds bounds{shape.smallest >> filter_shift, shape.largest < wide_pair_modulus_bound};
  rounding_to_nearest rounding;  // the conversions round by the MXCSR
  avx512_lanes lanes;
  *hit_lanes = screen_lanes(lanes, shape, count, plan, bounds, walk);
  return *hit_lanes != 0;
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
