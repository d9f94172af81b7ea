// corvane-report's figures against a small case worked by hand: six terms
// sieved over 10 <= p < 1000 in two bins, [10, 100) and [100, 1000), where
// ln 10 / ln 100 = 1/2 and ln 100 / ln 1000 = 2/3 keep the sums exact.
#include <gtest/gtest.h>

#include <cmath>

#include "tools/report_model.h"

namespace {

// A and B removed at 20 and 500; C, D and E survive (ln 100, 50 and 300);
// E's n of 99 keeps every p below 100 from dividing it; F has the Wilson
// factor 50 and is removed there.
report_input hand_case() {
  report_input input;
  input.terms = {
      {5, 20, 0, 0},   // A
      {6, 500, 0, 0},  // B
      {7, 0, 100, 0},  // C
      {8, 0, 50, 0},   // D
      {99, 0, 300, 0}, // E
      {5, 50, 0, 50},  // F
  };
  input.p_low = 10;
  input.p_high = 1000;
  return input;
}

TEST(report_model, bins_totals_and_primes_match_the_hand_values) {
  const report_figures figures = compute_report(hand_case(), 2);
  EXPECT_EQ(figures.terms, 6u);
  EXPECT_EQ(figures.removed, 3u);
  EXPECT_EQ(figures.survivors, 3u);
  // A..D each 1 - 1/3, E 1 - 2/3 (from its depth of 100), F certain.
  EXPECT_NEAR(figures.expected_removed, 4.0, 1e-12);
  struct bin_case {
    double p_low, p_high;
    uint64_t left, removed;
    double expected_removed, expected_left_at_end;
  } cases[] = {
      // A..D: 1/2 each; E none (its depth stays 100); F: 1.
      {10, 100, 6, 2, 3.0, 3.0},
      // B..E: 1/3 each; at 1000, A..D 1/3 each, E 2/3, F gone.
      {100, 1000, 4, 1, 4.0 / 3, 2.0},
  };
  ASSERT_EQ(figures.bins.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    const report_bin& bin = figures.bins[i];
    EXPECT_NEAR(bin.p_low, cases[i].p_low, 1e-9);
    EXPECT_NEAR(bin.p_high, cases[i].p_high, 1e-9);
    EXPECT_EQ(bin.left, cases[i].left);
    EXPECT_EQ(bin.removed, cases[i].removed);
    EXPECT_NEAR(bin.expected_removed, cases[i].expected_removed, 1e-12);
    EXPECT_NEAR(bin.expected_left_at_end, cases[i].expected_left_at_end, 1e-12);
  }
  // e^gamma ln 1000 (1/100 + 1/50 + 1/300) = e^gamma ln 1000 / 30; E, the
  // largest n, holds a tenth of it.
  EXPECT_NEAR(figures.expected_primes, 0.410107079920709, 1e-12);
  EXPECT_EQ(figures.largest_n, 99u);
  EXPECT_NEAR(figures.largest_n_primes, 0.0410107079920709, 1e-12);
}

TEST(report_model, break_even_solves_p_ln_p_for_the_hand_case) {
  // Mean test: 90 (1/9 + 1/36 + 1) / 3 = 34.1666... s over C, D and E.
  struct break_even_case {
    double prime_seconds;
    double p;  // where p ln p = 34.1666 * 3 * ln 1000 / prime_seconds
    bool reached;
  } cases[] = {
      {5.125e-5, 1e6, false},  // p ln p = 1e6 ln 1e6
      {0.2, 559.5332638548405, true},
  };
  for (const break_even_case& c : cases) {
    SCOPED_TRACE(c.prime_seconds);
    const break_even point = compute_break_even(hand_case(), 90, c.prime_seconds);
    EXPECT_NEAR(point.mean_test_seconds, 90.0 * 41 / 108, 1e-12);
    EXPECT_NEAR(point.factor_seconds_now, c.prime_seconds * 1000 / 3, 1e-12);
    EXPECT_NEAR(point.p, c.p, c.p * 1e-9);
    EXPECT_EQ(point.reached, c.reached);
  }
}

TEST(report_model, an_empty_range_has_no_bins_and_no_survivor_no_break_even) {
  report_input input = hand_case();
  input.p_high = input.p_low;
  const report_figures figures = compute_report(input, 8);
  EXPECT_TRUE(figures.bins.empty());
  EXPECT_EQ(figures.expected_removed, 0.0);
  for (report_term& term : input.terms) term.factor_p = term.factor_p ? term.factor_p : 11;
  EXPECT_EQ(compute_break_even(input, 90, 1e-6).p, 0.0);
}

}  // namespace
