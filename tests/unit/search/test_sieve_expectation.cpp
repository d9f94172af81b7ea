// What Mertens' theorem expects of a sieve, against values worked by hand
// and sums of logs over a plain sieve's primes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "search/sieve_expectation.h"
#include "support/prime_reference.h"

namespace {

TEST(sieve_expectation, survivors_depth_and_prime_chance_match_the_hand_values) {
  // ln 10 / ln 100 = 1/2; ln 1000 / ln 10^6 = 1/2; an empty range keeps all.
  EXPECT_NEAR(expected_survivors(200, 10, 100), 100, 1e-9);
  EXPECT_NEAR(expected_survivors(64, 1e3, 1e6), 32, 1e-9);
  EXPECT_NEAR(expected_survivors(7, 50, 50), 7, 0);
  // No p up to n divides the terms of n.
  EXPECT_EQ(term_depth(1e6, 1000), 1e6);
  EXPECT_EQ(term_depth(100, 1000), 1001);
  // e^gamma = 1.7810724179901979; capped at 1 for a small term.
  EXPECT_NEAR(prime_chance(1000 * std::log(10.0), 1e6), 1.7810724179901979 * 6 / 1000, 1e-12);
  EXPECT_EQ(prime_chance(std::log(30.0), 1e6), 1.0);
}

TEST(sieve_expectation, wilson_factors_divide_their_terms) {
  struct wilson_case {
    search_mode mode;
    uint32_t n;
    int sign;
    uint64_t p;
  } cases[] = {
      {mode_factorial, 4, +1, 5},   {mode_factorial, 5, -1, 7},   {mode_factorial, 6, +1, 7},
      {mode_factorial, 5, +1, 0},   {mode_factorial, 4, -1, 0},   {mode_factorial, 3, -1, 0},
      {mode_factorial, 2, +1, 0},   {mode_primorial, 4, +1, 0},   {mode_factorial, 2147483646, +1, 2147483647},
  };
  for (const wilson_case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(wilson_factor(c.mode, c.n, c.sign), c.p);
  }
  // And the factor divides: n! +- 1 mod p, worked out step by step.
  for (uint32_t n = 4; n < 200; n++) {
    for (int sign : {-1, +1}) {
      const uint64_t p = wilson_factor(mode_factorial, n, sign);
      if (!p) continue;
      uint64_t residue = 1;
      for (uint32_t k = 2; k <= n; k++) residue = residue * k % p;
      EXPECT_EQ((residue + p + uint64_t(sign)) % p, 0u) << n << " " << sign;
    }
  }
}

TEST(sieve_expectation, term_logs_are_sums_of_logs_across_segments) {
  // Past 2^21, where the primorial's sieve starts its second segment.
  const std::vector<uint32_t> n = {0, 1, 2, 3, 4, 5, 10, 97, 100, 2097143, 2097151, 2097152, 2097169, 3000017};
  const std::vector<double> factorial = term_logs(mode_factorial, n);
  const std::vector<double> primorial = term_logs(mode_primorial, n);
  ASSERT_EQ(factorial.size(), n.size());
  ASSERT_EQ(primorial.size(), n.size());
  const std::vector<uint64_t> primes = reference_odd_primes(3, n.back() + 1);
  for (size_t i = 0; i < n.size(); i++) {
    double ln_factorial = 0, ln_primorial = n[i] >= 2 ? std::log(2.0) : 0;
    for (uint32_t k = 2; k <= n[i]; k++) ln_factorial += std::log(double(k));
    for (uint64_t q : primes)
      if (q <= n[i]) ln_primorial += std::log(double(q));
    EXPECT_NEAR(factorial[i], ln_factorial, 1e-9 * (1 + ln_factorial)) << n[i];
    EXPECT_NEAR(primorial[i], ln_primorial, 1e-9 * (1 + ln_primorial)) << n[i];
  }
  EXPECT_TRUE(term_logs(mode_primorial, {}).empty());
}

}  // namespace
