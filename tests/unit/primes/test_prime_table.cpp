/*
 * Checks the shared table of odd primes as it is built, extended and freed. The tests drive it
 * with prime_table_extend, read it through current_prime_table, and compare it with known counts
 * and last primes or with a reference list. The table outlives a single test, so the fixture frees
 * it before and after each one.
 */
#include <gtest/gtest.h>

#include <vector>

#include "primes/prime_table.h"
#include "support/sieve_reference.h"

namespace {

void expect_table(uint32_t count, uint32_t limit, uint32_t last) {
  // Returns from this helper before the reads below go through a null pointer; count cannot serve
  // as the check, because it keeps its value after a free.
  ASSERT_NE(current_prime_table().primes, nullptr);
  EXPECT_EQ(current_prime_table().count, count);
  EXPECT_EQ(current_prime_table().limit, limit);
  EXPECT_EQ(current_prime_table().primes[current_prime_table().count - 1], last);
  // The slot after the last prime holds the sentinel, so the array needs count + 1 entries.
  EXPECT_EQ(current_prime_table().primes[current_prime_table().count], prime_table_sentinel);
}

void expect_matches_reference() {
  // The reference stops at the limit the table itself reports, so a wrong limit has to be caught
  // by expect_table.
  std::vector<uint32_t> expected = small_odd_primes(current_prime_table().limit);
  const prime_table& table = current_prime_table();
  std::vector<uint32_t> actual(table.primes, table.primes + table.count);
  EXPECT_EQ(actual, expected);
}

class prime_table_test : public ::testing::Test {
 protected:
  void SetUp() override { prime_table_free(); }
  void TearDown() override { prime_table_free(); }
};

TEST_F(prime_table_test, bootstrap_holds_the_odd_primes_below_46348_whatever_the_first_limit) {
  for (uint32_t first_limit : {0u, 1u, 31u, 46337u, 46347u, 46348u}) {
    SCOPED_TRACE(first_limit);
    prime_table_free();
    prime_table_extend(first_limit);
    expect_table(4791, 46348, 46337);
    const uint32_t wheel[10] = {3, 5, 7, 11, 13, 17, 19, 23, 29, 31};
    for (int k = 0; k < 10; k++) EXPECT_EQ(current_prime_table().primes[k], wheel[k]);
  }
  expect_matches_reference();
}

TEST_F(prime_table_test, extensions_add_exactly_the_new_primes_in_order) {
  prime_table_extend(0);
  prime_table_extend(46349);  // odd: rounded up to 46350
  expect_table(4792, 46350, 46349);
  prime_table_extend(46351);
  expect_table(4793, 46352, 46351);
  prime_table_extend(200000);
  expect_table(17983, 200000, 199999);
  expect_matches_reference();
  prime_table_extend(1000000);
  expect_table(78497, 1000000, 999983);
  expect_matches_reference();
}

TEST_F(prime_table_test, first_call_above_the_bootstrap_extends_in_one_go) {
  prime_table_extend(1000001);  // 1000001 = 101 * 9901 adds nothing past 999983
  expect_table(78497, 1000002, 999983);
  expect_matches_reference();
}

TEST_F(prime_table_test, a_smaller_limit_never_shrinks_the_table) {
  prime_table_extend(200000);
  // An unchanged address shows that a covered limit leaves the array in place, including 199999,
  // which rounds up to 200000.
  const uint32_t* before = current_prime_table().primes;
  for (uint32_t limit : {0u, 46348u, 199999u, 200000u}) {
    prime_table_extend(limit);
    EXPECT_EQ(current_prime_table().primes, before);
    expect_table(17983, 200000, 199999);
  }
}

TEST_F(prime_table_test, free_leaves_no_array_and_the_next_extend_bootstraps_afresh) {
  prime_table_extend(1000000);
  prime_table_free();
  EXPECT_EQ(current_prime_table().primes, nullptr);
  EXPECT_EQ(current_prime_table().count, 78497u);
  EXPECT_EQ(current_prime_table().limit, 1000000u);
  // 100 is below the old limit of 1000000, which is still stored, so the missing array and not the
  // limit must trigger the rebuild.
  prime_table_extend(100);
  expect_table(4791, 46348, 46337);
  prime_table_extend(200000);
  expect_table(17983, 200000, 199999);
}

}  // namespace
