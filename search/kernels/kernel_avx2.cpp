// The wide residue kernels: 64 lanes as 16 independent AVX2 chains whose
// residues live in an L1-resident array walked once per step.
//
// Both paths keep every residue balanced, |R| <= 0.55 p after the first
// step (the bounds below assume only |R| < p), and round the quotient to
// nearest, so no correction step is needed and a hit is simply |R| == 1
// (R == 1 or R == -1, that is 1 or p - 1: p - 1 > 0.55 p for p >= 3).
//
// Two steps at once. Multiplying by M = m * m' (m' the next multiplier:
// n + 1, or the next table prime) skips the residue R_m. If R_m == +-1 then
// R_m' == +-m'; since p > 4096 m' and |R| <= 0.55 p, the balanced
// representative of +-m' is +-m' itself, so the skipped hit shows as
// |R_m'| == m'. The cheap filter |R_m'| <= m' thus misses nothing; it passes
// with chance about 2 m' / p < 2^-11 per lane and step, and then a scalar
// scan keeps only the lanes with |R| == 1 or |R| == m'. For a prime p > m'
// that scan is exact (m' is invertible). For a composite modulus sharing a
// factor with m' it may keep a false alarm. Exactness needs only
// m' < 0.45 p; the factor 4096 keeps the filter rare. Fusing is allowed
// while m' <= min(p_min / 4096, 2^23), which also keeps M < 2^46; beyond
// that the walk goes on one step at a time.
#include "search/kernels/kernel_avx2.h"

#include <immintrin.h>

#include <cmath>

#include "primes/prime_table.h"

// This file is compiled for AVX2 and FMA. Everything but the entry points
// stays in the anonymous namespace, and nothing here may emit an out-of-line
// copy of a shared header's inline function (the object has no weak
// symbols): the linker could pick that copy for the rest of the program,
// which must start on any x86-64.
namespace {

constexpr uint32_t vector_count = avx2_kernel_width / 4;
constexpr uint64_t fused_multiplier_cap = uint64_t{1} << 23;
constexpr int fused_size_shift = 12;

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
  uint64_t hits;
};

struct integer_lanes {
  alignas(32) int64_t residue[avx2_kernel_width];
  alignas(32) uint64_t modulus[avx2_kernel_width];
  alignas(32) uint64_t modulus_high[avx2_kernel_width];
  alignas(32) uint64_t magic_times_modulus[avx2_kernel_width];
  alignas(32) uint64_t half_times_modulus[avx2_kernel_width];
  alignas(32) double reciprocal[avx2_kernel_width];
  uint64_t hits;
};

void init_lanes(fma_lanes& lanes, const uint64_t* padded) {
  for (uint32_t i = 0; i < avx2_kernel_width; ++i) {
    lanes.residue[i] = 2.0;
    lanes.modulus[i] = static_cast<double>(padded[i]);
    lanes.reciprocal[i] = 1.0 / lanes.modulus[i];
  }
  lanes.hits = 0;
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
  lanes.hits = 0;
}

// Double-precision step, p < 2^52, |R| < p, M < 2^46:
//   h = fl(R M); l = R M - h exactly (fma; the error of a product is a double).
//   x = fl(h fl(1/p)) carries three roundings: |x - R M / p| < 2^46 * 3.01 * 2^-53 < 2^-5.4.
//   q = round(x), so |R M - q p| <= p (1/2 + 2^-5.4) < 0.53 p.
//   h, q, p are integers, so h - q p is one, and |h - q p| <= 0.53 p + |l| < 2^53
//   (|h| < 2^98, so |l| <= ulp(h) / 2 <= 2^45): the fma is exact, and t = (h - q p) + l is an
//   integer below 2^52 in magnitude, exact too. Hence t == R M - q p.
template <bool fused>
inline void fma_step(fma_lanes& lanes, uint64_t multiplier, uint64_t threshold) {
  const __m256d m = _mm256_set1_pd(static_cast<double>(multiplier));
  const __m256d sign = _mm256_set1_pd(-0.0);
  // One minimum per vector and one compare per step: cheaper than a compare
  // per vector, and the scan below sorts out the rare steps it flags (a zero
  // residue, from p <= n, flags every step; the scan drops it).
  __m256d smallest = _mm256_set1_pd(0x1p60);
#pragma GCC unroll 16
  for (uint32_t v = 0; v < vector_count; ++v) {
    const __m256d r = _mm256_load_pd(lanes.residue + 4 * v);
    const __m256d h = _mm256_mul_pd(r, m);
    const __m256d l = _mm256_fmsub_pd(r, m, h);
    const __m256d q = _mm256_round_pd(_mm256_mul_pd(h, _mm256_load_pd(lanes.reciprocal + 4 * v)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d t = _mm256_add_pd(_mm256_fnmadd_pd(q, _mm256_load_pd(lanes.modulus + 4 * v), h), l);
    _mm256_store_pd(lanes.residue + 4 * v, t);
    smallest = _mm256_min_pd(smallest, _mm256_andnot_pd(sign, t));
  }
  const double far = fused ? static_cast<double>(threshold) : 1.0;
  const __m256d flagged = _mm256_cmp_pd(smallest, _mm256_set1_pd(far), _CMP_LE_OQ);
  if (_mm256_testz_pd(flagged, flagged)) return;
  for (uint32_t i = 0; i < avx2_kernel_width; ++i) {
    const double size = std::fabs(lanes.residue[i]);
    if (size == 1.0 || size == far) lanes.hits |= uint64_t{1} << i;
  }
}

// Integer step, p < 2^62, |R| < p, M < 2^46, all products mod 2^64:
//   R M from 32 x 32-bit halves: R_lo M_lo + ((R_hi M_lo + R_lo M_hi) << 32).
//   The double of R is R (1 + d), |d| <= 2^-53 (one rounding, in the final add).
//   x = fl(fl(R M) fl(1/fl(p))) carries five roundings:
//   |x - R M / p| < 2^46 * 5.01 * 2^-53 < 2^-4.6 (and |x| < 2^46 fits the
//   rounding constant), so q = round(x) leaves
//   |R M - q p| <= p (1/2 + 2^-4.6) < 0.55 p < 2^62: the wrapped difference
//   read as signed is exact. The rounding add yields B = magic_bits + q as an
//   integer, so q p = B p - magic_bits p (mod 2^64), B p from halves likewise.
// narrow (one step, M < 2^31): |R M / p| < M <= 2^31 - 1, so |q| <= 2^31 - 1
//   and the rounding add with 2^31 more in its constant leaves the low half
//   of B as Q = q + 2^31 in [1, 2^32): q p = Q p - 2^31 p, two products.
template <bool fused, bool narrow>
inline void integer_step(integer_lanes& lanes, uint64_t multiplier, uint64_t threshold) {
  static_assert(!(fused && narrow));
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
    if constexpr (fused) cross = _mm256_add_epi64(cross, _mm256_mul_epu32(r, m_high));
    const __m256i rm = _mm256_add_epi64(_mm256_mul_epu32(r, m_low), _mm256_slli_epi64(cross, 32));

    const __m256d r_high_d = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_xor_si256(r_high, high_magic)), bias);
    const __m256d r_low_d = _mm256_castsi256_pd(_mm256_blend_epi32(low_magic, r, 0x55));
    const __m256d x =
        _mm256_mul_pd(_mm256_mul_pd(_mm256_add_pd(r_high_d, r_low_d), m), _mm256_load_pd(lanes.reciprocal + 4 * v));
    const __m256i b = _mm256_castpd_si256(_mm256_add_pd(x, magic));

    const __m256i p = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.modulus + 4 * v));
    const __m256i p_high = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.modulus_high + 4 * v));
    __m256i bp_cross = _mm256_mul_epu32(b, p_high);
    if constexpr (!narrow) bp_cross = _mm256_add_epi64(bp_cross, _mm256_mul_epu32(_mm256_srli_epi64(b, 32), p));
    const __m256i bp = _mm256_add_epi64(_mm256_mul_epu32(b, p), _mm256_slli_epi64(bp_cross, 32));
    const uint64_t* offset = narrow ? lanes.half_times_modulus : lanes.magic_times_modulus;
    const __m256i t = _mm256_add_epi64(_mm256_sub_epi64(rm, bp),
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
  const int64_t far = static_cast<int64_t>(threshold);
  for (uint32_t i = 0; i < avx2_kernel_width; ++i) {
    const int64_t t = lanes.residue[i];
    if (t == 1 || t == -1 || (fused && (t == far || t == -far))) lanes.hits |= uint64_t{1} << i;
  }
}

inline void step(fma_lanes& lanes, uint64_t multiplier) { fma_step<false>(lanes, multiplier, 1); }
inline void step(integer_lanes& lanes, uint64_t multiplier) {
  if (multiplier < (uint64_t{1} << 31))
    integer_step<false, true>(lanes, multiplier, 1);
  else
    integer_step<false, false>(lanes, multiplier, 1);
}
inline void fused_step(fma_lanes& lanes, uint64_t multiplier, uint64_t threshold) {
  fma_step<true>(lanes, multiplier, threshold);
}
inline void fused_step(integer_lanes& lanes, uint64_t multiplier, uint64_t threshold) {
  integer_step<true, false>(lanes, multiplier, threshold);
}

// Not inlined: the lanes stay an array in memory behind a reference, walked
// in place, instead of being split into copies by the optimiser.
template <class lanes_type>
__attribute__((noinline)) void walk_factorial(lanes_type& lanes, uint32_t start, uint32_t end, uint64_t fuse_limit) {
  const uint64_t last = end > start ? end : uint64_t{start} + 1;
  uint64_t n = uint64_t{start} + 1;
  for (; n + 1 <= last && n + 1 <= fuse_limit; n += 2) fused_step(lanes, n * (n + 1), n + 1);
  for (; n <= last; ++n) step(lanes, n);
}

template <class lanes_type>
__attribute__((noinline)) void walk_primorial(lanes_type& lanes, const uint32_t* position, uint32_t end,
                                              uint64_t fuse_limit) {
  for (;;) {
    const uint32_t q = position[0];
    if (q == prime_table_sentinel || q > end) return;
    const uint32_t next = position[1];
    if (next != prime_table_sentinel && next <= end && q < next && next <= fuse_limit) {
      fused_step(lanes, uint64_t{q} * next, next);
      position += 2;
    } else {
      step(lanes, q);
      position += 1;
    }
  }
}

// The walk assumes the default rounding (to nearest) for its magic-constant
// rounding; the caller's MXCSR is put back on the way out.
struct rounding_to_nearest {
  unsigned saved = _mm_getcsr();
  rounding_to_nearest() { _mm_setcsr(saved & ~0x6000u); }
  ~rounding_to_nearest() { _mm_setcsr(saved); }
};

struct batch_shape {
  uint64_t padded[avx2_kernel_width];
  uint64_t smallest;
  uint64_t largest;
  uint64_t valid_mask;
};

// Lanes past count repeat the last valid prime; their hits are masked off.
bool shape_batch(const uint64_t* primes, uint32_t count, batch_shape& shape) {
  if (count == 0) return false;
  if (count > avx2_kernel_width) count = avx2_kernel_width;
  shape.smallest = primes[0];
  shape.largest = primes[0];
  for (uint32_t i = 0; i < avx2_kernel_width; ++i) {
    const uint64_t p = primes[i < count ? i : count - 1];
    shape.padded[i] = p;
    if (p < shape.smallest) shape.smallest = p;
    if (p > shape.largest) shape.largest = p;
  }
  shape.valid_mask = count == avx2_kernel_width ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
  return true;
}

uint64_t fuse_limit_for(const batch_shape& shape, const avx2_kernel_plan& plan) {
  if (!plan.allow_fused) return 0;
  const uint64_t by_size = shape.smallest >> fused_size_shift;
  return by_size < fused_multiplier_cap ? by_size : fused_multiplier_cap;
}

bool takes_fma_path(const batch_shape& shape, const avx2_kernel_plan& plan) {
  return plan.arith != avx2_arith_integer && shape.largest < avx2_fma_bound;
}

template <class lanes_type>
void report_residues(const lanes_type& lanes, const batch_shape& shape, uint32_t count, uint64_t* residues) {
  for (uint32_t i = 0; i < count && i < avx2_kernel_width; ++i) {
    const int64_t r = static_cast<int64_t>(lanes.residue[i]);
    residues[i] = r < 0 ? uint64_t(r) + shape.padded[i] : uint64_t(r);
  }
}

template <class walker>
uint32_t run_batch(const uint64_t* primes, uint32_t count, uint64_t* hit_lanes, avx2_kernel_plan plan,
                   walker walk) {
  *hit_lanes = 0;
  batch_shape shape;
  if (!shape_batch(primes, count, shape)) return 0;
  const uint64_t fuse_limit = fuse_limit_for(shape, plan);
  rounding_to_nearest rounding;
  const auto screen = [&](auto& lanes) {
    init_lanes(lanes, shape.padded);
    walk(lanes, fuse_limit);
    if (plan.final_residues) report_residues(lanes, shape, count, plan.final_residues);
    return lanes.hits;
  };
  uint64_t hits;
  if (takes_fma_path(shape, plan)) {
    fma_lanes lanes;
    hits = screen(lanes);
  } else {
    integer_lanes lanes;
    hits = screen(lanes);
  }
  *hit_lanes = hits & shape.valid_mask;
  return *hit_lanes != 0;
}

}  // namespace

uint32_t factorial_kernel_avx2_planned(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                                       uint64_t* hit_lanes, avx2_kernel_plan plan) {
  return run_batch(primes, count, hit_lanes, plan, [&](auto& lanes, uint64_t fuse_limit) {
    walk_factorial(lanes, start, end, fuse_limit);
  });
}

uint32_t primorial_kernel_avx2_planned(const uint32_t* table_position, const uint64_t* primes,
                                       uint32_t count, uint32_t end, uint64_t* hit_lanes,
                                       avx2_kernel_plan plan) {
  return run_batch(primes, count, hit_lanes, plan, [&](auto& lanes, uint64_t fuse_limit) {
    walk_primorial(lanes, table_position, end, fuse_limit);
  });
}

uint32_t factorial_kernel_avx2(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                               uint64_t* hit_lanes) {
  return factorial_kernel_avx2_planned(start, end, primes, count, hit_lanes, avx2_kernel_plan{});
}

uint32_t primorial_kernel_avx2(const uint32_t* table_position, const uint64_t* primes, uint32_t count,
                               uint32_t end, uint64_t* hit_lanes) {
  return primorial_kernel_avx2_planned(table_position, primes, count, end, hit_lanes, avx2_kernel_plan{});
}
