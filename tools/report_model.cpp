/*
 * Compares what a sieve removed with what was expected, over the whole range and per bin of p, and
 * finds the p where further sieving stops paying. Both entry points take the same list of terms,
 * in which a factor_p of 0 marks a survivor, and rest on expected survivors between two depths.
 */
#include "tools/report_model.h"

#include <algorithm>
#include <cmath>

#include "search/sieve_expectation.h"

namespace {

// The chance that the term, clear of factors below p1, has one in [p1, p2).
double removal_chance(const report_term& term, double p1, double p2) {
  // A known factor inside the range makes removal certain, so the estimate is not used.
  if (term.wilson_p && p1 <= double(term.wilson_p) && double(term.wilson_p) < p2) return 1;
  return 1 - expected_survivors(1, term_depth(p1, term.n), term_depth(std::max(p1, p2), term.n));
}

}  // namespace

report_figures compute_report(const report_input& input, unsigned count) {
  report_figures figures;
  const double low = double(input.p_low), high = double(input.p_high);
  figures.terms = input.terms.size();
  for (const report_term& term : input.terms) {
    if (term.factor_p) {
      figures.removed++;
    } else {
      figures.survivors++;
      figures.largest_n = std::max(figures.largest_n, term.n);
    }
    figures.expected_removed += removal_chance(term, low, high);
  }
  if (high > low && count > 0) {
    const double step = (std::log(high) - std::log(low)) / count;
    for (unsigned i = 0; i < count; i++) {
      report_bin bin;
      // Edges are evenly spaced in ln p: 100 to 10000 in 4 bins gives 100, 316, 1000, 3162, 10000.
      // The outer two are copied, as exp(log(x)) may round and lose a factor at the edge.
      bin.p_low = i == 0 ? low : std::exp(std::log(low) + step * i);
      bin.p_high = i + 1 == count ? high : std::exp(std::log(low) + step * (i + 1));
      figures.bins.push_back(bin);
    }
  }
  for (report_bin& bin : figures.bins) {
    for (const report_term& term : input.terms) {
      // Counted from the start of the range for every term, so it must precede the skip of terms
      // already removed.
      bin.expected_left_at_end += 1 - removal_chance(term, low, bin.p_high);
      if (term.factor_p && double(term.factor_p) < bin.p_low) continue;
      bin.left++;
      bin.expected_removed += removal_chance(term, bin.p_low, bin.p_high);
      if (term.factor_p && double(term.factor_p) < bin.p_high) bin.removed++;
    }
  }
  for (const report_term& term : input.terms) {
    if (term.factor_p) continue;
    const double chance = prime_chance(term.ln_term, term_depth(high, term.n));
    figures.expected_primes += chance;
    if (term.n == figures.largest_n) figures.largest_n_primes += chance;
  }
  return figures;
}

break_even compute_break_even(const report_input& input, double test_seconds, double prime_seconds) {
  break_even result;
  double ln_largest = 0, survivors = 0;
  for (const report_term& term : input.terms)
    if (!term.factor_p) ln_largest = std::max(ln_largest, term.ln_term), survivors++;
  // Guards the divisions below; result is returned as constructed.
  if (survivors == 0 || ln_largest <= 0 || test_seconds <= 0 || prime_seconds <= 0) return result;
  double total = 0;
  for (const report_term& term : input.terms)
    if (!term.factor_p) total += test_seconds * (term.ln_term / ln_largest) * (term.ln_term / ln_largest);
  result.mean_test_seconds = total / survivors;
  const double depth = std::max(3.0, double(input.p_high));
  // With 1000 survivors at p = 10^9, about a million p are tried per factor.
  result.factor_seconds_now = prime_seconds * depth / survivors;
  // p = k / ln p by fixed-point steps: at the root the step's slope is
  // -1 / ln p, so from p = k (above e) they close in on it.
  const double k = result.mean_test_seconds * survivors * std::log(depth) / prime_seconds;
  // For k = 1000 the steps run 1000, 144.8, 201, 189 and settle near 190.5. The floor of 3 keeps
  // ln p above 1.
  double p = std::max(k, 3.0);
  for (int i = 0; i < 200; i++) p = std::max(3.0, k / std::log(p));
  result.p = p;
  result.reached = depth >= p;
  return result;
}
