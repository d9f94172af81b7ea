/*
 * Checks a sieve cursor that walks a range of odd numbers and hands out blocks of 32-bit words,
 * where a set bit marks a number with no sieving prime as a proper divisor. A cursor is created
 * from the shared prime table, drained by repeated calls until one returns 0, then freed. The
 * table must therefore reach far enough before the cursor is created. Small cases are compared
 * with fixed values, larger ones bit by bit with trial division.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "primes/prime_table.h"
#include "primes/sieve_cursor.h"
#include "support/sieve_reference.h"

namespace {

// Bit t of words[i] stands for base + 2 * (32 * i + t), so one word spans 64 consecutive integers
// and even numbers have no bit.
struct block {
  uint64_t base;
  std::vector<uint32_t> words;
};

// Every block of the cursor in order, up to the first call that returns 0.
std::vector<block> all_blocks(sieve_cursor* cursor, uint32_t capacity) {
  std::vector<block> blocks;
  for (;;) {
    // The buffer starts at full capacity because the cursor writes into it directly; it is cut to
    // the filled words afterwards, so words.size() is the block's true length.
    block next{0, std::vector<uint32_t>(capacity)};
    uint32_t filled = sieve_cursor_next_block(cursor, &next.base, next.words.data(), capacity);
    if (filled == 0) return blocks;
    EXPECT_LE(filled, capacity);
    next.words.resize(filled);
    blocks.push_back(next);
  }
}

// Turns set bits back into numbers, ascending as long as the blocks are. With base 3, bit 0 of the
// second word gives 3 + 2 * 32 = 67.
std::vector<uint64_t> set_numbers(const std::vector<block>& blocks) {
  std::vector<uint64_t> numbers;
  for (const block& b : blocks)
    for (uint32_t i = 0; i < b.words.size(); i++)
      for (uint32_t t = 0; t < 32; t++)
        if (b.words[i] >> t & 1) numbers.push_back(b.base + 2 * (32 * i + t));
  return numbers;
}

class sieve_cursor_test : public ::testing::Test {
 protected:
  // A limit of 0 still builds the bootstrap table, which is enough for the small ranges; tests
  // that need larger primes extend it themselves.
  void SetUp() override { prime_table_extend(0); }
  void TearDown() override { prime_table_free(); }
};

TEST_F(sieve_cursor_test, first_hundred_numbers_in_one_block) {
  sieve_cursor* cursor = sieve_cursor_create(current_prime_table().primes, current_prime_table().count, 0, 100, 0);
  EXPECT_EQ(cursor->start, 3u);
  EXPECT_EQ(cursor->end, 101u);
  EXPECT_EQ(cursor->prime_count, 10u);
  EXPECT_EQ(cursor->active_count, 10u);
  // Each offset is the bit index of 3p, the first odd multiple after the prime itself, so the
  // primes in the range stay set. For 31 that is (93 - 3) / 2 = 45.
  const uint32_t offsets[10] = {3, 6, 9, 15, 18, 24, 27, 33, 42, 45};
  for (int k = 0; k < 10; k++) EXPECT_EQ(cursor->offsets[k], offsets[k]) << "prime " << current_prime_table().primes[k];
  uint32_t words[8] = {};
  uint64_t base = 0;
  ASSERT_EQ(sieve_cursor_next_block(cursor, &base, words, 8), 2u);
  EXPECT_EQ(base, 3u);
  EXPECT_EQ(words[0], 0x325A65B7u);
  // This word starts at 67 and its highest set bit, 15, is 97. Bit 17 would be 101, a prime, but
  // it lies at the exclusive end and must be clear.
  EXPECT_EQ(words[1], 0x0000894Du);
  EXPECT_EQ(cursor->start, cursor->end);
  EXPECT_EQ(sieve_cursor_next_block(cursor, &base, words, 8), 0u);
  sieve_cursor_free(cursor);
}

// Start goes up to an odd number of at least 3, end goes up to an odd number, and an end below
// start is raised to it. For example, [4, 5) becomes [5, 5) and [0, 1) becomes [3, 3).
TEST_F(sieve_cursor_test, ranges_that_round_to_nothing_are_exhausted_at_once) {
  struct { uint64_t start, end; } cases[] = {{4, 5}, {5, 5}, {5, 4}, {0, 0}, {0, 1}, {2, 3}, {1000001, 1000000}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.start << ", " << c.end << ")");
    sieve_cursor* cursor =
        sieve_cursor_create(current_prime_table().primes, current_prime_table().count, c.start, c.end, 0);
    EXPECT_EQ(cursor->start, cursor->end);
    uint32_t word = 0x12345678;
    uint64_t base = 0;
    EXPECT_EQ(sieve_cursor_next_block(cursor, &base, &word, 1), 0u);
    // A second call shows that an exhausted cursor stays exhausted.
    EXPECT_EQ(sieve_cursor_next_block(cursor, &base, &word, 1), 0u);
    sieve_cursor_free(cursor);
  }
}

// The end is exclusive after rounding: 100 becomes 101 and leaves 101 out, while 102 becomes 103
// and lets it in.
TEST_F(sieve_cursor_test, an_even_end_counts_as_the_next_odd_number) {
  struct { uint64_t end; std::vector<uint64_t> primes; } cases[] = {{100, {97}}, {101, {97}}, {102, {97, 101}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    sieve_cursor* cursor = sieve_cursor_create(current_prime_table().primes, current_prime_table().count, 90, c.end, 0);
    EXPECT_EQ(set_numbers(all_blocks(cursor, 4)), c.primes);
    sieve_cursor_free(cursor);
  }
}

// With capacity 1 the range is [1001, 1065), exactly 32 odd numbers. An empty block after the full
// one would make the count 2.
TEST_F(sieve_cursor_test, a_range_of_32_w_odd_numbers_fills_exactly_one_block) {
  for (uint32_t capacity : {1u, 4u, 33u}) {
    SCOPED_TRACE(capacity);
    sieve_cursor* cursor =
        sieve_cursor_create(current_prime_table().primes, current_prime_table().count, 1001,
                            1001 + 64 * uint64_t{capacity}, 0);
    std::vector<block> blocks = all_blocks(cursor, capacity);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].base, 1001u);
    EXPECT_EQ(blocks[0].words.size(), capacity);
    sieve_cursor_free(cursor);
  }
}

TEST_F(sieve_cursor_test, a_small_bound_lets_composites_of_larger_primes_through) {
  sieve_cursor* cursor = sieve_cursor_create(current_prime_table().primes, current_prime_table().count, 3000, 3200, 50);
  EXPECT_EQ(cursor->prime_count, 14u);  // 3 .. 47
  std::vector<uint64_t> numbers = set_numbers(all_blocks(cursor, 2));
  EXPECT_EQ(numbers, reference_survivors(3001, 3200, 50));
  EXPECT_NE(std::find(numbers.begin(), numbers.end(), 3127u), numbers.end());  // 53 * 59
  sieve_cursor_free(cursor);
}

// One-word blocks start at 1001 + 64k. 37^2 = 1369 falls in [1321, 1385) and 41^2 = 1681 in [1641,
// 1705), so the active count should go from the ten primes up to 31 to 11 and then 12 in those
// blocks.
TEST_F(sieve_cursor_test, primes_join_in_the_block_that_reaches_their_square) {
  sieve_cursor* cursor = sieve_cursor_create(current_prime_table().primes, current_prime_table().count, 1000, 2000, 0);
  uint32_t word = 0;
  uint64_t base = 0;
  uint64_t joined_37 = 0, joined_41 = 0;
  while (sieve_cursor_next_block(cursor, &base, &word, 1) != 0) {
    if (cursor->active_count == 11 && joined_37 == 0) joined_37 = base;
    if (cursor->active_count == 12 && joined_41 == 0) joined_41 = base;
    // 1369 has no prime factor but 37, so its bit is cleared only if 37 joins in time for this
    // very block.
    if (base == 1321) {
      EXPECT_EQ(word >> (1369 - 1321) / 2 & 1, 0u);  // 37^2
    }
    if (base == 1641) {
      EXPECT_EQ(word >> (1681 - 1641) / 2 & 1, 0u);  // 41^2
    }
  }
  EXPECT_EQ(joined_37, 1321u);
  EXPECT_EQ(joined_41, 1641u);
  sieve_cursor_free(cursor);
}

// Survivors of every block against trial division, with blocks that follow
// on without gaps and stop at the end.
void check_against_reference(uint64_t start, uint64_t end, uint32_t qmax, uint32_t bound, uint32_t capacity,
                             const std::vector<uint32_t>& small_primes) {
  SCOPED_TRACE(testing::Message() << "[" << start << ", " << end << ") qmax " << qmax << " capacity " << capacity);
  sieve_cursor* cursor =
      sieve_cursor_create(current_prime_table().primes, current_prime_table().count, start, end, qmax);
  // Read before draining, because next_block moves cursor->start forward until it equals end.
  uint64_t expected_base = cursor->start;
  uint64_t odd_end = cursor->end;
  std::vector<block> blocks = all_blocks(cursor, capacity);
  ASSERT_FALSE(blocks.empty());
  uint64_t mismatches = 0;
  for (const block& b : blocks) {
    ASSERT_EQ(b.base, expected_base);
    for (uint32_t i = 0; i < b.words.size(); i++)
      for (uint32_t t = 0; t < 32; t++) {
        uint64_t n = b.base + 2 * (32 * i + t);
        bool set = b.words[i] >> t & 1;
        // Bits past the odd end must be clear even where the number is prime. bound is the limit
        // that qmax stands for, spelled out for the reference since qmax may be 0.
        bool expected = n < odd_end && survives_bound(n, bound, small_primes);
        // The counter rises only on a mismatch, and reporting stops after ten so that a broken
        // sieve does not flood the output.
        if (set != expected && mismatches++ < 10) ADD_FAILURE() << n << " is " << (set ? "set" : "clear");
      }
    expected_base += 64 * b.words.size();
  }
  EXPECT_GE(expected_base, odd_end);
  // The last block may overshoot the end by less than one word, so no word lies wholly past it.
  EXPECT_LT(expected_base - odd_end, 64u);
  sieve_cursor_free(cursor);
}

TEST_F(sieve_cursor_test, survivors_match_trial_division_near_3_and_2_to_the_32) {
  prime_table_extend(70000);
  std::vector<uint32_t> primes = small_odd_primes(70000);
  for (uint32_t capacity : {1u, 3u, 5u, 64u}) {
    check_against_reference(0, 6000, 0, 77, capacity, primes);  // bound sqrt(6001) = 77
    check_against_reference(1, 20000, 100, 100, capacity, primes);
    check_against_reference(3, 2000, 31, 31, capacity, primes);
  }
  // These ranges straddle 2^32, so bases and multiples must carry correctly into the upper half.
  // The table to 70000 covers the default bound of 65536.
  const uint64_t two_32 = uint64_t{1} << 32;
  for (uint32_t capacity : {1u, 3u, 40u}) {
    check_against_reference(two_32 - 5000, two_32 + 5000, 0, 65536, capacity, primes);
    check_against_reference(two_32 - 3001, two_32 + 3000, 1000, 1000, capacity, primes);
  }
}

TEST_F(sieve_cursor_test, survivors_match_trial_division_near_10_to_the_15) {
  // The range holds only 1200 odd numbers, so a prime above 1200 has at most one odd multiple in
  // it and many have none; their offsets must carry over blocks without a hit.
  const uint64_t start = 1000000000000000ull - 1200, end = 1000000000000000ull + 1200;
  const uint32_t bound = 31622776;  // sqrt(10^15 + 1201)
  prime_table_extend(bound + 1);
  std::vector<uint32_t> primes = small_odd_primes(bound + 1);
  for (uint32_t capacity : {7u, 64u}) check_against_reference(start, end, 0, bound, capacity, primes);
  check_against_reference(start, end, 5000, 5000, 2, primes);
}

TEST_F(sieve_cursor_test, survivors_match_trial_division_just_below_2_to_the_62) {
  // The default bound there is 2^31 - 1, whose table takes 400 MB; a table
  // to 2^20 leaves that bound served by every prime the table holds.
  const uint32_t table_limit = 1u << 20;
  prime_table_extend(table_limit);
  std::vector<uint32_t> primes = small_odd_primes(table_limit);
  const uint64_t two_62 = uint64_t{1} << 62;
  sieve_cursor* cursor =
      sieve_cursor_create(current_prime_table().primes, current_prime_table().count, two_62 - 10, two_62, 0);
  // When the table ends below the default bound, the cursor uses every prime it was given, which
  // is why the first check below passes table_limit as the reference bound.
  EXPECT_EQ(cursor->prime_count, current_prime_table().count);
  sieve_cursor_free(cursor);
  for (uint32_t capacity : {1u, 9u, 100u}) {
    check_against_reference(two_62 - 6000, two_62, 0, table_limit, capacity, primes);
    check_against_reference(two_62 - 4001, two_62 - 1, 40000, 40000, capacity, primes);
  }
}

}  // namespace
