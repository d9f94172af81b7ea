// What the tools share: the reading of a thread count, like the sieve's
// numbers.
#include <gtest/gtest.h>

#include "tools/tool_common.h"

namespace {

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
    unsigned threads = 77;
    EXPECT_EQ(parse_thread_count(c.text, &threads), c.accepted) << c.text;
    EXPECT_EQ(threads, c.accepted ? c.threads : 77u) << c.text;
  }
}

}  // namespace
