// The estimate's time from two measured paces, against the primes of the
// range counted one by one and divided by the pace.
#include <gtest/gtest.h>

#include <cmath>

#include "driver/estimate_internal.h"
#include "support/prime_reference.h"

namespace {

// Seconds to test every prime of [from, to) at primes_per_second(p).
template <typename rate_fn>
double seconds_prime_by_prime(uint64_t from, uint64_t to, rate_fn primes_per_second) {
  double seconds = 0;
  for (uint64_t p : reference_odd_primes(from, to)) seconds += 1 / primes_per_second(double(p));
  return seconds;
}

TEST(expected_seconds, follow_the_primes_of_the_range_at_the_measured_paces) {
  // A pace point for primes_per_second at p: its rate in p/sec is that
  // times ln p, the mean gap between primes.
  auto point = [](double p, double primes_per_second) { return pace_point{p, primes_per_second * std::log(p)}; };
  // The same pace at both points: every prime costs the same.
  const double flat = expected_seconds(point(1e5, 1000), point(9e6, 1000), 1000, 10000000);
  EXPECT_NEAR(flat / seconds_prime_by_prime(1000, 10000000, [](double) { return 1000.0; }), 1, 0.01);
  // A pace that doubles from ln p = ln 10^4 to ln 10^7, linearly in ln p,
  // and stays beyond.
  auto rising = [](double p) {
    const double t = std::clamp((std::log(p) - std::log(1e4)) / (std::log(1e7) - std::log(1e4)), 0.0, 1.0);
    return 2000.0 * (1 + t);
  };
  const double rises = expected_seconds(point(1e4, 2000), point(1e7, 4000), 3, 20000000);
  EXPECT_NEAR(rises / seconds_prime_by_prime(3, 20000000, rising), 1, 0.01);
  // The points in either order.
  EXPECT_DOUBLE_EQ(expected_seconds(point(1e7, 4000), point(1e4, 2000), 3, 20000000), rises);
  // Nothing to sieve; no pace to go by.
  EXPECT_EQ(expected_seconds(point(1e4, 2000), point(1e7, 4000), 5000, 5000), 0);
  EXPECT_LT(expected_seconds(point(1e4, 0), point(1e7, 4000), 3, 5000), 0);
}

}  // namespace
