#include "search/batch_test.h"
#include "search/factor_report.h"

#include <bit>

#include "search/search_settings.h"
#include "search/kernels/kernel_choice.h"
#include "search/terms.h"

// The estimate k = trunc(fl(fl(r * m) * c)) with c = fl(1 / fl(p)) comes from
// five double roundings (r itself may need 62 bits), each of relative error
// at most 2^-53, so it differs from y = r * m / p by a relative 6 * 2^-53 <
// 2^-50 at most. y < m < 2^31, so the absolute error is below 2^-19 and k is
// floor(y) - 1, floor(y) or floor(y) + 1. The true r * m - k * p therefore
// lies in [-p, 2p), within +-2^63 as p < 2^62: the wrapped 64-bit difference
// read as signed is exact, and one correction by p lands in [0, p).
uint64_t mul_mod_step(uint64_t residue, uint32_t multiplier, uint64_t p, double reciprocal) {
  uint64_t product_low = residue * multiplier;
  double estimate = double(int64_t(residue)) * double(multiplier) * reciprocal;
  uint64_t quotient = uint64_t(int64_t(estimate));
  int64_t difference = int64_t(product_low - quotient * p);
  if (difference < 0) return uint64_t(difference) + p;
  if (uint64_t(difference) >= p) return uint64_t(difference) - p;
  return uint64_t(difference);
}

namespace {

// Up to four flagged lanes recomputed side by side: their exact steps are
// independent chains, so four take little longer than one.
struct lane_group {
  uint32_t count;  // lanes in use, 1 .. 4; the rest repeat the last and report nothing
  uint64_t p[4];
  uint64_t residues[4];
  double reciprocals[4];
  // No lane can hit at a multiplier at or above this: once m >= p, p divides
  // m!, and a composite p has a prime factor below m that divides m# (but
  // neither 1 nor p - 1), so the walks may stop there.
  uint64_t largest;
};

void group_begin(lane_group* group) {
  for (uint32_t i = group->count; i < 4; i++) group->p[i] = group->p[group->count - 1];
  group->largest = 0;
  for (int i = 0; i < 4; i++) {
    group->residues[i] = 2;  // 2! and 2#
    group->reciprocals[i] = 1.0 / double(int64_t(group->p[i]));
    if (group->p[i] > group->largest) group->largest = group->p[i];
  }
}

void step_group(lane_group* group, uint32_t multiplier) {
  for (int i = 0; i < 4; i++)
    group->residues[i] = mul_mod_step(group->residues[i], multiplier, group->p[i], group->reciprocals[i]);
}

// n! or n# of a term index exactly, when it is at most 2^62, else 0: a
// candidate (below 2^62) can equal only such a term. Each step keeps
// product * m <= 2^62, and the product at least triples, so the walk ends
// within 40 steps.
uint64_t small_term_product(const search_state* search, uint32_t term_index) {
  uint64_t product = 2;  // 2! and 2#
  if (search->settings.mode == mode_primorial) {
    for (uint32_t x = 0; x <= term_index; x++) {
      const uint32_t m = search->small_primes[x];
      if (product > p_limit / m) return 0;
      product *= m;
    }
  } else {
    for (uint32_t m = 3; m <= term_index; m++) {
      if (product > p_limit / m) return 0;
      product *= m;
    }
  }
  return product;
}

// A p equal to the term is the term itself, a prime, and no factor of it.
// Out of line and only on a hit, so that the walks stay as tight as they
// were.
[[gnu::noinline]] void report_hit(search_state* search, uint32_t term_index, int sign, uint64_t p) {
  if (candidate_is_the_term(search, term_index, sign, p)) return;
  report_factor(search, term_index, sign, p);
}

// Residue 1: p divides the term with sign -1; p - 1: the term with sign +1.
void report_group(search_state* search, const lane_group* group, uint32_t term_index) {
  for (uint32_t i = 0; i < group->count; i++) {
    const uint64_t residue = group->residues[i], p = group->p[i];
    if (residue == 1) report_hit(search, term_index, -1, p);
    if (residue == p - 1) report_hit(search, term_index, +1, p);
  }
}

void recompute_factorial(search_state* search, lane_group* group) {
  const uint32_t nmin = search->settings.nmin, nmax = search->settings.nmax;
  // nmax < 2^31, so m cannot wrap.
  const uint32_t last = group->largest < nmax ? uint32_t(group->largest) : nmax;
  for (uint32_t m = 3; m <= last; m++) {
    step_group(group, m);
    if (m >= nmin) report_group(search, group, m);
  }
}

void recompute_primorial(search_state* search, lane_group* group) {
  const uint32_t* primes = search->small_primes;
  const uint32_t first = search->first_prime_index, end = search->end_prime_index;
  for (uint32_t x = 0; x < end && primes[x] <= group->largest; x++) {
    step_group(group, primes[x]);
    if (x >= first) report_group(search, group, x);
  }
}

}  // namespace

uint64_t search_walk_floor(const search_state* search) {
  // Every n of the range is at least nmin: a p at or below it divides each
  // n! and n# (a composite p through a prime factor), and each term leaves
  // 1 or -1 modulo that factor.
  return search->settings.nmin;
}

bool candidate_is_the_term(const search_state* search, uint32_t term_index, int sign, uint64_t p) {
  const uint64_t product = small_term_product(search, term_index);
  return product != 0 && p == product + uint64_t(int64_t(sign));
}

void search_thread_start(search_state*, int) {}
void search_thread_end(search_state*, int) {}

void search_test_batch(search_state* search, int, const uint64_t* primes, uint32_t count) {
  if (count == 0) return;
  if (count > max_batch_width) count = max_batch_width;
  // From n = p on, p (or a prime factor of a composite p) divides n! and
  // n#, so the walk of the batch ends at its largest p - 1, and a p at or
  // below the floor is not walked at all.
  const uint64_t floor = search_walk_floor(search);
  uint64_t smallest = primes[0], largest = primes[0];
  for (uint32_t i = 1; i < count; i++) {
    smallest = primes[i] < smallest ? primes[i] : smallest;
    largest = primes[i] > largest ? primes[i] : largest;
  }
  if (largest <= floor) return;
  uint64_t kept[max_batch_width];
  if (smallest <= floor) {
    uint32_t kept_count = 0;
    for (uint32_t i = 0; i < count; i++)
      if (primes[i] > floor) kept[kept_count++] = primes[i];
    primes = kept;
    count = kept_count;
  }
  const uint32_t nmax = search->settings.nmax;
  const uint32_t end = largest - 1 < nmax ? uint32_t(largest - 1) : nmax;
  // The walks multiply from n = 3 on.
  if (end < 3) return;
  const kernel_form& form = chosen_kernel_form();
  uint64_t hit_lanes[max_hit_words] = {};
  if (search->settings.mode == mode_primorial)
    form.primorial(search->small_primes, primes, count, end, hit_lanes);
  else
    form.factorial(2, end, primes, count, hit_lanes);
  uint64_t flagged[max_batch_width];
  uint32_t flagged_count = 0;
  for (uint32_t w = 0; w < hit_words(count); ++w) {
    // Only lanes the caller filled may be read back.
    for (uint64_t word = hit_lanes[w] & lanes_below(count - w * hit_word_lanes); word; word &= word - 1)
      flagged[flagged_count++] = primes[w * hit_word_lanes + uint32_t(std::countr_zero(word))];
  }
  search_recompute_lanes(search, flagged, flagged_count);
}

void search_recompute_lanes(search_state* search, const uint64_t* primes, uint32_t count) {
  const bool primorial = search->settings.mode == mode_primorial;
  for (uint32_t first = 0; first < count; first += 4) {
    lane_group group;
    group.count = count - first < 4 ? count - first : 4;
    for (uint32_t i = 0; i < group.count; i++) group.p[i] = primes[first + i];
    group_begin(&group);
    if (primorial)
      recompute_primorial(search, &group);
    else
      recompute_factorial(search, &group);
  }
}
