// The AVX-512 IFMA residue kernels: the register walk of
// search/kernels/avx512_walk.h on a step whose exact remainder comes from
// two 52-bit multiply-adds (vpmadd52luq: the low 52 bits of the product of
// two operands' low 52 bits, added to a 64-bit lane) instead of two 64-bit
// products. That saves an op a vector (7 against 8, the same four
// multiplies on the pipes that multiply), and the walks of single steps and
// pairs run 4 to 6 % faster; where groups of three and more fuse, something
// else limits the walk and both steps run level.
// Moduli from ifma_modulus_bound = 2^51 on need the AVX-512 form's step,
// and a batch reaching it is handed to that form whole.
//
// A residue t (balanced, |t| <= 2/3 p, as in the AVX-512 form) lives in a
// register as B = 0x4338000000000000 + t, the bits of the double
// 1.5 * 2^52 + t: the exponent of 2^52 and the mantissa u = 2^51 + t, which
// lies in [0, 2^52) for |t| < 2^51. So fl(t) is one exact subtraction of
// doubles, and the low 52 bits, all that IFMA reads, are u.
//
// One step, odd p < 2^51, |t| <= 2/3 p, multiplier M (0 < M <= 2^48, or a
// wide pair's M' below):
//   t = B - 1.5 * 2^52 as doubles, exactly (both lie in [2^52, 2^53), and
//   within a factor of two of each other). y = fl(t M) times r = fl(1 / p)
//   (p < 2^53 is exact) carries two roundings of at most 2^-53 each:
//   |y r - t M / p| < 2/3 * 2^48 * 2.01 * 2^-53 < 0.05. The fused
//   multiply-add onto 1.5 * 2^52 rounds y r (|y r| < 2^48) to the nearest
//   integer q, with bits Q = 0x4338000000000000 + q, whose low 52 bits are
//   2^51 + q (|q| < 2^51). So t' = t M - q p has |t'| <= p (1/2 + 0.05)
//   < 2/3 p < 2^51.
//   a = K + lo52(u M) + lo52((2^51 + q)(2^52 - p)) with K = 2^51 (M mod 2),
//   two vpmadd52luq, is below 3 * 2^52 (no wrap), and modulo 2^52
//     u M == 2^51 (M mod 2) + t M,   (2^51 + q)(2^52 - p) == 2^51 - q p
//   (p is odd), so a == 2 K + 2^51 + t' == 2^51 + t'. As 0 < 2^51 + t' <
//   2^52, the low 52 bits of a are u' = 2^51 + t' exactly, and one
//   vpternlogq puts the exponent back: B' = 0x4338000000000000 + t'.
// wide (a pair, 2^48 < M < 2^62, every p < 2^49): M' = M - Q p as in the
//   AVX-512 form, signed, |M'| < 2^48, fl(M') exact. IFMA reads its low 52
//   bits, M' mod 2^52, which is M' modulo 2^52, and K = M' << 51 (the bits
//   above 2^52 that it carries, and any wrap of a past 2^64, vanish modulo
//   2^52) is 2^51 (M' mod 2) modulo 2^52: the argument above holds as it is.
#include "search/kernels/kernel_avx512_ifma.h"
#include "search/kernels/kernel_avx512_ifma_internal.h"

#include <immintrin.h>

#include "search/kernels/avx512_walk.h"
#include "search/kernels/kernel_avx512_internal.h"

// This file is compiled for AVX-512 F, DQ, VL and IFMA, under the same
// rule as the AVX-512 form's: nothing leaves it but the entry points.
namespace {

constexpr uint64_t low_52_bits = (uint64_t{1} << 52) - 1;
constexpr uint64_t exponent_bits = round_magic_bits & ~low_52_bits;

struct ifma_arith {
  static int64_t step_constant(uint64_t p) { return static_cast<int64_t>((uint64_t{1} << 52) - p); }
  static __m512i enter(__m512i t) { return _mm512_add_epi64(t, _mm512_set1_epi64(round_magic_bits)); }
  static __m512i leave(__m512i b) { return _mm512_sub_epi64(b, _mm512_set1_epi64(round_magic_bits)); }
  static __m512d as_double(__m512i b) { return _mm512_sub_pd(_mm512_castsi512_pd(b), _mm512_set1_pd(round_magic)); }

  template <bool wide, bool keep_entering>
  __attribute__((always_inline)) static inline void group_step(avx512_lanes<ifma_arith>& lanes,
                                                               __m512i (&residue)[vector_count],
                                                               const multiplier_group& group,
                                                               __m512d (&smallest)[2]) {
    const lane_multiplier full{_mm512_set1_epi64(static_cast<int64_t>(group.product)),
                               _mm512_set1_pd(static_cast<double>(group.product))};
    const __m512i odd_term = _mm512_set1_epi64(static_cast<int64_t>((group.product & 1) << 51));
    const __m512d magic = _mm512_set1_pd(round_magic);
    const __m512i mantissa = _mm512_set1_epi64(static_cast<int64_t>(low_52_bits));
    const __m512i exponent = _mm512_set1_epi64(static_cast<int64_t>(exponent_bits));
#pragma GCC unroll 16
    for (uint32_t v = 0; v < vector_count; ++v) {
      const __m512d reciprocal = _mm512_load_pd(lanes.reciprocal + 8 * v);
      lane_multiplier m = full;
      __m512i k = odd_term;
      if constexpr (wide) {
        m = reduced_multiplier(full, reciprocal, _mm512_load_si512(lanes.modulus + 8 * v));
        k = _mm512_maskz_slli_epi64(0xFF, m.integer, 51);  // the unmasked form trips -Wmaybe-uninitialized in GCC 12
      }
      const __m512i b = residue[v];
      if constexpr (keep_entering) _mm512_store_si512(lanes.entering + 8 * v, b);
      const __m512d r_d = _mm512_sub_pd(_mm512_castsi512_pd(b), magic);
      smallest[v % 2] = _mm512_range_pd(smallest[v % 2], r_d, smaller_magnitude);
      const __m512i q = _mm512_castpd_si512(_mm512_fmadd_pd(_mm512_mul_pd(r_d, m.real), reciprocal, magic));
      const __m512i a = _mm512_madd52lo_epu64(_mm512_madd52lo_epu64(k, b, m.integer), q,
                                              _mm512_load_si512(lanes.step_constant + 8 * v));
      residue[v] = _mm512_ternarylogic_epi64(a, mantissa, exponent, 0xEA);  // (a & mantissa) | exponent
    }
  }
};

// One batch: on the IFMA step where every modulus lies below its bound,
// else whole on the AVX-512 form, larger().
template <class walker, class fallback>
uint32_t run_batch(const uint64_t* primes, uint32_t count, uint64_t* hit_lanes, avx2_kernel_plan plan, walker walk,
                   fallback larger) {
  *hit_lanes = 0;
  batch_shape<avx512_width> shape;
  if (!shape_batch(primes, count, shape)) return 0;
  if (shape.largest >= ifma_modulus_bound) return larger();
  return run_shaped_batch<ifma_arith>(shape, hit_lanes, plan, walk);
}

}  // namespace

uint32_t factorial_kernel_avx512_ifma_planned(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                                              uint64_t* hit_lanes, avx2_kernel_plan plan) {
  return run_batch(primes, count, hit_lanes, plan, factorial_walker(start, end), [&] {
    return factorial_kernel_avx512_planned(start, end, primes, count, hit_lanes, plan);
  });
}

uint32_t primorial_kernel_avx512_ifma_planned(const uint32_t* table_position, const uint64_t* primes,
                                              uint32_t count, uint32_t end, uint64_t* hit_lanes,
                                              avx2_kernel_plan plan) {
  return run_batch(primes, count, hit_lanes, plan, primorial_walker(table_position, end), [&] {
    return primorial_kernel_avx512_planned(table_position, primes, count, end, hit_lanes, plan);
  });
}

uint32_t factorial_kernel_avx512_ifma(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                                      uint64_t* hit_lanes) {
  return factorial_kernel_avx512_ifma_planned(start, end, primes, count, hit_lanes, avx2_kernel_plan{});
}

uint32_t primorial_kernel_avx512_ifma(const uint32_t* table_position, const uint64_t* primes, uint32_t count,
                                      uint32_t end, uint64_t* hit_lanes) {
  return primorial_kernel_avx512_ifma_planned(table_position, primes, count, end, hit_lanes, avx2_kernel_plan{});
}
