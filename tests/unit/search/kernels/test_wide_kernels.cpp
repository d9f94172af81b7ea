// The wide kernels, AVX2 and (where the processor has them) AVX-512 and
// AVX-512 IFMA, against a walk one multiplier at a time in unsigned __int128
// arithmetic: the same hit lanes, on every arithmetic path, with and
// without fused steps, near every bound the kernels rely on. The forms
// share their groups and walks.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bitset>
#include <cinttypes>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

#include "search/kernels/kernel_avx2.h"
#include "search/kernels/kernel_avx2_internal.h"
#include "search/kernels/kernel_avx512_ifma_internal.h"
#include "search/kernels/kernel_avx512_internal.h"
#include "search/kernels/kernel_choice.h"
#include "support/prime_reference.h"

namespace {

using u128 = unsigned __int128;
using lanes = std::bitset<max_batch_width>;  // a hit mask of the widest form

bool avx2_present() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

#define SKIP_WITHOUT_AVX2() \
  if (!avx2_present()) GTEST_SKIP() << "this processor lacks AVX2 or FMA"

bool avx512_present() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
         __builtin_cpu_supports("avx512vl");
}
bool ifma_present() { return avx512_present() && __builtin_cpu_supports("avx512ifma"); }

// The wide forms by their planned entry points.
enum class path { avx2, avx512, ifma };
const char* path_name(path form) { return form == path::avx2 ? "avx2" : form == path::avx512 ? "avx512" : "ifma"; }
bool present(path form) {
  return form == path::avx2 ? avx2_present() : form == path::avx512 ? avx512_present() : ifma_present();
}
// The 128-lane forms this processor runs.
std::vector<path> present_128_lane_paths() {
  std::vector<path> paths;
  for (path form : {path::avx512, path::ifma})
    if (present(form)) paths.push_back(form);
  return paths;
}

// The entry points of each wide form this processor runs.
struct wide_form {
  const char* name;
  factorial_screen_fn factorial;
  primorial_screen_fn primorial;
};
std::vector<wide_form> present_forms() {
  std::vector<wide_form> forms = {{"avx2", factorial_kernel_avx2, primorial_kernel_avx2}};
  if (avx512_present()) forms.push_back({"avx512", factorial_kernel_avx512, primorial_kernel_avx512});
  if (ifma_present()) forms.push_back({"ifma", factorial_kernel_avx512_ifma, primorial_kernel_avx512_ifma});
  return forms;
}

// Each arithmetic path with single steps, groups of at most 2, 3 and 4,
// and the default cap.
const avx2_kernel_plan every_plan[] = {
    {avx2_arith_auto, 0},    {avx2_arith_auto, 1},    {avx2_arith_auto, 3},    {avx2_arith_fma, 0},
    {avx2_arith_fma, 1},     {avx2_arith_fma, 2},     {avx2_arith_fma, 3},     {avx2_arith_fma, 4},
    {avx2_arith_integer, 0}, {avx2_arith_integer, 1}, {avx2_arith_integer, 2}, {avx2_arith_integer, 3},
    {avx2_arith_integer, 4},
};

std::string plan_name(avx2_kernel_plan plan) {
  const char* arith = plan.arith == avx2_arith_fma ? "fma" : plan.arith == avx2_arith_integer ? "integer" : "auto";
  return std::string(arith) + (plan.fused_steps == 0 ? " default groups"
                                                     : " groups of at most " + std::to_string(plan.fused_steps));
}

std::vector<uint32_t> factorial_multipliers(uint32_t start, uint32_t end) {
  std::vector<uint32_t> multipliers;
  const uint64_t last = end > start ? end : uint64_t{start} + 1;
  for (uint64_t n = uint64_t{start} + 1; n <= last; ++n) multipliers.push_back(uint32_t(n));
  return multipliers;
}

std::vector<uint32_t> primorial_multipliers(const uint32_t* position, uint32_t end) {
  std::vector<uint32_t> multipliers;
  for (; *position != 0xFFFFFFFFu && *position <= end; ++position) multipliers.push_back(*position);
  return multipliers;
}

// Lanes whose residue, from 2, is 1 or p - 1 after some multiplier, and
// (when asked) every lane's residue at the end.
lanes reference_hits(const std::vector<uint64_t>& moduli, const std::vector<uint32_t>& multipliers,
                     std::vector<uint64_t>* final_residues = nullptr) {
  lanes hits;
  for (size_t i = 0; i < moduli.size(); ++i) {
    const uint64_t p = moduli[i];
    uint64_t r = 2 % p;
    for (uint32_t m : multipliers) {
      r = reference_mul_mod(r, m, p);
      if (r == 1 || r == p - 1) hits.set(i);
    }
    if (final_residues) final_residues->push_back(r);
  }
  return hits;
}

// Lanes where a fused step may raise a false alarm: a composite modulus that
// shares a factor with some multiplier.
lanes false_alarm_allowed(const std::vector<uint64_t>& moduli, const std::vector<uint32_t>& multipliers) {
  lanes allowed;
  for (size_t i = 0; i < moduli.size(); ++i) {
    if (reference_is_prime(moduli[i])) continue;
    for (uint32_t m : multipliers)
      if (std::gcd(uint64_t{m}, moduli[i]) > 1) {
        allowed.set(i);
        break;
      }
  }
  return allowed;
}

struct walk {
  bool primorial;
  uint32_t start;                  // factorial
  uint32_t end;
  const uint32_t* table_position;  // primorial
};

// The form writes the hit_words(count) words of the mask and no more.
lanes run_kernel(const walk& w, const std::vector<uint64_t>& moduli, avx2_kernel_plan plan, path form,
                 uint32_t* returned) {
  constexpr uint64_t untouched = 0xDEADBEEFull;
  uint64_t words[max_hit_words + 1];
  for (uint64_t& word : words) word = untouched;
  const uint32_t count = uint32_t(moduli.size());
  if (form == path::avx512)
    *returned = w.primorial
                    ? primorial_kernel_avx512_planned(w.table_position, moduli.data(), count, w.end, words, plan)
                    : factorial_kernel_avx512_planned(w.start, w.end, moduli.data(), count, words, plan);
  else if (form == path::ifma)
    *returned = w.primorial
                    ? primorial_kernel_avx512_ifma_planned(w.table_position, moduli.data(), count, w.end, words, plan)
                    : factorial_kernel_avx512_ifma_planned(w.start, w.end, moduli.data(), count, words, plan);
  else
    *returned = w.primorial
                    ? primorial_kernel_avx2_planned(w.table_position, moduli.data(), count, w.end, words, plan)
                    : factorial_kernel_avx2_planned(w.start, w.end, moduli.data(), count, words, plan);
  lanes hits;
  for (uint32_t w_index = 0; w_index < hit_words(count); ++w_index)
    hits |= lanes(words[w_index]) << (w_index * hit_word_lanes);
  for (uint32_t w_index = hit_words(count); w_index <= max_hit_words; ++w_index)
    EXPECT_EQ(words[w_index], untouched) << "word " << w_index << " of the mask of " << count << " lanes";
  return hits;
}

// Every plan must find every reference hit, flag nothing else but the false
// alarms the design allows, and end on the reference residues.
void expect_reference_hits(const walk& w, const std::vector<uint64_t>& moduli, const std::string& what,
                           const std::vector<avx2_kernel_plan>& plans = {std::begin(every_plan),
                                                                         std::end(every_plan)}) {
  const auto multipliers =
      w.primorial ? primorial_multipliers(w.table_position, w.end) : factorial_multipliers(w.start, w.end);
  std::vector<uint64_t> expected_residues;
  const lanes expected = reference_hits(moduli, multipliers, &expected_residues);
  const lanes allowed = expected | false_alarm_allowed(moduli, multipliers);
  // The 128-lane forms have one arithmetic each: they run each cap on the
  // group size once.
  std::vector<uint32_t> avx512_caps;
  const auto check = [&](avx2_kernel_plan plan, path form) {
    std::vector<uint64_t> residues(moduli.size(), ~uint64_t{0});
    plan.final_residues = residues.data();
    uint32_t returned = 0;
    const lanes got = run_kernel(w, moduli, plan, form, &returned);
    SCOPED_TRACE(what + ", " + path_name(form) + " " + plan_name(plan) +
                 (w.primorial ? ", primorial" : ", factorial") + ", end " + std::to_string(w.end));
    EXPECT_EQ(expected & ~got, lanes{}) << "missed hits";
    EXPECT_EQ(got & ~allowed, lanes{}) << "false alarms";
    EXPECT_EQ(returned != 0, got.any());
    EXPECT_EQ(residues, expected_residues);
  };
  // Batches wider than the AVX2 form's are the 128-lane forms' alone.
  for (avx2_kernel_plan plan : plans) {
    if (moduli.size() <= avx2_kernel_width) check(plan, path::avx2);
    if (std::count(avx512_caps.begin(), avx512_caps.end(), plan.fused_steps)) continue;
    avx512_caps.push_back(plan.fused_steps);
    for (path form : present_128_lane_paths()) check(plan, form);
  }
}

uint64_t random_prime_below(std::mt19937_64& random, uint64_t low, uint64_t high) {
  for (;;) {
    uint64_t n = (low + random() % (high - low)) | 1;
    while (n < high && !reference_is_prime(n)) n += 2;
    if (n < high) return n;
  }
}

// The largest prime below bound, or the smallest at or above it.
uint64_t prime_below(uint64_t bound) {
  uint64_t n = (bound - 1) | 1;
  while (!reference_is_prime(n)) n -= 2;
  return n;
}
uint64_t prime_above(uint64_t bound) {
  uint64_t n = bound | 1;
  while (!reference_is_prime(n)) n += 2;
  return n;
}

// 2 (s + 1) ... (s + k): the residue after walking k multipliers from s.
u128 walk_product(uint64_t s, int k) {
  u128 product = 2;
  for (int i = 1; i <= k; ++i) product *= s + i;
  return product;
}

// n! + 1 (and n! - 1 before it, with_minus) for n = 12 .. 20.
std::vector<uint64_t> factorial_neighbours(bool with_minus) {
  std::vector<uint64_t> moduli;
  uint64_t factorial = 1;
  for (uint64_t n = 2; n <= 20; ++n) {
    factorial *= n;
    if (n < 12) continue;
    if (with_minus) moduli.push_back(factorial - 1);
    moduli.push_back(factorial + 1);
  }
  return moduli;
}

TEST(wide_kernels, known_small_answers) {
  SKIP_WITHOUT_AVX2();
  // By hand: 3! - 1 = 5, 3! + 1 = 7, 6! + 1 = 721 = 7 * 103, and 720 is not
  // +-1 modulo 101, 107, 109 (13, 78, 66), nor is any smaller k!; 13# + 1 =
  // 30031 = 59 * 509; 5# = 30 = 29 + 1 = 31 - 1.
  const auto table = reference_prime_table(100);
  struct known {
    walk w;
    std::vector<uint64_t> moduli;
    uint64_t hits;
  } cases[] = {
      {{false, 2, 3, nullptr}, {5, 7, 11, 13}, 0b0011},
      {{false, 2, 6, nullptr}, {101, 103, 107, 109}, 0b0010},
      {{false, 2, 5, nullptr}, {101, 103, 107, 109}, 0},
      {{false, 2, 2, nullptr}, {5, 7, 11, 13}, 0b0011},  // end <= start still takes n = 3
      {{true, 0, 13, table.data()}, {59, 61, 67, 71}, 0b0001},
      {{true, 0, 12, table.data()}, {59, 61, 67, 71}, 0},
      {{true, 0, 2, table.data()}, {5, 7, 11, 13}, 0},  // no table prime <= 2: no step
      {{true, 0, 5, table.data()}, {29, 31, 37, 41}, 0b0011},
  };
  for (const known& c : cases) {
    for (avx2_kernel_plan plan : every_plan)
      for (path form : {path::avx2, path::avx512, path::ifma}) {
        if (!present(form)) continue;
        uint32_t returned = 0;
        EXPECT_EQ(run_kernel(c.w, c.moduli, plan, form, &returned), lanes(c.hits))
            << path_name(form) << " " << plan_name(plan) << (c.w.primorial ? " primorial" : " factorial")
            << " end " << c.w.end;
        EXPECT_EQ(returned != 0, c.hits != 0);
      }
    expect_reference_hits(c.w, c.moduli, "known answer");
  }
}

// Moduli 2 (s+1)...(s+k) +- 1 hit at n = s + k exactly; with the walk from s
// that n falls at each place of a group, skipped or last, as k and the
// plan's cap vary.
TEST(wide_kernels, planted_hits_near_every_bound) {
  SKIP_WITHOUT_AVX2();
  const uint64_t seed = 20261222;
  std::printf("seed %" PRIu64 "\n", seed);
  std::mt19937_64 random(seed);
  struct bound_case {
    const char* name;
    u128 ceiling;  // planted products stay below it
    bool above;                 // or start just above it
  } bounds[] = {
      {"near 2^30", u128{1} << 30, false},
      {"near 2^40", u128{1} << 40, false},
      {"near 2^46", u128{1} << 46, false},
      {"near 2^48", u128{1} << 48, false},  // k = 2 puts s near 2^23.5, where pairs just fit in 2^48
      {"just above 2^48", (u128{1} << 48) + 2, true},
      {"just below the fma bound", avx2_fma_bound - 2, false},
      {"just below the IFMA bound", ifma_modulus_bound - 2, false},
      {"just above the IFMA bound", ifma_modulus_bound + 2, true},
      {"just above the fma bound", avx2_fma_bound + 2, true},
      {"just below 2^62", (u128{1} << 62) - 2, false},
  };
  for (const bound_case& b : bounds) {
    for (int k = 2; k <= 5; ++k) {
      // The largest s whose product stays below the ceiling (or the smallest
      // above it), found by bisection.
      uint64_t low = 1, high = uint64_t{1} << 31;
      while (high - low > 1) {
        const uint64_t mid = low + (high - low) / 2;
        (walk_product(mid, k) < b.ceiling ? low : high) = mid;
      }
      const uint64_t s = b.above ? high : low;
      const u128 product = walk_product(s, k);
      if (product < 8 || product + 1 >= (u128{1} << 62) || s + k >= (uint64_t{1} << 31)) continue;
      std::vector<uint64_t> moduli = {uint64_t(product - 1), uint64_t(product + 1)};
      // Neighbours of the bound: the primes right below and above it, and
      // random primes of the same size that keep fusing allowed.
      const uint64_t size = uint64_t(product);
      moduli.push_back(prime_below(size));
      if (size < (uint64_t{1} << 61)) moduli.push_back(prime_above(size));
      if (!b.above) moduli.push_back(prime_below(uint64_t(b.ceiling) + 2));
      while (moduli.size() < 40) moduli.push_back(random_prime_below(random, size / 2, size));
      std::shuffle(moduli.begin(), moduli.end(), random);
      for (uint32_t extra : {0u, 1u, 2u, 7u}) {
        const walk w{false, uint32_t(s), uint32_t(s + k + extra), nullptr};
        expect_reference_hits(w, moduli, std::string(b.name) + ", k " + std::to_string(k));
      }
      // Both planted lanes must really be hits (a check of the construction).
      EXPECT_GE(reference_hits(moduli, factorial_multipliers(uint32_t(s), uint32_t(s + k))).count(), 2u);
    }
  }
}

// Where the smallest modulus is a few thousand times the multipliers the
// first groups change size: planted hits on both sides of that line.
TEST(wide_kernels, planted_hits_at_the_fusing_limit) {
  SKIP_WITHOUT_AVX2();
  for (int k = 2; k <= 3; ++k) {
    uint64_t s = 1;
    while (walk_product(s, k) <= u128{4096} * (s + k + 1)) ++s;
    for (uint64_t t = s - 3; t <= s + 3; ++t) {
      const uint64_t product = uint64_t(walk_product(t, k));
      std::vector<uint64_t> moduli = {product - 1, product + 1, prime_above(product), prime_above(2 * product)};
      for (uint32_t extra : {0u, 1u, 2u, 5u})
        expect_reference_hits({false, uint32_t(t), uint32_t(t + k + extra), nullptr}, moduli,
                              "fusing limit, k " + std::to_string(k) + ", s " + std::to_string(t));
    }
  }
}

// The group size by hand at both bounds: M = m_1 ... m_k <= 2^48 (a pair
// below 2^62 where every modulus lies below 2^49), and T = m_2 ... m_k <=
// p_min / 4096 (p_min >> 12).
TEST(wide_kernels, group_size_follows_both_bounds) {
  SKIP_WITHOUT_AVX2();
  const uint64_t huge = uint64_t{1} << 61;
  struct size_case {
    const char* what;
    std::vector<uint64_t> multipliers;
    uint64_t smallest;
    uint32_t cap;
    uint32_t expected;
    uint64_t largest = 0;
  } cases[] = {
      {"M = 2^48 exactly", {1u << 24, 1u << 24}, uint64_t{1} << 40, 0, 2, uint64_t{1} << 49},
      {"M = 2^48 + 2^24, a modulus at 2^49", {1u << 24, (1u << 24) + 1}, uint64_t{1} << 40, 0, 1, uint64_t{1} << 49},
      {"M = 2^48 + 2^24, all below 2^49: wide", {1u << 24, (1u << 24) + 1}, uint64_t{1} << 40, 0, 2,
       (uint64_t{1} << 49) - 1},
      {"wide pair just below 2^62", {(1u << 31) - 2, (1u << 31) - 1}, uint64_t{1} << 44, 0, 2},
      {"wide pair past 2^62", {1u << 31, (1u << 31) + 1}, uint64_t{1} << 44, 0, 1},
      {"wide pair, T one above p_min / 4096", {(1u << 31) - 2, (1u << 31) - 1}, (uint64_t{2147483647} << 12) - 1, 0,
       1},
      {"no wide triple", {1u << 16, 1u << 16, (1u << 16) + 1}, uint64_t{1} << 48, 0, 2},
      {"pair just below 2^24", {(1u << 24) - 3, (1u << 24) - 1}, uint64_t{1} << 61, 0, 2},
      {"triple M = 2^48 exactly", {1u << 16, 1u << 16, 1u << 16}, uint64_t{1} << 61, 0, 3},
      {"triple just above 2^48: a pair", {1u << 16, 1u << 16, (1u << 16) + 1}, uint64_t{1} << 61, 0, 2},
      {"T = p_min / 4096 exactly", {3, 4096}, uint64_t{1} << 24, 0, 2},
      {"T one above p_min / 4096", {3, 4096}, (uint64_t{1} << 24) - 1, 0, 1},
      {"three at T = 600 = p_min >> 12", {10, 20, 30}, 600 * 4096, 0, 3},
      {"three one short: falls back to two", {10, 20, 30}, 600 * 4096 - 1, 0, 2},
      {"product bound for four, fits three", {4000, 5000, 6000, 20000}, huge, 0, 3},  // 2.4e15 > 2^48 > 1.2e11
      {"cap 2", {10, 20, 30}, huge, 2, 2},
      {"cap 1: single steps", {10, 20, 30}, huge, 1, 1},
      {"default cap 8 of ten", {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, huge, 0, 8},
      {"cap above 8 is 8", {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, huge, 50, 8},
      {"one available", {5}, huge, 0, 1},
      {"none available", {}, huge, 0, 0},
      {"multipliers near 2^32", {0xFFFFFFFEu, 0xFFFFFFFFu}, huge, 0, 1},
  };
  for (const size_case& c : cases)
    EXPECT_EQ(avx2_fused_group_size(c.multipliers.data(), uint32_t(c.multipliers.size()), c.smallest, c.cap,
                                    c.largest),
              c.expected)
        << c.what;
}

// The first multipliers of a walk (n = start + 1, ... or the table from
// its position), count of them at most.
std::vector<uint32_t> first_multipliers(const walk& w, size_t count) {
  std::vector<uint32_t> all = w.primorial ? primorial_multipliers(w.table_position, w.end)
                                          : factorial_multipliers(w.start, w.end);
  if (all.size() > count) all.resize(count);
  return all;
}

u128 product_of(const std::vector<uint32_t>& multipliers, size_t from, size_t to) {
  u128 product = 1;
  for (size_t i = from; i < to; ++i) product *= multipliers[i];
  return product;
}

// The reference rule for one group of k multipliers from multipliers[at].
bool group_fits(const std::vector<uint32_t>& multipliers, size_t at, int k, uint64_t smallest) {
  return product_of(multipliers, at, at + k) <= avx2_fused_product_limit &&
         product_of(multipliers, at + 1, at + k) <= (smallest >> 12);
}

uint32_t kernel_group_size(const std::vector<uint32_t>& multipliers, size_t at, uint64_t smallest, uint32_t cap) {
  std::vector<uint64_t> wide(multipliers.begin() + at, multipliers.end());
  return avx2_fused_group_size(wide.data(), uint32_t(wide.size()), smallest, cap);
}

// Hits skipped inside a group right at the filter bound. From the walk's
// start x (n = x, or table position x) the residue after j multipliers is
// X_j = 2 m_1 ... m_j, so the moduli X_j +- 1 hit there. With k steps per
// group, j = k + 1 .. 2k - 1 fall inside the second group (j = k + 1 shows as
// |R| == T, the largest value the filter passes). For the first x at which
// T <= (X_(k+1) - 1) >> 12 the second group is fused with k steps at its
// bound; one x before, it is not, and the walk falls back. Both
// arithmetic paths, factorial and primorial, forced k and the default cap.
TEST(wide_kernels, planted_skipped_hits_at_the_filter_bound) {
  SKIP_WITHOUT_AVX2();
  const auto table = reference_prime_table(2000);
  const uint64_t seed = 20261223;
  std::printf("seed %" PRIu64 "\n", seed);
  std::mt19937_64 random(seed);
  for (bool primorial : {false, true}) {
    const auto walk_from = [&](uint32_t x, uint32_t steps) {
      return primorial ? walk{true, 0, table[x + steps - 1], table.data() + x} : walk{false, x, x + steps, nullptr};
    };
    // Beyond these k the product bound binds first (M > 2^48 before T fits).
    const int most = primorial ? 6 : 7;
    for (int k = 2; k <= most; ++k) {
      uint32_t first = 2;
      for (;; ++first) {
        const auto m = first_multipliers(walk_from(first, 2 * k), 2 * k);
        const uint64_t x_next = uint64_t(2 * product_of(m, 0, k + 1));
        if (group_fits(m, k, k, x_next - 1)) break;
        ASSERT_LT(first, 500u) << "no filter bound for k " << k;
      }
      for (uint32_t x = first - 2; x <= first + 2; ++x) {
        const auto m = first_multipliers(walk_from(x, 2 * k), 2 * k);
        std::vector<uint64_t> moduli;
        for (int j = k + 1; j < 2 * k; ++j) {
          const u128 planted = 2 * product_of(m, 0, j);
          if (planted + 1 >= avx2_fma_bound) break;
          moduli.push_back(uint64_t(planted - 1));
          moduli.push_back(uint64_t(planted + 1));
        }
        const uint64_t smallest = moduli[0];
        if (x == first) {
          // The reference rule and the kernel agree that the first two
          // groups take k steps each.
          ASSERT_TRUE(group_fits(m, 0, k, smallest) && group_fits(m, k, k, smallest)) << k;
          EXPECT_EQ(kernel_group_size(m, 0, smallest, k), uint32_t(k));
          EXPECT_EQ(kernel_group_size(m, k, smallest, k), uint32_t(k));
        }
        if (x == first - 1) {
          EXPECT_LT(kernel_group_size(m, k, smallest, k), uint32_t(k));
        }
        while (moduli.size() < 24) moduli.push_back(random_prime_below(random, smallest, avx2_fma_bound));
        std::shuffle(moduli.begin(), moduli.end(), random);
        const std::string what = std::string(primorial ? "primorial" : "factorial") + ", k " + std::to_string(k) +
                                 ", from " + std::to_string(x);
        for (uint32_t steps : {uint32_t(2 * k), uint32_t(2 * k + 3)})
          expect_reference_hits(walk_from(x, steps), moduli, what,
                                {{avx2_arith_fma, uint32_t(k)}, {avx2_arith_integer, uint32_t(k)},
                                 {avx2_arith_fma, 0}, {avx2_arith_integer, 0}, {avx2_arith_auto, uint32_t(k - 1)}});
      }
    }
  }
}

// Groups at the top of each path, where the products and the quotient
// errors are largest, on both sides of the place where a group of k stops
// fitting: the walks must end on the reference residues. The moduli are the
// largest of each path, so that M reaches 2^48 where the filter allows it.
TEST(wide_kernels, groups_where_k_steps_stop_fitting_end_on_the_reference_residues) {
  SKIP_WITHOUT_AVX2();
  const auto table = reference_prime_table((1u << 24) + 4000);
  const uint64_t seed = 46;
  std::printf("seed %" PRIu64 "\n", seed);
  std::mt19937_64 random(seed);
  struct path_case {
    const char* name;
    avx2_arith arith;
    uint64_t top;
  } paths[] = {{"fma", avx2_arith_fma, avx2_fma_bound}, {"integer", avx2_arith_integer, uint64_t{1} << 62}};
  for (const path_case& path : paths) {
    std::vector<uint64_t> moduli;
    for (uint64_t p = path.top; moduli.size() < 12;) moduli.push_back(p = prime_below(p));
    while (moduli.size() < 40) moduli.push_back(random_prime_below(random, path.top / 2 + 1, path.top));
    const uint64_t smallest = *std::min_element(moduli.begin(), moduli.end());
    for (bool primorial : {false, true}) {
      for (int k = 2; k <= 8; ++k) {
        // The last start x from which a group of k fits, by bisection on
        // the reference rule (it only turns false as x grows).
        const uint32_t limit = primorial ? uint32_t(table.size() - 3 * k - 8) : (1u << 25);
        const auto fits_from = [&](uint32_t x) {
          std::vector<uint32_t> m = first_multipliers(
              primorial ? walk{true, 0, 0xFFFFFFFEu, table.data() + x} : walk{false, x, x + k, nullptr}, k);
          return group_fits(m, 0, k, smallest);
        };
        uint32_t low = primorial ? 0 : 2, high = limit;
        if (!fits_from(low)) continue;
        while (high - low > 1) {
          const uint32_t mid = low + (high - low) / 2;
          (fits_from(mid) ? low : high) = mid;
        }
        const std::string what = std::string(path.name) + (primorial ? ", primorial" : ", factorial") + ", k " +
                                 std::to_string(k) + ", last fit from " + std::to_string(low);
        {
          std::vector<uint32_t> m = first_multipliers(
              primorial ? walk{true, 0, 0xFFFFFFFEu, table.data() + low} : walk{false, low, low + k + 1, nullptr},
              k + 1);
          EXPECT_EQ(kernel_group_size(m, 0, smallest, k), uint32_t(k)) << what;
          EXPECT_LT(kernel_group_size(m, 1, smallest, k), uint32_t(k)) << what;
        }
        for (uint32_t x = low >= 2 ? low - 2 : low; x <= low + 2; ++x) {
          const walk w = primorial ? walk{true, 0, table[x + 3 * k + 4], table.data() + x}
                                   : walk{false, x, x + 3 * uint32_t(k) + 5, nullptr};
          expect_reference_hits(w, moduli, what + ", from " + std::to_string(x),
                                {{path.arith, uint32_t(k)}, {path.arith, 0}});
        }
      }
    }
  }
}

// Multipliers of 2^31 and more take the wide single step: walks right up to
// 2^32 - 1, with 2 (s + 1) +- 1 planted to hit at the first step.
TEST(wide_kernels, multipliers_up_to_2_to_the_32) {
  SKIP_WITHOUT_AVX2();
  const uint64_t seed = 232;
  std::printf("seed %" PRIu64 "\n", seed);
  std::mt19937_64 random(seed);
  for (uint32_t start : {0x7FFFFFF0u, 0x80000000u, 0xC0000001u, 0xFFFFFF00u}) {
    // 3 starts from 2 = 0.67 p: the largest quotient of any step.
    std::vector<uint64_t> moduli = {2 * (uint64_t{start} + 1) - 1, 2 * (uint64_t{start} + 1) + 1, 3, 5, 7};
    for (int bits : {34, 45, 52, 53, 62})
      for (int i = 0; i < 4; ++i)
        moduli.push_back(random_prime_below(random, uint64_t{1} << (bits - 1), uint64_t{1} << bits));
    const uint32_t end = start >= 0xFFFFFF00u ? 0xFFFFFFFFu : start + 200;
    expect_reference_hits({false, start, end, nullptr}, moduli, "multipliers from " + std::to_string(start));
  }
}

// Walks across 2^24, where a pair's product passes 2^48, and beyond it up
// to 2^32, with the largest moduli of each path, where the quotient errors
// are largest; below 2^49 the pairs go on (wide) up to 2^31, with the
// per-lane reduction of the product largest for the smallest moduli the
// filter admits (4096 m_2).
TEST(wide_kernels, walks_across_the_fusing_cap) {
  SKIP_WITHOUT_AVX2();
  const uint64_t seed = 2462;
  std::printf("seed %" PRIu64 "\n", seed);
  std::mt19937_64 random(seed);
  std::vector<uint64_t> moduli;
  for (uint64_t bound : {avx2_fma_bound, uint64_t{1} << 62}) {
    uint64_t p = bound;
    while (moduli.size() % 24 != 23) moduli.push_back(p = prime_below(p));
    moduli.push_back(prime_above(bound / 2));
  }
  std::vector<uint64_t> wide_sized;
  for (uint64_t p = uint64_t{1} << 49; wide_sized.size() < 12;) wide_sized.push_back(p = prime_below(p));
  wide_sized.push_back(prime_above(uint64_t{1} << 43));  // 4096 * 2^31: the filter's least p for m_2 near 2^31
  while (wide_sized.size() < 32)
    wide_sized.push_back(random_prime_below(random, uint64_t{1} << 43, uint64_t{1} << 49));
  // The least the filter admits for m_2 near 2^24, where M / p is largest.
  std::vector<uint64_t> low_wide = {prime_above(uint64_t{1} << 36), prime_above((uint64_t{1} << 36) + 4096)};
  while (low_wide.size() < 16) low_wide.push_back(random_prime_below(random, uint64_t{1} << 37, uint64_t{1} << 49));
  std::vector<uint64_t> one_past = wide_sized;  // one modulus at 2^49: no wide pairs
  one_past.back() = prime_above(uint64_t{1} << 49);
  const uint32_t cap = 1u << 24;
  for (uint32_t start : {cap - 9, cap - 8, cap - 1, cap, 2 * cap, 4 * cap - 20, 0x7FFFFFC0u, 0x7FFFFFFEu,
                         0xFFFFFFC0u}) {
    const uint32_t end = start >= 0xFFFFFFC0u ? 0xFFFFFFFFu : start + 40;
    const std::string from = ", from " + std::to_string(start);
    expect_reference_hits({false, start, end, nullptr}, moduli, "across the cap" + from);
    const std::vector<uint64_t> fma_sized(moduli.begin(), moduli.begin() + 24);
    expect_reference_hits({false, start, end, nullptr}, fma_sized, "fma sized" + from);
    expect_reference_hits({false, start, end, nullptr}, wide_sized, "below 2^49" + from);
    expect_reference_hits({false, start, end, nullptr}, one_past, "one at 2^49" + from);
    expect_reference_hits({false, start, end, nullptr}, low_wide, "from 2^36 below 2^49" + from);
  }
  // Primorial walks over tables of the primes around 2^24 and below 2^31
  // (the walk reads any ascending, sentinel-ended table).
  for (const auto& [low, high] :
       {std::pair{(1u << 24) - 600, (1u << 24) + 600}, std::pair{(1u << 31) - 1200, 1u << 31}}) {
    const std::vector<uint64_t> primes = reference_odd_primes_between(low, high);
    std::vector<uint32_t> table(primes.begin(), primes.end());
    table.push_back(0xFFFFFFFFu);
    const std::string from = ", primorial from " + std::to_string(table[0]);
    for (const std::vector<uint64_t>* set : {&wide_sized, &one_past, &low_wide, &moduli})
      expect_reference_hits({true, 0, 0xFFFFFFFEu, table.data()}, *set,
                            "table of " + std::to_string(primes.size()) + from);
  }
  // The wide pairs are taken: a batch below 2^49 groups two multipliers near
  // 2^31, one with a modulus at 2^49 does not.
  const uint64_t near_top[2] = {0x7FFFFFF0u, 0x7FFFFFF1u};
  EXPECT_EQ(avx2_fused_group_size(near_top, 2, uint64_t{1} << 44, 0, wide_sized[0]), 2u);
  EXPECT_EQ(avx2_fused_group_size(near_top, 2, uint64_t{1} << 44, 0, one_past.back()), 1u);
}

// The fusing thresholds of the multipliers (a triple's product passes 2^48
// from 2^16 on, a pair's from 2^24 on) with moduli at the edges of the
// arithmetic paths (2^50 - 1, 2^50, 2^52 - 1, 2^52, 2^62 - 1) and residues
// at the edge of the balanced range: 4 (s + 1) ... (s + j) +- 1 puts the
// residue after j steps from s at (p -+ 1) / 2, the largest a balanced
// residue gets, and 2 (s + 1) ... (s + j) +- 1 plants a hit there.
TEST(wide_kernels, fusing_thresholds_with_path_edges_and_half_modulus_residues) {
  SKIP_WITHOUT_AVX2();
  const uint64_t edges[] = {uint64_t{1} << 50, ifma_modulus_bound, uint64_t{1} << 52, uint64_t{1} << 62};
  std::vector<uint64_t> edge_moduli;
  for (uint64_t edge : edges) {
    // The primes on either side, and the odd numbers right next to the
    // edge (2^50 - 1 = 3 * 11 * 31 * ..., 2^62 - 1 = 3 * 715827883 * 2147483647).
    edge_moduli.push_back(prime_below(edge));
    edge_moduli.push_back(edge - 1);
    if (edge < (uint64_t{1} << 62)) edge_moduli.push_back(prime_above(edge)), edge_moduli.push_back(edge + 1);
  }
  for (uint32_t threshold : {1u << 16, 1u << 24}) {
    for (uint32_t s = threshold - 4; s <= threshold + 3; ++s) {
      std::vector<uint64_t> moduli = edge_moduli;
      for (int j = 1; j <= 3; ++j) {
        const u128 half = 2 * walk_product(s, j);  // 4 (s + 1) ... (s + j)
        if (half + 1 >= (u128{1} << 62)) break;
        for (const u128 base : {half, walk_product(s, j)}) {
          moduli.push_back(uint64_t(base - 1));
          moduli.push_back(uint64_t(base + 1));
        }
      }
      // Each kind on its own as well, so that p_min, and with it the
      // filter, is set by the kind.
      const std::vector<uint64_t> edge_only(edge_moduli.begin(), edge_moduli.end());
      const std::vector<uint64_t> planted(moduli.begin() + long(edge_moduli.size()), moduli.end());
      for (uint32_t steps : {3u, 4u, 40u}) {
        const walk w{false, s, s + steps, nullptr};
        const std::string what = "from " + std::to_string(s) + ", " + std::to_string(steps) + " steps";
        expect_reference_hits(w, moduli, what + ", all");
        expect_reference_hits(w, edge_only, what + ", path edges");
        expect_reference_hits(w, planted, what + ", planted");
      }
    }
  }
}

// n! +- 1 for n = 12 .. 20 (12! - 1 is about 2^28.8, 20! + 1 about 2^61.1):
// each hits at its own n, from start 2 as the batch test walks, inside the
// walk's first groups of several multipliers, most of them skipped steps.
TEST(wide_kernels, factorial_neighbours_hit_at_their_terms) {
  SKIP_WITHOUT_AVX2();
  const std::vector<uint64_t> moduli = factorial_neighbours(true);
  const uint64_t all = (uint64_t{1} << moduli.size()) - 1;
  const std::vector<uint64_t> below_fma(moduli.begin(), moduli.begin() + 10);  // 12! .. 16!
  for (uint32_t end : {20u, 21u, 40u, 1000u}) {
    expect_reference_hits({false, 2, end, nullptr}, moduli, "n! +- 1, n = 12 .. 20");
    expect_reference_hits({false, 2, end, nullptr}, below_fma, "n! +- 1, n = 12 .. 16");
    for (const wide_form& form : present_forms()) {
      uint64_t hits = 0;
      form.factorial(2, end, moduli.data(), uint32_t(moduli.size()), &hits);
      EXPECT_EQ(hits, all) << form.name;
    }
  }
}

// Primorial walks: n# +- 1 for n = 29 .. 47 hit at n, inside the walk's
// first groups of table primes, where most of them are skipped steps.
TEST(wide_kernels, primorial_neighbours_hit_at_their_terms) {
  SKIP_WITHOUT_AVX2();
  const auto table = reference_prime_table(20000);
  std::vector<uint64_t> moduli;
  uint64_t primorial = 2;
  for (size_t i = 0; table[i] <= 47; ++i) {
    primorial *= table[i];
    if (table[i] >= 29) {
      moduli.push_back(primorial - 1);
      moduli.push_back(primorial + 1);
    }
  }
  for (uint32_t end : {47u, 53u, 500u, 19999u}) {
    expect_reference_hits({true, 0, end, table.data()}, moduli, "n# +- 1");
    for (const wide_form& form : present_forms()) {
      uint64_t hits = 0;
      form.primorial(table.data(), moduli.data(), uint32_t(moduli.size()), end, &hits);
      EXPECT_EQ(hits, (uint64_t{1} << moduli.size()) - 1) << form.name;
    }
  }
  // From a later position the groups shift.
  expect_reference_hits({true, 0, 20000, table.data() + 1}, moduli, "n# +- 1 from the second entry");
}

TEST(wide_kernels, random_batches_match_reference) {
  SKIP_WITHOUT_AVX2();
  const uint64_t seed = 0x5eed0008;
  std::printf("seed %" PRIu64 "\n", seed);
  std::mt19937_64 random(seed);
  const auto table = reference_prime_table(3000);
  for (int round = 0; round < 150; ++round) {
    const int bits = 3 + int(random() % 60);  // moduli up to 2^62
    const uint64_t high = uint64_t{1} << bits, low = high / 2 < 3 ? 3 : high / 2;
    const uint32_t count = 1 + uint32_t(random() % avx2_kernel_width);
    std::vector<uint64_t> moduli;
    while (moduli.size() < count) {
      const uint64_t kind = random() % 8;
      if (kind == 0 && !moduli.empty())
        moduli.push_back(moduli[random() % moduli.size()]);  // a repeat
      else if (kind == 1)
        moduli.push_back((low + random() % (high - low)) | 1);  // any odd modulus
      else
        moduli.push_back(random_prime_below(random, low, high));
    }
    const uint32_t end = 1 + uint32_t(random() % 2500);
    const std::string what = "random, " + std::to_string(bits) + " bits";
    expect_reference_hits({false, 2, end, nullptr}, moduli, what);
    expect_reference_hits({true, 0, end, table.data()}, moduli, what);
    // Large multipliers, fused up to their cap and single beyond it.
    const uint32_t start = uint32_t(random() >> (33 + random() % 31));
    expect_reference_hits({false, start, start + 300, nullptr}, moduli, what + ", from " + std::to_string(start));
  }
}

// The AVX-512 form takes up to 128 lanes: random batches of 65 .. 128
// moduli, n! +- 1 planted in lanes of both words of the mask, every cap.
TEST(wide_kernels, avx512_batches_fill_both_words_of_the_mask) {
  if (!avx512_present()) GTEST_SKIP() << "this processor lacks AVX-512 F, DQ or VL";
  const uint64_t seed = 0x5eed0128;
  std::printf("seed %" PRIu64 "\n", seed);
  std::mt19937_64 random(seed);
  const auto table = reference_prime_table(3000);
  const std::vector<uint64_t> planted = factorial_neighbours(true);
  for (int round = 0; round < 24; ++round) {
    const int bits = 29 + int(random() % 34);  // the planted moduli lie between 2^28 and 2^62
    const uint64_t high = uint64_t{1} << bits;
    const uint32_t count = avx2_kernel_width + 1 + uint32_t(random() % avx2_kernel_width);
    std::vector<uint64_t> moduli;
    while (moduli.size() < count) moduli.push_back(random_prime_below(random, high / 2, high));
    for (int k = 0; k < 4; ++k) moduli[random() % count] = planted[random() % planted.size()];
    moduli[avx2_kernel_width + random() % (count - avx2_kernel_width)] = planted[random() % planted.size()];
    const uint32_t end = 20 + uint32_t(random() % 2000);
    const std::string what = "128 lanes, " + std::to_string(count) + " of them, " + std::to_string(bits) + " bits";
    expect_reference_hits({false, 2, end, nullptr}, moduli, what);
    expect_reference_hits({true, 0, end, table.data()}, moduli, what);
    const uint32_t start = uint32_t(random() >> (33 + random() % 31));
    expect_reference_hits({false, start, start + 300, nullptr}, moduli, what + ", from " + std::to_string(start));
  }
}

// Primes below n (every one hits, by Wilson's theorem, and then sits at 0),
// composites whose residue reaches 0, composites sharing factors with the
// multipliers, and small moduli next to huge ones on the integer path.
TEST(wide_kernels, small_and_composite_moduli) {
  SKIP_WITHOUT_AVX2();
  const auto table = reference_prime_table(400);
  const std::vector<uint64_t> small_primes(table.begin(), table.begin() + 64);
  const std::vector<uint64_t> composites = {9,          15,         21,        25,          27,       45,
                                            105,        3 * 3 * 5 * 7 * 11,     1001,        4095,     59049,
                                            7 * 103,    5 * 7 * 4099, 29 * 31 * 1000003,     1000003ull * 1000033ull,
                                            (uint64_t{1} << 61) - 1,  3 * ((uint64_t{1} << 60) + 7)};
  std::vector<uint64_t> mixed = {3, 5, 7, 101, 103, prime_below(uint64_t{1} << 62), prime_above(avx2_fma_bound),
                                 30031, 59, 509};
  for (uint32_t end : {1u, 3u, 20u, 300u, 2000u}) {
    expect_reference_hits({false, 2, end, nullptr}, small_primes, "primes 3 .. 313");
    expect_reference_hits({true, 0, end, table.data()}, small_primes, "primes 3 .. 313");
    expect_reference_hits({false, 2, end, nullptr}, composites, "composites");
    expect_reference_hits({true, 0, end, table.data()}, composites, "composites");
    expect_reference_hits({false, 2, end, nullptr}, mixed, "small next to huge");
    expect_reference_hits({true, 0, end, table.data()}, mixed, "small next to huge");
  }
  // Every prime from 5 on hits by n = p - 2; 3 starts at 2 = -1 but the
  // start is no step, and n = 3 takes it to 0.
  for (const wide_form& form : present_forms()) {
    uint64_t hits = 0;
    form.factorial(2, 400, small_primes.data(), 64, &hits);
    EXPECT_EQ(hits, ~uint64_t{1}) << form.name;
  }
}

void expect_second_word_padded_and_masked(const wide_form& form);

TEST(wide_kernels, count_pads_and_masks_lanes) {
  SKIP_WITHOUT_AVX2();
  const uint64_t moduli[avx2_kernel_width] = {101, 103, 107, 5};
  for (const wide_form& form : present_forms()) {
    SCOPED_TRACE(form.name);
    uint64_t hits = 0xFFFF;
    EXPECT_EQ(form.factorial(2, 10, moduli, 0, &hits), 0u);
    EXPECT_EQ(hits, 0u);
    // Lane 3 (5) hits; the padding copies of it must not show.
    EXPECT_NE(form.factorial(2, 10, moduli, 4, &hits), 0u);
    EXPECT_EQ(hits, 0b1010u);
    EXPECT_EQ(form.factorial(2, 5, moduli, 3, &hits), 0u);
    EXPECT_EQ(hits, 0u);
    // A repeated prime hits in every lane that holds it.
    std::vector<uint64_t> repeated(avx2_kernel_width, 103);
    repeated[17] = 101;
    EXPECT_NE(form.factorial(2, 6, repeated.data(), avx2_kernel_width, &hits), 0u);
    EXPECT_EQ(hits, ~(uint64_t{1} << 17));
  }
  // Past 64 lanes the 128-lane forms write the second word, padded and
  // masked alike.
  for (const wide_form& form : present_forms()) {
    if (form.factorial != factorial_kernel_avx2) expect_second_word_padded_and_masked(form);
  }
}

void expect_second_word_padded_and_masked(const wide_form& form) {
  SCOPED_TRACE(form.name);
  std::vector<uint64_t> repeated(avx512_kernel_width, 103);
  repeated[17] = repeated[100] = 101;
  struct wide_case {
    uint32_t count;
    uint64_t low, high;
  } cases[] = {
      {128, ~(uint64_t{1} << 17), ~(uint64_t{1} << 36)},
      {101, ~(uint64_t{1} << 17), (uint64_t{1} << 36) - 1},
      {65, ~(uint64_t{1} << 17), 1},
  };
  for (const wide_case& c : cases) {
    uint64_t hits[2] = {0, 0};
    EXPECT_NE(form.factorial(2, 6, repeated.data(), c.count, hits), 0u);
    EXPECT_EQ(hits[0], c.low) << c.count;
    EXPECT_EQ(hits[1], c.high) << c.count;
  }
  std::vector<uint64_t> upper_only(avx512_kernel_width, 101);
  upper_only[127] = 103;
  uint64_t hits[2] = {1, 1};
  EXPECT_NE(form.factorial(2, 6, upper_only.data(), 128, hits), 0u);
  EXPECT_EQ(hits[0], 0u);
  EXPECT_EQ(hits[1], uint64_t{1} << 63);
  EXPECT_EQ(form.factorial(2, 6, upper_only.data(), 127, hits), 0u);
  EXPECT_EQ(hits[0], 0u);
  EXPECT_EQ(hits[1], 0u);
}

TEST(wide_kernels, primorial_stops_at_the_sentinel) {
  SKIP_WITHOUT_AVX2();
  // Exactly sized on the heap, so that a read past the sentinel shows under
  // the address sanitizer.
  const auto source = reference_prime_table(200);
  auto* table = new uint32_t[source.size()];
  std::copy(source.begin(), source.end(), table);
  const std::vector<uint64_t> moduli = {59, 61, 67, 71, 30029, 2311};
  expect_reference_hits({true, 0, 0xFFFFFFFFu, table}, moduli, "end past the table");
  expect_reference_hits({true, 0, 0xFFFFFFFFu, table + source.size() - 2}, moduli, "last entry only");
  for (const wide_form& form : present_forms()) {
    uint64_t hits = 1;
    EXPECT_EQ(form.primorial(table + source.size() - 1, moduli.data(), 6, 0xFFFFFFFFu, &hits), 0u) << form.name;
    EXPECT_EQ(hits, 0u) << form.name;
  }
  delete[] table;
}

TEST(wide_kernels, callers_rounding_mode_is_irrelevant_and_kept) {
  SKIP_WITHOUT_AVX2();
  const std::vector<uint64_t> moduli = factorial_neighbours(false);
  const unsigned saved = _mm_getcsr();
  for (unsigned rounding : {0x2000u, 0x4000u, 0x6000u}) {
    _mm_setcsr((saved & ~0x6000u) | rounding);
    uint64_t fma_hits = 0, integer_hits = 0, avx512_hits = 0x1FFu, ifma_hits = 0x3Fu;
    factorial_kernel_avx2_planned(2, 30, moduli.data(), 5, &fma_hits, {avx2_arith_fma, 0});
    factorial_kernel_avx2_planned(2, 30, moduli.data(), 9, &integer_hits, {avx2_arith_integer, 0});
    if (avx512_present()) factorial_kernel_avx512(2, 30, moduli.data(), 9, &avx512_hits);
    if (ifma_present()) factorial_kernel_avx512_ifma(2, 30, moduli.data(), 6, &ifma_hits);
    const unsigned after = _mm_getcsr();
    _mm_setcsr(saved);
    EXPECT_EQ(after & 0x6000u, rounding);
    EXPECT_EQ(fma_hits, 0x1Fu);
    EXPECT_EQ(integer_hits, 0x1FFu);
    EXPECT_EQ(avx512_hits, 0x1FFu);
    EXPECT_EQ(ifma_hits, 0x3Fu);  // 12! + 1 .. 17! + 1 lie below 2^51: the IFMA step's
  }
}

}  // namespace
