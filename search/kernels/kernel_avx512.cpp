// The AVX-512 residue kernels with vpmullq: the register walk of
// search/kernels/avx512_walk.h (128 lanes, the groups of fused steps and the
// walks of search/kernels/fused_walk.h) on the step below.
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
#include "search/kernels/kernel_avx512.h"
#include "search/kernels/kernel_avx512_internal.h"

#include <immintrin.h>

#include "search/kernels/avx512_walk.h"

// This file is compiled for AVX-512 F, DQ and VL. Everything but the entry
// points stays in the anonymous namespace, and nothing here may emit an
// out-of-line copy of a shared header's inline function (the object has no
// weak symbols): the linker could pick that copy for the rest of the
// program, which must start on any x86-64.
namespace {

struct vpmullq_arith {
  static int64_t step_constant(uint64_t p) { return static_cast<int64_t>(round_magic_bits * p); }
  static __m512i enter(__m512i t) { return t; }
  static __m512i leave(__m512i r) { return r; }
  static __m512d as_double(__m512i r) { return _mm512_cvtepi64_pd(r); }

  // One group's multiplication (the step above), keeping in smallest the
  // smallest |fl(R)| of the residues entering it; with keep_entering it
  // also stores them to lanes.entering.
  template <bool wide, bool keep_entering>
  __attribute__((always_inline)) static inline void group_step(avx512_lanes<vpmullq_arith>& lanes,
                                                               __m512i (&residue)[vector_count],
                                                               const multiplier_group& group,
                                                               __m512d (&smallest)[2]) {
    const lane_multiplier full{_mm512_set1_epi64(static_cast<int64_t>(group.product)),
                               _mm512_set1_pd(static_cast<double>(group.product))};
    const __m512d magic = _mm512_set1_pd(round_magic);
#pragma GCC unroll 16
    for (uint32_t v = 0; v < vector_count; ++v) {
      const __m512i p = _mm512_load_si512(lanes.modulus + 8 * v);
      const __m512d reciprocal = _mm512_load_pd(lanes.reciprocal + 8 * v);
      lane_multiplier m = full;
      if constexpr (wide) m = reduced_multiplier(full, reciprocal, p);
      const __m512i r = residue[v];
      if constexpr (keep_entering) _mm512_store_si512(lanes.entering + 8 * v, r);
      const __m512d r_d = _mm512_cvtepi64_pd(r);
      smallest[v % 2] = _mm512_range_pd(smallest[v % 2], r_d, smaller_magnitude);
      const __m512i b = _mm512_castpd_si512(_mm512_fmadd_pd(_mm512_mul_pd(r_d, m.real), reciprocal, magic));
      residue[v] = _mm512_sub_epi64(
          _mm512_add_epi64(_mm512_mullo_epi64(r, m.integer), _mm512_load_si512(lanes.step_constant + 8 * v)),
          _mm512_mullo_epi64(b, p));
    }
  }
};

}  // namespace

uint32_t factorial_kernel_avx512_planned(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                                         uint64_t* hit_lanes, avx2_kernel_plan plan) {
  return run_avx512_batch<vpmullq_arith>(primes, count, hit_lanes, plan, factorial_walker(start, end));
}

uint32_t primorial_kernel_avx512_planned(const uint32_t* table_position, const uint64_t* primes,
                                         uint32_t count, uint32_t end, uint64_t* hit_lanes,
                                         avx2_kernel_plan plan) {
  return run_avx512_batch<vpmullq_arith>(primes, count, hit_lanes, plan, primorial_walker(table_position, end));
}

uint32_t factorial_kernel_avx512(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                                 uint64_t* hit_lanes) {
  return factorial_kernel_avx512_planned(start, end, primes, count, hit_lanes, avx2_kernel_plan{});
}

uint32_t primorial_kernel_avx512(const uint32_t* table_position, const uint64_t* primes, uint32_t count,
                                 uint32_t end, uint64_t* hit_lanes) {
  return primorial_kernel_avx512_planned(table_position, primes, count, end, hit_lanes, avx2_kernel_plan{});
}
