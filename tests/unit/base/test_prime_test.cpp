/*
 * Compares is_prime_u32 with a reference list of odd primes for n below 100000, then checks chosen
 * larger composites and primes.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/prime_test.h"
#include "support/prime_reference.h"

namespace {

TEST(prime_test, primality_of_32_bit_n_matches_trial_division) {
  std::vector<uint64_t> primes = reference_odd_primes(3, 100000);
  size_t next = 0;
  for (uint32_t n = 0; n < 100000; n++) {
    // The list starts at 3, so 2 is matched by hand; next relies on ascending primes.
    bool prime = n == 2 || (next < primes.size() && primes[next] == n);
    if (next < primes.size() && primes[next] == n) next++;
    ASSERT_EQ(is_prime_u32(n), prime) << n;
  }
  // Strong pseudoprimes to small bases, and the largest 32-bit prime.
  for (uint32_t n : {2047u, 1373653u, 25326001u, 3215031751u, 4294967291u - 2u})
    EXPECT_FALSE(is_prime_u32(n)) << n;
  EXPECT_TRUE(is_prime_u32(4294967291u));
  EXPECT_TRUE(is_prime_u32(2147483647u));
}

}  // namespace
