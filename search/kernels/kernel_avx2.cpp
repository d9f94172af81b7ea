// The wide residue kernels: 64 lanes as 16 independent AVX2 chains whose
// residues live in an L1-resident array walked once per step.
//
// Both paths keep every residue balanced and round the quotient to nearest,
// so no correction step is needed and a hit is simply |R| == 1 (R == 1 or
// R == -1, that is 1 or p - 1: p - 1 > 0.625 p for p >= 3). The bound
// carried from step to step is |R| < 0.625 p: the first residue, 2, is at
// most 2/3 p (p >= 3), and each step below takes any |R| <= 2/3 p to
// |t| < 0.61 p.
//
// k steps at once. A group of k multipliers m_1 < ... < m_k (k consecutive
// n, or k consecutive table primes) is taken as one multiplication by
// M = m_1 ... m_k, which skips the residues R_1 .. R_(k-1) after m_1 ..
// m_(k-1).
//   Exactness: each path below is exact for any multiplier M <= 2^48, so a
//   group is fused only while M <= avx2_fused_product_limit = 2^48: pairs of
//   multipliers below 2^24 (every n of a factorial search to 1.6 * 10^7,
//   every prime of a primorial one), triples below 2^16. Where every
//   modulus of the batch lies below 2^49, the double-precision path also
//   takes pairs with 2^48 < M < 2^62 (every pair of multipliers below 2^31):
//   it first reduces M modulo each lane's p (see fma_step), which the
//   filter below makes cheap and exact.
//   The filter: if R_j == +-1 (j < k), then R_k == +-S_j with S_j =
//   m_(j+1) ... m_k, the product of the later multipliers of the group;
//   every S_j divides T = S_1 = m_2 ... m_k. A group is fused only while
//   T <= p_min / 4096 for the smallest modulus of the batch. Then S_j <
//   0.375 p, and of the residues congruent to +-S_j only +-S_j itself lies
//   within |R| < 0.625 p (p - S_j > 0.625 p),
//   so a skipped hit shows as |R_k| == S_j exactly, and the cheap test
//   |R_k| <= T misses nothing. For |R_k| spread over (-p/2, p/2) that test
//   passes with chance about 2 T / p <= 2^-11 per lane and group, and then a
//   scalar scan keeps only the lanes with |R_k| == 1 or == some S_j. For a
//   prime p above the multipliers that scan is exact (S_j is invertible, so
//   R_k == +-S_j forces R_j == +-1); for a composite modulus sharing a factor
//   with a multiplier it may keep a false alarm.
// The group size k (at most the plan's cap, avx2_max_fused_steps by
// default) is the largest that passes both tests for the next multipliers,
// so it follows the batch's p_min and the size of the multipliers: it only
// shrinks along a walk, as the multipliers grow, down to single steps.
#include "search/kernels/kernel_avx2.h"
#include "search/kernels/kernel_avx2_internal.h"

#include <immintrin.h>

#include <cmath>

#include "base/small_primes.h"

// This file is compiled for AVX2 and FMA. Everything but the entry points
// stays in the anonymous namespace, and nothing here may emit an out-of-line
// copy of a shared header's inline function (the object has no weak
// symbols): the linker could pick that copy for the rest of the program,
// which must start on any x86-64.
namespace {

constexpr uint32_t vector_count = avx2_kernel_width / 4;
constexpr int filter_shift = 12;  // T <= p_min / 4096
// Pairs past avx2_fused_product_limit: the double-precision path only, for
// batches below wide_pair_modulus_bound, products below wide_pair_limit.
constexpr uint64_t wide_pair_modulus_bound = uint64_t{1} << 49;
constexpr uint64_t wide_pair_limit = uint64_t{1} << 62;

// What a batch allows a group: T <= filter, and pairs up to wide_pair_limit
// when wide_pairs.
struct group_bounds {
  uint64_t filter;
  bool wide_pairs;
};

// The next multipliers of a walk, taken as one multiplication.
struct multiplier_group {
  uint64_t multiplier[avx2_max_fused_steps];
  uint32_t size;     // k >= 1
  uint64_t product;  // M, <= 2^48 when k > 2, < 2^62 when k == 2
  uint64_t later;    // T = m_2 ... m_k, the filter's bound (1 when k == 1)
};

// Whether the first k of group.multiplier pass both bounds; sets product
// and later when they do. Cheap enough to run for every group: k - 1
// multiplications, each checked for overflow.
inline bool group_fits(multiplier_group& group, uint32_t k, group_bounds bounds) {
  uint64_t later = 1;
  for (uint32_t i = 1; i < k; ++i)
    if (__builtin_mul_overflow(later, group.multiplier[i], &later) || later > bounds.filter) return false;
  uint64_t product;
  const uint64_t limit = k == 2 && bounds.wide_pairs ? wide_pair_limit - 1 : avx2_fused_product_limit;
  if (__builtin_mul_overflow(later, group.multiplier[0], &product) || product > limit) return false;
  group.size = k, group.product = product, group.later = later;
  return true;
}

// Keeps the first k of the size candidates in group.multiplier, for the
// largest k that the bounds above allow (1 at least).
inline void settle_group(multiplier_group& group, uint32_t size, group_bounds bounds) {
  for (uint32_t k = size; k > 1; --k)
    if (group_fits(group, k, bounds)) return;
  group.size = 1, group.product = group.multiplier[0], group.later = 1;
}

// |R| after the group's multiplication shows a hit at one of its steps.
inline bool shows_hit(uint64_t size, const multiplier_group& group) {
  if (size == 1) return true;
  uint64_t suffix = 1;
  for (uint32_t j = group.size - 1; j > 0; --j) {
    suffix *= group.multiplier[j];
    if (size == suffix) return true;
  }
  return false;
}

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
    if (size >= 1.0 && size <= far && shows_hit(static_cast<uint64_t>(size), group)) lanes.hits |= uint64_t{1} << i;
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
  for (uint32_t i = 0; i < avx2_kernel_width; ++i) {
    const int64_t t = lanes.residue[i];
    const uint64_t size = t < 0 ? 0 - uint64_t(t) : uint64_t(t);
    if (size >= 1 && size <= threshold && shows_hit(size, group)) lanes.hits |= uint64_t{1} << i;
  }
}

inline void single_step(fma_lanes& lanes, uint64_t multiplier) {
  multiplier_group group;
  group.multiplier[0] = multiplier, group.size = 1, group.product = multiplier, group.later = 1;
  fma_step<false>(lanes, group);
}
inline void single_step(integer_lanes& lanes, uint64_t multiplier) {
  multiplier_group group;
  group.multiplier[0] = multiplier, group.size = 1, group.product = multiplier, group.later = 1;
  if (multiplier < (uint64_t{1} << 31))
    integer_step<false, true>(lanes, group);
  else
    integer_step<false, false>(lanes, group);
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

// Whether the group of k multipliers n, n + 1, ... passes both bounds.
bool factorial_group_fits(uint64_t n, uint32_t k, group_bounds bounds) {
  multiplier_group group;
  for (uint32_t i = 0; i < k; ++i) group.multiplier[i] = n + i;
  return group_fits(group, k, bounds);
}

// Not inlined: the lanes stay an array in memory behind a reference, walked
// in place, instead of being split into copies by the optimiser. The group
// size only shrinks along a walk, as the multipliers grow: for each k in
// turn the last group start that fits is found once by bisection, so the
// groups themselves need no test.
template <class lanes_type>
__attribute__((noinline)) void walk_factorial(lanes_type& lanes, uint32_t start, uint32_t end, group_bounds bounds,
                                              uint32_t most) {
  const uint64_t last = end > start ? end : uint64_t{start} + 1;
  uint64_t n = uint64_t{start} + 1;
  multiplier_group group;
  for (uint32_t k = most; k > 1; --k) {
    if (n + k - 1 > last || !factorial_group_fits(n, k, bounds)) continue;
    uint64_t fits = n, fails = last - k + 2;  // group starts: fits passes, fails does not (or lies past the end)
    while (fails - fits > 1) {
      const uint64_t middle = fits + (fails - fits) / 2;
      (factorial_group_fits(middle, k, bounds) ? fits : fails) = middle;
    }
    group.size = k;
    for (; n <= fits; n += k) {
      uint64_t later = 1;
      for (uint32_t i = 1; i < k; ++i) group.multiplier[i] = n + i, later *= n + i;
      group.multiplier[0] = n, group.later = later, group.product = later * n;
      fused_step(lanes, group);
    }
  }
  for (; n <= last; ++n) single_step(lanes, n);
}

template <class lanes_type>
__attribute__((noinline)) void walk_primorial(lanes_type& lanes, const uint32_t* position, uint32_t end,
                                              group_bounds bounds, uint32_t most) {
  multiplier_group group;
  while (most > 1) {
    uint32_t size = 0;
    while (size < most && position[size] != prime_table_sentinel && position[size] <= end)
      group.multiplier[size] = position[size], ++size;
    if (size < 2) break;
    settle_group(group, size, bounds);
    if (group.size == 1) break;
    fused_step(lanes, group);
    position += group.size;
    most = group.size;
  }
  for (; *position != prime_table_sentinel && *position <= end; ++position) single_step(lanes, *position);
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

// The plan's cap on the group size, within 1 .. avx2_max_fused_steps.
uint32_t most_fused_steps(const avx2_kernel_plan& plan) {
  if (plan.fused_steps == 0 || plan.fused_steps > avx2_max_fused_steps) return avx2_max_fused_steps;
  return plan.fused_steps;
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
  const bool fma = takes_fma_path(shape, plan);
  const group_bounds bounds{shape.smallest >> filter_shift, fma && shape.largest < wide_pair_modulus_bound};
  const uint32_t most = most_fused_steps(plan);
  rounding_to_nearest rounding;
  const auto screen = [&](auto& lanes) {
    init_lanes(lanes, shape.padded);
    walk(lanes, bounds, most);
    if (plan.final_residues) report_residues(lanes, shape, count, plan.final_residues);
    return lanes.hits;
  };
  uint64_t hits;
  if (fma) {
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
  return run_batch(primes, count, hit_lanes, plan, [&](auto& lanes, group_bounds bounds, uint32_t most) {
    walk_factorial(lanes, start, end, bounds, most);
  });
}

uint32_t primorial_kernel_avx2_planned(const uint32_t* table_position, const uint64_t* primes,
                                       uint32_t count, uint32_t end, uint64_t* hit_lanes,
                                       avx2_kernel_plan plan) {
  return run_batch(primes, count, hit_lanes, plan, [&](auto& lanes, group_bounds bounds, uint32_t most) {
    walk_primorial(lanes, table_position, end, bounds, most);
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

uint32_t avx2_fused_group_size(const uint64_t* multipliers, uint32_t available, uint64_t smallest_modulus,
                               uint32_t fused_steps, uint64_t largest_modulus) {
  multiplier_group group;
  const uint32_t most = most_fused_steps(avx2_kernel_plan{avx2_arith_auto, fused_steps});
  const uint32_t size = available < most ? available : most;
  if (size == 0) return 0;
  for (uint32_t i = 0; i < size; ++i) group.multiplier[i] = multipliers[i];
  const uint64_t largest = largest_modulus > smallest_modulus ? largest_modulus : smallest_modulus;
  settle_group(group, size, {smallest_modulus >> filter_shift, largest < wide_pair_modulus_bound});
  return group.size;
}
