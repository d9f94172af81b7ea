// The wide residue kernels: 64 lanes as 16 independent AVX2 chains whose
// residues live in an L1-resident array walked once per step. The groups of
// fused steps and the walks are search/kernels/fused_walk.h's.
//
// Both paths keep every residue balanced and round the quotient to nearest,
// so no correction step is needed and a hit is simply |R| == 1 (R == 1 or
// R == -1, that is 1 or p - 1: p - 1 > 0.625 p for p >= 3). The bound
// carried from step to step is |R| < 0.625 p: the first residue, 2, is at
// most 2/3 p (p >= 3), and each step below takes any |R| <= 2/3 p to
// |t| < 0.61 p.
#include "search/kernels/kernel_avx2.h"
#include "search/kernels/kernel_avx2_internal.h"

#include <immintrin.h>

#include <cmath>

#include "search/kernels/fused_walk.h"

// This file is compiled for AVX2 and FMA. Everything but the entry points
// stays in the anonymous namespace, and nothing here may emit an out-of-line
// copy of a shared header's inline function (the object has no weak
// symbols): the linker could pick that copy for the rest of the program,
// which must start on any x86-64.
namespace {

constexpr uint32_t vector_count = avx2_kernel_width / 4;

// x + 1.5 * 2^52, for |x| < 2^51, rounds x to the nearest integer q and has
// the bit pattern round_magic_bits + q.
constexpr double round_magic = 0x1.8p52;
constexpr uint64_t round_magic_bits = 0x4338000000000000ull;
// Bit patterns that turn the two halves of a signed 64-bit R into doubles:
// (R >> 32) ^ high_magic reads as 2^84 + 2^63 + R_high * 2^32 (R_high signed),
// R_low under the low_magic exponent reads as 2^52 + R_low.
constexpr uint64_t high_magic_bits = 0x4530000080000000ull;
constexpr uint64_t low_magic_bits = 0x4330000000000000ull;
constexpr double split_bias = 0x1.00000801p84;
static_assert(split_bias == 0x1p84 + 0x1p63 + 0x1p52);

struct fma_lanes {
  alignas(32) double residue[avx2_kernel_width];
  alignas(32) double modulus[avx2_kernel_width];
  alignas(32) double reciprocal[avx2_kernel_width];
  uint64_t hits[1];
};

struct integer_lanes {
  alignas(32) int64_t residue[avx2_kernel_width];
  alignas(32) uint64_t modulus[avx2_kernel_width];
  alignas(32) uint64_t modulus_high[avx2_kernel_width];
  alignas(32) uint64_t magic_times_modulus[avx2_kernel_width];
  alignas(32) uint64_t half_times_modulus[avx2_kernel_width];
  alignas(32) double reciprocal[avx2_kernel_width];
  uint64_t hits[1];
};

void init_lanes(fma_lanes& lanes, const uint64_t* padded) {
  for (uint32_t i = 0; i < avx2_kernel_width; ++i) {
    lanes.residue[i] = 2.0;
    lanes.modulus[i] = static_cast<double>(padded[i]);
    lanes.reciprocal[i] = 1.0 / lanes.modulus[i];
  }
  lanes.hits[0] = 0;
}

void init_lanes(integer_lanes& lanes, const uint64_t* padded) {
  for (uint32_t i = 0; i < avx2_kernel_width; ++i) {
    lanes.residue[i] = 2;
    lanes.modulus[i] = padded[i];
    lanes.modulus_high[i] = padded[i] >> 32;
    lanes.magic_times_modulus[i] = round_magic_bits * padded[i];
    lanes.half_times_modulus[i] = (uint64_t{1} << 31) * padded[i];
    lanes.reciprocal[i] = 1.0 / static_cast<double>(padded[i]);
  }
  lanes.hits[0] = 0;
}

// Double-precision step, p < 2^52, |R| <= 2/3 p, M <= 2^48:
//   h = fl(R M); l = R M - h exactly (fma; the error of a product is a double).
//   x = fl(h fl(1/p)) carries three roundings on |R M / p| <= 2/3 M:
//   |x - R M / p| <= 2/3 * 2^48 * 3.01 * 2^-53 < 0.063.
//   q = round(x), so |R M - q p| <= p (1/2 + 0.063) < 0.61 p.
//   h, q, p are integers, so h - q p is one, and |h - q p| <= 0.61 p + |l| < 2^53
//   (|h| < 2^100, so |l| <= ulp(h) / 2 <= 2^46): the fma is exact, and t = (h - q p) + l is an
//   integer below 2^52 in magnitude, exact too. Hence t == R M - q p.
// wide (a pair, 2^48 < M < 2^62, every p < 2^49, 4096 m_2 <= p): M is first
//   taken modulo each p. M = M_hi + M_lo with M_hi = fl(M), |M_lo| <= 2^9
//   (ulp(2^62) / 2), both exact. M / p <= m_1 m_2 / (4096 m_2) < 2^19, so
//   y = fl(M_hi fl(1/p)) is within 2^19 * 2.01 * 2^-53 < 2^-32 of M_hi / p,
//   and with Q = round(y), M_hi - Q p is an integer of at most p (1/2 + 2^-32),
//   exact from the fma; adding M_lo (p >= 4096 * 2^24 = 2^36 here) keeps it
//   exact: M' == M (mod p), |M'| <= 0.501 p. The step above with M' in
//   place of M: |R M' / p| <= 0.625 * 0.501 p < 2^47.4, so
//   |x - R M' / p| <= 2^47.4 * 3.01 * 2^-53 < 0.07, |t| < 0.57 p; |h| < 2^97,
//   |l| <= 2^44, and every rounding argument above holds. M' depends on the
//   lane but not on R: it stays off the chain of residues.
template <bool fused, bool wide = false>
inline void fma_step(fma_lanes& lanes, const multiplier_group& group) {
  const __m256d m_broadcast = _mm256_set1_pd(static_cast<double>(group.product));
  // Only read when wide: M_hi is m_broadcast, M_lo the rest (exact, |M_lo| <= 2^9).
  const __m256d m_rest = _mm256_set1_pd(
      wide ? double(int64_t(group.product - static_cast<uint64_t>(static_cast<double>(group.product)))) : 0.0);
  const __m256d sign = _mm256_set1_pd(-0.0);
  // One minimum per vector and one compare per step: cheaper than a compare
  // per vector, and the scan below sorts out the rare steps it flags (a zero
  // residue, from p <= n, flags every step; the scan drops it).
  __m256d smallest = _mm256_set1_pd(0x1p60);
#pragma GCC unroll 16
  for (uint32_t v = 0; v < vector_count; ++v) {
    __m256d m = m_broadcast;
    if constexpr (wide) {
      const __m256d lane_q = _mm256_round_pd(_mm256_mul_pd(m_broadcast, _mm256_load_pd(lanes.reciprocal + 4 * v)),
                                             _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      m = _mm256_add_pd(_mm256_fnmadd_pd(lane_q, _mm256_load_pd(lanes.modulus + 4 * v), m_broadcast), m_rest);
    }
    const __m256d r = _mm256_load_pd(lanes.residue + 4 * v);
    const __m256d h = _mm256_mul_pd(r, m);
    const __m256d l = _mm256_fmsub_pd(r, m, h);
    const __m256d q = _mm256_round_pd(_mm256_mul_pd(h, _mm256_load_pd(lanes.reciprocal + 4 * v)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d t = _mm256_add_pd(_mm256_fnmadd_pd(q, _mm256_load_pd(lanes.modulus + 4 * v), h), l);
    _mm256_store_pd(lanes.residue + 4 * v, t);
    smallest = _mm256_min_pd(smallest, _mm256_andnot_pd(sign, t));
  }
  // T < 2^40 here (T <= p / 4096), exact as a double.
  const double far = fused ? static_cast<double>(group.later) : 1.0;
  const __m256d flagged = _mm256_cmp_pd(smallest, _mm256_set1_pd(far), _CMP_LE_OQ);
  if (_mm256_testz_pd(flagged, flagged)) return;
  for (uint32_t i = 0; i < avx2_kernel_width; ++i) {
    const double size = std::fabs(lanes.residue[i]);
    if (size >= 1.0 && size <= far && shows_hit(static_cast<uint64_t>(size), group)) mark_hit(lanes.hits, i);
  }
}

// Integer step, p < 2^62, |R| <= 2/3 p, M <= 2^48, all products mod 2^64:
//   R M from 32 x 32-bit halves: R_lo M_lo + ((R_hi M_lo + R_lo M_hi) << 32).
//   The double of R is R (1 + d), |d| <= 2^-53 (one rounding, in the final add).
//   x = fl(fl(R M) fl(1/fl(p))) carries five roundings:
//   |x - R M / p| <= 2/3 * 2^48 * 5.01 * 2^-53 < 0.105 (and |x| < 2^48 fits the
//   rounding constant), so q = round(x) leaves
//   |R M - q p| <= p (1/2 + 0.105) < 0.61 p < 2^62: the wrapped difference
//   read as signed is exact. The rounding add yields B = magic_bits + q as an
//   integer, so q p = B p - magic_bits p (mod 2^64), B p from halves likewise.
// narrow (one step, M < 2^31): |R M / p| < M / 1.5 < 2^31 - 2, so |q| <= 2^31 - 1
//   and the rounding add with 2^31 more in its constant leaves the low half
//   of B as Q = q + 2^31 in [1, 2^32): q p = Q p - 2^31 p, two products.
template <bool fused, bool narrow>
inline void integer_step(integer_lanes& lanes, const multiplier_group& group) {
  static_assert(!(fused && narrow));
  const uint64_t multiplier = group.product;
  const uint64_t threshold = fused ? group.later : 1;
  const __m256i m_low = _mm256_set1_epi64x(static_cast<int64_t>(multiplier & 0xFFFFFFFFu));
  const __m256i m_high = _mm256_set1_epi64x(static_cast<int64_t>(multiplier >> 32));
  const __m256d m = _mm256_set1_pd(static_cast<double>(multiplier));
  const __m256i high_magic = _mm256_set1_epi64x(static_cast<int64_t>(high_magic_bits));
  const __m256i low_magic = _mm256_set1_epi64x(static_cast<int64_t>(low_magic_bits));
  const __m256d bias = _mm256_set1_pd(split_bias);
  const __m256d magic = _mm256_set1_pd(narrow ? round_magic + 0x1p31 : round_magic);
  // fused: |t| <= T exactly when (t + T) as unsigned is <= 2T, compared as
  // signed after flipping the top bit: (t + T) ^ 2^63 < (2T + 1) ^ 2^63.
  // single: t is 1 or -1 exactly when (t + 1) & ~2 == 0.
  const uint64_t top = uint64_t{1} << 63;
  const __m256i shift_in = _mm256_set1_epi64x(static_cast<int64_t>(fused ? threshold ^ top : 1));
  const __m256i bound = _mm256_set1_epi64x(static_cast<int64_t>((2 * threshold + 1) ^ top));
  const __m256i two = _mm256_set1_epi64x(2);
  __m256i flagged = _mm256_setzero_si256();
#pragma GCC unroll 16
  for (uint32_t v = 0; v < vector_count; ++v) {
    const __m256i r = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.residue + 4 * v));
    const __m256i r_high = _mm256_srli_epi64(r, 32);
    __m256i cross = _mm256_mul_epu32(r_high, m_low);
    if constexpr (fused) cross = _mm256_add_epi64(cross, _mm256_mul_epu32(r, m_high));  // M_hi is 0 otherwise
    const __m256i rm_low = _mm256_mul_epu32(r, m_low);

    const __m256d r_high_d = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_xor_si256(r_high, high_magic)), bias);
    const __m256d r_low_d = _mm256_castsi256_pd(_mm256_blend_epi32(low_magic, r, 0x55));
    const __m256d x =
        _mm256_mul_pd(_mm256_mul_pd(_mm256_add_pd(r_high_d, r_low_d), m), _mm256_load_pd(lanes.reciprocal + 4 * v));
    const __m256i b = _mm256_castpd_si256(_mm256_add_pd(x, magic));

    const __m256i p = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.modulus + 4 * v));
    const __m256i p_high = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.modulus_high + 4 * v));
    __m256i bp_cross = _mm256_mul_epu32(b, p_high);
    if constexpr (!narrow) bp_cross = _mm256_add_epi64(bp_cross, _mm256_mul_epu32(_mm256_srli_epi64(b, 32), p));
    // R M - B p with both high halves under one shift.
    const __m256i low_difference = _mm256_sub_epi64(rm_low, _mm256_mul_epu32(b, p));
    const __m256i high_difference = _mm256_slli_epi64(_mm256_sub_epi64(cross, bp_cross), 32);
    const uint64_t* offset = narrow ? lanes.half_times_modulus : lanes.magic_times_modulus;
    const __m256i t = _mm256_add_epi64(_mm256_add_epi64(low_difference, high_difference),
                                       _mm256_load_si256(reinterpret_cast<const __m256i*>(offset + 4 * v)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes.residue + 4 * v), t);

    const __m256i shifted = _mm256_add_epi64(t, shift_in);
    if constexpr (fused)
      flagged = _mm256_or_si256(flagged, _mm256_cmpgt_epi64(bound, shifted));
    else
      flagged = _mm256_or_si256(flagged,
                                _mm256_cmpeq_epi64(_mm256_andnot_si256(two, shifted), _mm256_setzero_si256()));
  }
  if (_mm256_testz_si256(flagged, flagged)) return;
  scan_integer_lanes<avx2_kernel_width>(lanes.residue, group, lanes.hits);
}

inline void single_step(fma_lanes& lanes, uint64_t multiplier) {
  fma_step<false>(lanes, single_group(multiplier));
}
inline void single_step(integer_lanes& lanes, uint64_t multiplier) {
  if (multiplier < (uint64_t{1} << 31))
    integer_step<false, true>(lanes, single_group(multiplier));
  else
    integer_step<false, false>(lanes, single_group(multiplier));
}
inline void fused_step(fma_lanes& lanes, const multiplier_group& group) {
  if (group.product > avx2_fused_product_limit)
    fma_step<true, true>(lanes, group);
  else
    fma_step<true>(lanes, group);
}
inline void fused_step(integer_lanes& lanes, const multiplier_group& group) {
  integer_step<true, false>(lanes, group);
}

bool takes_fma_path(const batch_shape<avx2_kernel_width>& shape, const avx2_kernel_plan& plan) {
  return plan.arith != avx2_arith_integer && shape.largest < avx2_fma_bound;
}

template <class walker>
uint32_t run_batch(const uint64_t* primes, uint32_t count, uint64_t* hit_lanes, avx2_kernel_plan plan,
                   walker walk) {
  *hit_lanes = 0;
  batch_shape<avx2_kernel_width> shape;
  if (!shape_batch(primes, count, shape)) return 0;
  const bool fma = takes_fma_path(shape, plan);
  const group_bounds bounds{shape.smallest >> filter_shift, fma && shape.largest < wide_pair_modulus_bound};
  rounding_to_nearest rounding;
  if (fma) {
    fma_lanes lanes;
    return screen_lanes(lanes, shape, plan, bounds, walk, hit_lanes);
  }
  integer_lanes lanes;
  return screen_lanes(lanes, shape, plan, bounds, walk, hit_lanes);
}

}  // namespace

uint32_t factorial_kernel_avx2_planned(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                                       uint64_t* hit_lanes, avx2_kernel_plan plan) {
  return run_batch(primes, count, hit_lanes, plan, factorial_walker(start, end));
}

uint32_t primorial_kernel_avx2_planned(const uint32_t* table_position, const uint64_t* primes,
                                       uint32_t count, uint32_t end, uint64_t* hit_lanes,
                                       avx2_kernel_plan plan) {
  return run_batch(primes, count, hit_lanes, plan, primorial_walker(table_position, end));
}

uint32_t factorial_kernel_avx2(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                               uint64_t* hit_lanes) {
  return factorial_kernel_avx2_planned(start, end, primes, count, hit_lanes, avx2_kernel_plan{});
}

uint32_t primorial_kernel_avx2(const uint32_t* table_position, const uint64_t* primes, uint32_t count,
                               uint32_t end, uint64_t* hit_lanes) {
  return primorial_kernel_avx2_planned(table_position, primes, count, end, hit_lanes, avx2_kernel_plan{});
}

uint32_t avx2_fused_group_size(const uint64_t* multipliers, uint32_t available, uint64_t smallest_modulus,
                               uint32_t fused_steps, uint64_t largest_modulus) {
  const uint32_t most = most_fused_steps(avx2_kernel_plan{avx2_arith_auto, fused_steps});
  const uint32_t size = available < most ? available : most;
  if (size == 0) return 0;
  uint32_t named[avx2_max_fused_steps];  // the multipliers lie below 2^32, as in a walk
  for (uint32_t i = 0; i < size; ++i) named[i] = uint32_t(multipliers[i]);
  multiplier_group group = single_group(named[0]);
  group.table = named;
  const uint64_t largest = largest_modulus > smallest_modulus ? largest_modulus : smallest_modulus;
  settle_group(group, size, {smallest_modulus >> filter_shift, largest < wide_pair_modulus_bound});
  return group.size;
}
