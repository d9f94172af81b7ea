// The figures of corvane-report: the terms a sieve removed over bins of p
// against what Mertens' theorem expects, the terms left, the primes
// expected among the survivors, and the depth past which sieving costs
// more than the tests it saves.
#pragma once
#include <cstdint>
#include <vector>

#include "search/search_settings.h"

struct report_term {
  uint32_t n = 0;
  uint64_t factor_p = 0;  // the smallest p of its factor lines; 0 for a survivor
  double ln_term = 0;     // ln n! or ln n#
  uint64_t wilson_p = 0;  // the factor Wilson's theorem gives it (wilson_factor), or 0
};

struct report_input {
  std::vector<report_term> terms;  // the survivors and the terms removed
  uint64_t p_low = 3;              // where the figures begin, 2 or more
  uint64_t p_high = 3;             // where they end; every p below it tried
};

// [p_low, p_high): removed, the factor lines' terms whose smallest p lies
// in it; expected_removed, what Mertens expects of the terms left at p_low,
// each at its own depth (term_depth), but for the terms whose Wilson
// factor lies in the bin: they are removed for certain.
struct report_bin {
  double p_low = 0, p_high = 0;
  uint64_t left = 0;  // terms without a factor below p_low
  uint64_t removed = 0;
  double expected_removed = 0;
  // The terms expected left at p_high from the whole start, for the curve.
  double expected_left_at_end = 0;
};

struct report_figures {
  uint64_t terms = 0, removed = 0, survivors = 0;
  double expected_removed = 0;  // over the whole range, from every term
  std::vector<report_bin> bins;
  double expected_primes = 0;   // among the survivors, at p_high
  uint32_t largest_n = 0;       // of the survivors; 0 when none is left
  double largest_n_primes = 0;  // the part of expected_primes at largest_n
};

// count bins of equal width in ln p over [p_low, p_high); none when the
// range is empty.
report_figures compute_report(const report_input& input, unsigned count);

// The model: a test of a survivor of natural log L takes test_seconds
// (L / L_max)^2, L_max that of the largest survivor. Trying one prime p
// takes prime_seconds and removes each of the S survivors with chance 1/p,
// so a factor at p costs prime_seconds p / S(p), S(p) = S ln depth / ln p
// (Mertens, above the largest n). Break-even is the p where that equals a
// survivor's mean test time: p ln p = mean_test S ln depth / prime_seconds.
struct break_even {
  double mean_test_seconds = 0;  // over the survivors
  double factor_seconds_now = 0;  // the cost of a factor at the depth
  double p = 0;                   // where a factor costs a mean test
  bool reached = false;           // the depth is at or past p
};

// Needs at least one survivor and positive times.
break_even compute_break_even(const report_input& input, double test_seconds, double prime_seconds);
