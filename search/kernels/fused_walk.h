// The group planning and the walks of the 64-lane kernel forms (AVX2 and
// AVX-512): which multipliers one multiplication takes, the filter that
// shows a skipped hit, and the walks over n or the prime table that call a
// form's own steps. A form defines, for its lanes type L,
//   void single_step(L&, uint64_t multiplier);
//   void fused_step(L&, const multiplier_group&);
// and the walks find them by argument-dependent lookup.
//
// Include only from a kernel form's source file: everything here has
// internal linkage, so each form compiles its own copy under its own target
// flags and no weak symbol leaves its object.
//
// k steps at once. A group of k multipliers m_1 < ... < m_k (k consecutive
// n, or k consecutive table primes) is taken as one multiplication by
// M = m_1 ... m_k, which skips the residues R_1 .. R_(k-1) after m_1 ..
// m_(k-1).
//   Exactness: each form's steps are exact for any multiplier M <= 2^48, so a
//   group is fused only while M <= avx2_fused_product_limit = 2^48: pairs of
//   multipliers below 2^24 (every n of a factorial search to 1.6 * 10^7,
//   every prime of a primorial one), triples below 2^16. Where every
//   modulus of the batch lies below 2^49, a form may also take pairs with
//   2^48 < M < 2^62 (every pair of multipliers below 2^31, group_bounds'
//   wide_pairs): it first reduces M modulo each lane's p, which the filter
//   below makes cheap and exact (4096 m_2 <= p bounds M / p below 2^19).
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
#pragma once
#include <immintrin.h>

#include <cstdint>

#include "base/small_primes.h"
#include "search/kernels/wide_plan.h"

namespace {

constexpr int filter_shift = 12;  // T <= p_min / 4096
// Pairs past avx2_fused_product_limit: only where a form allows them, for
// batches below wide_pair_modulus_bound, products below wide_pair_limit.
constexpr uint64_t wide_pair_modulus_bound = uint64_t{1} << 49;
constexpr uint64_t wide_pair_limit = uint64_t{1} << 62;

// What a batch allows a group: T <= filter, and pairs up to wide_pair_limit
// when wide_pairs.
struct group_bounds {
  uint64_t filter;
  bool wide_pairs;
};

// The next multipliers of a walk, taken as one multiplication. They are
// not copied but named, consecutive from first or table entries from
// table on: walks that copied them into every group ran slower by a fifth
// (the AVX-512 form, primorial walks).
struct multiplier_group {
  uint32_t size;     // k >= 1
  uint64_t product;  // M, <= 2^48 when k > 2, < 2^62 when k == 2
  uint64_t later;    // T = m_2 ... m_k, the filter's bound (1 when k == 1)
  uint64_t first;           // m_1 = first, m_i = first + i - 1, where table is null
  const uint32_t* table;    // else m_i = table[i - 1]
  uint64_t multiplier(uint32_t i) const { return table ? table[i] : first + i; }  // m_(i+1)
};

// A single step by m.
inline multiplier_group single_group(uint64_t m) {
  multiplier_group group;
  group.size = 1, group.product = m, group.later = 1, group.first = m, group.table = nullptr;
  return group;
}

// Whether the first k multipliers group names pass both bounds; sets
// product and later when they do. Cheap enough to run for every group:
// k - 1 multiplications, each checked for overflow.
inline bool group_fits(multiplier_group& group, uint32_t k, group_bounds bounds) {
  uint64_t later = 1;
  for (uint32_t i = 1; i < k; ++i)
    if (__builtin_mul_overflow(later, group.multiplier(i), &later) || later > bounds.filter) return false;
  uint64_t product;
  const uint64_t limit = k == 2 && bounds.wide_pairs ? wide_pair_limit - 1 : avx2_fused_product_limit;
  if (__builtin_mul_overflow(later, group.multiplier(0), &product) || product > limit) return false;
  group.size = k, group.product = product, group.later = later;
  return true;
}

// Keeps the first k of the size candidates group names, for the largest k
// that the bounds above allow (1 at least).
inline void settle_group(multiplier_group& group, uint32_t size, group_bounds bounds) {
  for (uint32_t k = size; k > 1; --k)
    if (group_fits(group, k, bounds)) return;
  group.size = 1, group.product = group.multiplier(0), group.later = 1;
}

// |R| after the group's multiplication shows a hit at one of its steps.
inline bool shows_hit(uint64_t size, const multiplier_group& group) {
  if (size == 1) return true;
  uint64_t suffix = 1;
  for (uint32_t j = group.size - 1; j > 0; --j) {
    suffix *= group.multiplier(j);
    if (size == suffix) return true;
  }
  return false;
}

// Whether the group of k multipliers n, n + 1, ... passes both bounds.
bool factorial_group_fits(uint64_t n, uint32_t k, group_bounds bounds) {
  multiplier_group group = single_group(n);
  return group_fits(group, k, bounds);
}

// The groups of a factorial walk, start + 1 .. end (start + 1 alone when
// end <= start), in order. The group size only shrinks along a walk, as the
// multipliers grow: for each k in turn the last group start that fits is
// found once by bisection, so the groups themselves need no test.
class factorial_groups {
 public:
  factorial_groups(uint32_t start, uint32_t end, group_bounds bounds, uint32_t most)
      : n_(uint64_t{start} + 1), last_(end > start ? end : uint64_t{start} + 1), size_(most), bounds_(bounds) {
    settle();
  }
  // The next group, false past the end.
  bool next(multiplier_group& group) {
    if (size_ > 1 && n_ > fits_) --size_, settle();
    if (n_ > last_) return false;
    group = single_group(n_);
    if (size_ > 1) {
      uint64_t later = 1;
      for (uint32_t i = 1; i < size_; ++i) later *= n_ + i;
      group.size = size_, group.later = later, group.product = later * n_;
    }
    n_ += size_;
    return true;
  }

 private:
  // The largest size, from the current one down, whose group from n fits,
  // and the last start of such a group that does.
  void settle() {
    for (; size_ > 1; --size_) {
      if (n_ + size_ - 1 > last_ || !factorial_group_fits(n_, size_, bounds_)) continue;
      uint64_t fits = n_, fails = last_ - size_ + 2;  // group starts: fits passes, fails does not (or lies past the end)
      while (fails - fits > 1) {
        const uint64_t middle = fits + (fails - fits) / 2;
        (factorial_group_fits(middle, size_, bounds_) ? fits : fails) = middle;
      }
      fits_ = fits;
      return;
    }
    size_ = 1, fits_ = last_;
  }
  uint64_t n_, last_, fits_ = 0;
  uint32_t size_;
  group_bounds bounds_;
};

// The groups of a primorial walk over the table entries q <= end from
// position on, in order: each the largest that fits, never larger than the
// one before.
class primorial_groups {
 public:
  primorial_groups(const uint32_t* position, uint32_t end, group_bounds bounds, uint32_t most)
      : position_(position), end_(end), most_(most), bounds_(bounds) {}
  bool next(multiplier_group& group) {
    if (!taken(0)) return false;
    group = single_group(*position_);
    if (most_ > 1) {
      uint32_t size = 1;
      while (size < most_ && taken(size)) ++size;
      group.table = position_;
      settle_group(group, size, bounds_);
      most_ = group.size;
    }
    position_ += group.size;
    return true;
  }

 private:
  bool taken(uint32_t i) const { return position_[i] != prime_table_sentinel && position_[i] <= end_; }
  const uint32_t* position_;
  uint32_t end_, most_;
  group_bounds bounds_;
};

// A form's steps over every group of a walk. Not inlined: the lanes stay an
// array in memory behind a reference, walked in place, instead of being
// split into copies by the optimiser.
template <class lanes_type, class groups>
__attribute__((noinline)) void walk_groups(lanes_type& lanes, groups source) {
  multiplier_group group = single_group(0);
  while (source.next(group))
    if (group.size == 1)
      single_step(lanes, group.product);
    else
      fused_step(lanes, group);
}

// The walks as the callables a form's batch runner takes: each hands its
// lanes and the groups of the walk to run(lanes, groups), walk_groups
// unless the form brings its own.
inline auto factorial_walker(uint32_t start, uint32_t end) {
  return [=](auto& lanes, group_bounds bounds, uint32_t most) {
    walk_groups(lanes, factorial_groups(start, end, bounds, most));
  };
}
inline auto primorial_walker(const uint32_t* table_position, uint32_t end) {
  return [=](auto& lanes, group_bounds bounds, uint32_t most) {
    walk_groups(lanes, primorial_groups(table_position, end, bounds, most));
  };
}

// The steps round their quotients by the MXCSR (the AVX2 form's magic
// constant, the AVX-512 form's conversions), which must say to nearest; the
// caller's MXCSR is put back on the way out.
struct rounding_to_nearest {
  unsigned saved = _mm_getcsr();
  rounding_to_nearest() { _mm_setcsr(saved & ~0x6000u); }
  ~rounding_to_nearest() { _mm_setcsr(saved); }
};

// One batch's lanes: width of them, past count repeating the last valid
// prime (their hits are masked off).
template <uint32_t width>
struct batch_shape {
  static_assert(width % hit_word_lanes == 0, "a batch fills whole hit-mask words");
  uint64_t padded[width];
  uint64_t smallest;
  uint64_t largest;
  uint32_t count;  // valid lanes, 1 .. width
};

template <uint32_t width>
bool shape_batch(const uint64_t* primes, uint32_t count, batch_shape<width>& shape) {
  if (count == 0) return false;
  if (count > width) count = width;
  shape.smallest = primes[0];
  shape.largest = primes[0];
  for (uint32_t i = 0; i < width; ++i) {
    const uint64_t p = primes[i < count ? i : count - 1];
    shape.padded[i] = p;
    if (p < shape.smallest) shape.smallest = p;
    if (p > shape.largest) shape.largest = p;
  }
  shape.count = count;
  return true;
}

// The plan's cap on the group size, within 1 .. avx2_max_fused_steps.
uint32_t most_fused_steps(const avx2_kernel_plan& plan) {
  if (plan.fused_steps == 0 || plan.fused_steps > avx2_max_fused_steps) return avx2_max_fused_steps;
  return plan.fused_steps;
}

template <class lanes_type, uint32_t width>
void report_residues(const lanes_type& lanes, const batch_shape<width>& shape, uint64_t* residues) {
  for (uint32_t i = 0; i < shape.count; ++i) {
    const int64_t r = static_cast<int64_t>(lanes.residue[i]);
    residues[i] = r < 0 ? uint64_t(r) + shape.padded[i] : uint64_t(r);
  }
}

inline void mark_hit(uint64_t* hits, uint32_t lane) { hits[lane / hit_word_lanes] |= uint64_t{1} << (lane % hit_word_lanes); }

// Whether a lane of 64-bit integer residue t after a flagged group hit at
// one of its steps: |t| is 1 or one of the group's S_j.
inline bool integer_lane_hit(int64_t t, const multiplier_group& group) {
  const uint64_t size = t < 0 ? 0 - uint64_t(t) : uint64_t(t);
  return size >= 1 && size <= group.later && shows_hit(size, group);
}

// The scalar scan after a flagged step of a form with 64-bit integer
// residues, over its width lanes.
template <uint32_t width>
void scan_integer_lanes(const int64_t* residue, const multiplier_group& group, uint64_t* hits) {
  for (uint32_t i = 0; i < width; ++i)
    if (integer_lane_hit(residue[i], group)) mark_hit(hits, i);
}

// Starts every lane at residue 2, walks it, and writes the valid lanes'
// hits to hit_lanes, hit_words(count) words (and, when the plan asks, the
// final residues). True when some valid lane hit.
template <class lanes_type, uint32_t width, class walker>
bool screen_lanes(lanes_type& lanes, const batch_shape<width>& shape, const avx2_kernel_plan& plan,
                  group_bounds bounds, walker walk, uint64_t* hit_lanes) {
  static_assert(sizeof lanes.hits == sizeof(uint64_t) * (width / hit_word_lanes), "one hit bit a lane");
  init_lanes(lanes, shape.padded);
  walk(lanes, bounds, most_fused_steps(plan));
  if (plan.final_residues) report_residues(lanes, shape, plan.final_residues);
  // kernel_choice.h's hit_words and lanes_below, spelled out: no shared
  // inline function may be called from a form's object (see the top).
  uint64_t any = 0;
  for (uint32_t w = 0; w * hit_word_lanes < shape.count; ++w) {
    const uint32_t below = shape.count - w * hit_word_lanes;
    hit_lanes[w] = lanes.hits[w] & (below >= hit_word_lanes ? ~uint64_t{0} : (uint64_t{1} << below) - 1);
    any |= hit_lanes[w];
  }
  return any != 0;
}

}  // namespace
