// What the tools share: the reading of a thread count, like the sieve's
// numbers.
#include <gtest/gtest.h>

#include "tools/tool_common.h"

namespace {

// Notation is free as long as the value is whole: 1.6e1 is 16, but 1.5e0 is refused. The table
// takes 1024 and refuses 0 and 1025.
TEST(tool_numbers, thread_counts_read_like_the_sieves_numbers) {
  struct count_case {
    const char* text;
    bool accepted;
    unsigned threads;
  } cases[] = {
      {"4", true, 4},       {"1e3", true, 1000},   {"1.6e1", true, 16},  {"1k", true, 1024},
      {"0x10", true, 16},   {"1024", true, 1024},  {"0", false, 0},      {"1025", false, 0},
      {"1.5e0", false, 0},  {"4 ", false, 0},      {"x", false, 0},      {"", false, 0},
  };
  for (const count_case& c : cases) {
    // 77 is the result of no accepted case, so it shows that a refused text leaves the caller's
    // value alone.
    unsigned threads = 77;
    EXPECT_EQ(parse_thread_count(c.text, &threads), c.accepted) << c.text;
    EXPECT_EQ(threads, c.accepted ? c.threads : 77u) << c.text;
  }
}

// Both ends belong to the range, so 5:5 is accepted, and 2^31 - 1 is the largest end.
TEST(tool_numbers, n_ranges_are_two_numbers_around_a_colon) {
  struct range_case {
    const char* text;
    bool accepted;
    uint32_t low, high;
  } cases[] = {
      {"1000:5000", true, 1000, 5000}, {"5:5", true, 5, 5},          {"1e3:5K", true, 1000, 5000},
      {"0:2147483647", true, 0, 2147483647},                          {"6:5", false, 0, 0},
      {"5", false, 0, 0},              {":5", false, 0, 0},           {"5:", false, 0, 0},
      {"1:2:3", false, 0, 0},          {"1:2147483648", false, 0, 0}, {"a:5", false, 0, 0},
      {"1.5e0:3", false, 0, 0},        {"", false, 0, 0},
  };
  for (const range_case& c : cases) {
    // Both values must stay at 77 even when only one side is bad, as in 1:2147483648, where the
    // low end alone would read well.
    uint32_t low = 77, high = 77;
    EXPECT_EQ(parse_n_range(c.text, &low, &high), c.accepted) << c.text;
    EXPECT_EQ(low, c.accepted ? c.low : 77u) << c.text;
    EXPECT_EQ(high, c.accepted ? c.high : 77u) << c.text;
  }
}

}  // namespace
