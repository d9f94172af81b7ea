#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include "driver/run_sequence.h"
#include "driver/run_state.h"
#include "support/stream_capture.h"

namespace {

std::vector<int> priority_calls;
void record_priority(int nice_level) { priority_calls.push_back(nice_level); }

struct completion {
  int status;
  std::string messages;
};

// The completion prints nothing; the notices it leaves are printed after
// the banner.
completion complete(run_state* run) {
  priority_calls.clear();
  stream_capture err(stderr);
  int status = settings_complete(run, record_priority);
  EXPECT_EQ(err.finish(), "");
  stream_capture notices(stderr);
  if (status == -1) print_settings_notices(run);
  return {status, notices.finish()};
}

TEST(settings_completion, default_pmax_and_its_limit) {
  std::optional<run_state> run;  // a fresh one for every case
  const std::string default_message = "pmax not specified, using default pmax = pmin + 1e9\n";
  // The refusal's message comes from settings_check, before the banner; the
  // completion only declines such settings.

  run.emplace();
  completion c = complete(&*run);
  EXPECT_EQ(c.status, -1);
  EXPECT_EQ(c.messages, default_message);
  EXPECT_EQ(run->settings.pmin, 3u);
  EXPECT_EQ(run->settings.pmax, 1000000003u);
  EXPECT_EQ(run->settings.qmax, 31622u);

  run.emplace();
  run->settings.pmin = 4611686017427387903ull;
  c = complete(&*run);
  EXPECT_EQ(c.status, -1);
  EXPECT_EQ(c.messages, default_message);
  EXPECT_EQ(run->settings.pmax, 4611686018427387903ull);  // 2^62 - 1

  run.emplace();
  run->settings.pmin = 4611686017427387904ull;
  c = complete(&*run);
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.messages, "");

  run.emplace();
  run->settings.pmin = 1000;
  run->settings.pmax = 1000;
  c = complete(&*run);
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.messages, "");

  // pmax given below the pmin that a missing pmin becomes.
  run.emplace();
  run->settings.pmax = 3;
  EXPECT_EQ(complete(&*run).status, 1);

  run.emplace();
  run->settings.pmax = 4;
  c = complete(&*run);
  EXPECT_EQ(c.status, -1);
  EXPECT_EQ(c.messages, "");
  EXPECT_EQ(run->settings.pmin, 3u);
}

TEST(settings_completion, periods_are_full_64_bit_products) {
  std::optional<run_state> run;  // a fresh one for every case
  run.emplace();
  run->settings.pmax = 100;
  run->settings.checkpoint = 4294967295u;
  run->settings.report = 0;
  ASSERT_EQ(complete(&*run).status, -1);
  EXPECT_EQ(run->checkpoint_period_usec, 4294967295000000ull);
  EXPECT_EQ(run->report_period_usec, 0u);
}

TEST(settings_completion, chunk_size_leaves_a_chunk_for_every_thread) {
  std::optional<run_state> run;  // a fresh one for every case
  struct chunk_case {
    uint32_t threads, blocksize, chunksize, expected;
  } cases[] = {
      {32, 1024, 128, 32}, {4, 32768, 128, 128}, {32, 4096, 128, 128}, {32, 4095, 128, 127}, {3, 1024, 512, 341},
  };
  for (const chunk_case& c : cases) {
    run.emplace();
    run->settings.pmax = 100;
    run->settings.threads = c.threads;
    run->settings.blocksize = c.blocksize;
    run->settings.chunksize = c.chunksize;
    ASSERT_EQ(complete(&*run).status, -1);
    EXPECT_EQ(run->settings.chunksize, c.expected) << c.threads << " threads, " << c.blocksize << " bytes";
  }
}

TEST(settings_completion, block_options_without_the_block_sieve_warn_once) {
  const std::string warning =
      "Warning: -B, -C and --blocks have no effect without the block sieve (-Q below the square root of pmax)\n";
  struct block_case {
    bool given;
    uint32_t qmax;  // 0: the default
    uint64_t pmax;
    bool warned;
  } cases[] = {
      {true, 0, 1000000, true},         // qmax lowered to the root: primes come from the generators
      {true, 1000, 1000000, true},      // qmax at the root
      {true, 500, 1000000, false},      // well below the root: the block sieve runs
      {false, 0, 1000000, false},
      {false, 500, 1000000, false},
  };
  for (const block_case& c : cases) {
    std::optional<run_state> run;
    run.emplace();
    run->settings.pmax = c.pmax;
    if (c.qmax) run->settings.qmax = c.qmax;
    run->settings.block_options_given = c.given;
    completion done = complete(&*run);
    ASSERT_EQ(done.status, -1);
    EXPECT_EQ(done.messages, c.warned ? warning : "") << c.given << " " << c.qmax;
  }
}

TEST(settings_completion, the_process_gets_the_nice_level_given) {
  std::optional<run_state> run;  // a fresh one for every case
  struct priority_case {
    uint32_t priority;
    int level;
  } cases[] = {
      {1, 0}, {2, 1}, {6, 5}, {11, 10}, {16, 15}, {20, 19},
  };
  for (const priority_case& c : cases) {
    run.emplace();
    run->settings.pmax = 100;
    run->settings.priority = c.priority;
    ASSERT_EQ(complete(&*run).status, -1);
    ASSERT_EQ(priority_calls.size(), 1u) << c.priority;
    EXPECT_EQ(priority_calls[0], c.level) << c.priority;
  }
  run.emplace();
  run->settings.pmax = 100;
  ASSERT_EQ(complete(&*run).status, -1);
  EXPECT_TRUE(priority_calls.empty());
}

TEST(settings_completion, qmax_lowered_to_the_square_root_of_pmax) {
  std::optional<run_state> run;  // a fresh one for every case
  struct qmax_case {
    uint32_t qmax;
    uint64_t pmax;
    uint32_t expected;
  } cases[] = {
      {1000, 1000000, 1000},  // equal square is left alone
      {1000, 999999, 999},
      {1000, 1000001, 1000},
      {2147483648u, 4611686018427387904ull, 2147483648u},  // 2^31 squared is exactly 2^62
      {2147483648u, 4611686018427387903ull, 2147483648u},  // rounds up to 2^62 as a double
      {2147483648u, 9007199254740993ull, 94906265},        // 2^53 + 1 rounds to 2^53
      {2147483648u, 1000000003, 31622},
      {2147483648u, 100, 10},
      {3, 4, 2},
      {5, 24, 4},
  };
  for (const qmax_case& c : cases) {
    run.emplace();
    run->settings.qmax = c.qmax;
    run->settings.pmax = c.pmax;
    ASSERT_EQ(complete(&*run).status, -1);
    EXPECT_EQ(run->settings.qmax, c.expected) << "qmax " << c.qmax << ", pmax " << c.pmax;
  }
}

TEST(main_loop_wait, rounds_up_to_milliseconds_in_32_bits) {
  struct wait_case {
    uint64_t wake_up, now;
    uint32_t expected;
  } cases[] = {
      {1000, 1000, 0},
      {1001, 1000, 1},
      {2000, 1000, 1},
      {2001, 1000, 2},
      {60000000 + 5, 5, 60000},
      {4294966296ull, 0, 4294967},            // the longest wait
      {4294967295ull, 0, 0},                  // 999 more wraps around to a short wait
      {4294967296ull, 0, 0},                  // only the low 32 bits of the time left count
      {4294967296ull + 1000000, 0, 1000},
      {1000, 2000, 4294967},                  // already past: a long wait
      {1000, 1500, 0},                        // past by under a millisecond wraps to no wait
  };
  for (const wait_case& c : cases)
    EXPECT_EQ(wait_milliseconds(c.wake_up, c.now), c.expected) << c.wake_up << " - " << c.now;
}

}  // namespace
