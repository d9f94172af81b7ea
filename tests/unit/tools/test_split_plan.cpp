// The cut of a range of p into parts for corvane-split, and the quoting of
// the commands it prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tools/split_plan.h"

namespace {

TEST(split_plan, parts_are_adjacent_non_empty_and_even) {
  const uint64_t seed = 424242;
  std::printf("seed %" PRIu64 "\n", seed);
  std::mt19937_64 random(seed);
  for (int trial = 0; trial < 2000; trial++) {
    // The largest p0 is 2^61 + 2 and the largest width 2^60, so the end stays below 2^62 and every
    // trial is a range that must be accepted.
    uint64_t p0 = 3 + random() % (trial % 2 ? 1000 : (uint64_t(1) << 61));
    uint64_t width = 1 + random() % (trial % 3 ? 5000 : (uint64_t(1) << 60));
    // A count above the width would force an empty part, so the width caps it.
    uint32_t count = 1 + uint32_t(random() % std::min<uint64_t>(width, trial % 5 ? 64 : largest_split_count));
    std::vector<split_part> parts;
    std::string error;
    ASSERT_EQ(plan_split(p0, p0 + width, count, &parts, &error), 0) << error;
    ASSERT_EQ(parts.size(), count);
    uint64_t low = p0, narrowest = UINT64_MAX, widest = 0;
    for (uint32_t k = 0; k < count; k++) {
      ASSERT_EQ(parts[k].index, k + 1);
      // low carries the end of the previous part, so a gap or an overlap fails here, and the check
      // after the loop proves that the last part ends at the end of the range.
      ASSERT_EQ(parts[k].pmin, low);
      ASSERT_GT(parts[k].pmax, parts[k].pmin);
      narrowest = std::min(narrowest, parts[k].pmax - parts[k].pmin);
      widest = std::max(widest, parts[k].pmax - parts[k].pmin);
      low = parts[k].pmax;
    }
    ASSERT_EQ(low, p0 + width);
    // Widths may differ by one at most: 10 values in 4 parts must be two parts of 3 and two of 2.
    ASSERT_LE(widest - narrowest, 1u);
  }
}

TEST(split_plan, refuses_ranges_the_sieve_cannot_take) {
  const uint64_t limit = uint64_t(1) << 62;
  struct refused {
    uint64_t p0, p1;
    uint32_t count;
  } cases[] = {{2, 100, 2},         {3, 3, 1},           {10, 5, 1},          {3, limit, 4},
               {3, 100, 0},         {3, 10, 8},          {3, 1000000, 100001}};
  for (const refused& c : cases) {
    std::vector<split_part> parts;
    std::string error;
    EXPECT_EQ(plan_split(c.p0, c.p1, c.count, &parts, &error), -1) << c.p0 << " " << c.p1 << " " << c.count;
    EXPECT_FALSE(error.empty());
  }
  std::vector<split_part> parts;
  std::string error;
  // The last end accepted is 2^62 - 1, and 7 values in 7 parts is the tightest cut, one value
  // each.
  EXPECT_EQ(plan_split(limit - 8, limit - 1, 7, &parts, &error), 0);
  EXPECT_EQ(parts.back().pmax, limit - 1);
}

}  // namespace
