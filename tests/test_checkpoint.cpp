/*
 * Drives checkpoint_write and checkpoint_read on real files in a fresh current directory. Writing
 * adds the totals in tally_base to those of the worker_tallies in use and stores them with pmin,
 * the position p and factors_found. Reading puts the totals back into tally_base and factors_found
 * and returns p, or returns pmin when the file is missing or refused. These are globals that
 * outlive a test, so the fixture resets them each time. Failed writes are covered too: the
 * previous checkpoint must survive them.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/checkpoint.h"
#include "driver/settings.h"
#include "driver/workers.h"
#include "search/terms.h"
#include "support/run_program.h"
#include "support/stream_capture.h"

namespace {

// The example of a checkpoint: the 54 odd primes below 259 sum to 6336.
const char example_line[] = "pmin=3,p=259,count=54,sum=0x00000000000018c0,checksum=0x00000000000019fc\n";

// Runs each case in a fresh directory as the current one, with settings for
// a resumable sieve (an input file named) from pmin 3.
class checkpoint_file : public ::testing::Test {
 protected:
  temp_dir directory;
  char previous[4096] = {};

  // The old directory must be saved before chdir, since TearDown has to get back to it. Without
  // the resets at the end, one test's totals would count in the next one's checkpoint.
  void SetUp() override {
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(directory.path.c_str()), 0);
    settings_reset();
    run_settings.pmin = 3;
    run_settings.pmax = 1000;
    run_settings.threads = 1;
    search_settings.input = "terms.txt";
    tally_base = {};
    for (thread_tally& tally : worker_tallies) tally = {};
    factors_found = 0;
  }
  void TearDown() override {
    terms_free();
    ASSERT_EQ(chdir(previous), 0);
  }

  // Returns the position from checkpoint_read and stores what it printed on stderr in *messages,
  // which must not be null.
  uint64_t read_with_messages(std::string* messages) {
    stream_capture err(stderr);
    uint64_t position = checkpoint_read();
    *messages = err.finish();
    return position;
  }
};

TEST_F(checkpoint_file, written_byte_for_byte_from_the_run_totals) {
  // Totals from tally_base and the workers in use; a record beyond the
  // thread count is not part of them.
  run_settings.threads = 3;
  // The counts give 10 + 20 + 0 + 24 = 54 and the sums 1000 + 2000 + 0 + 3336 = 6336, or 0x18c0.
  // The checksum is pmin + p + count + sum: 3 + 259 + 54 + 6336 = 6652, or 0x19fc.
  tally_base = {10, 1000};
  worker_tallies[0] = {20, 2000};
  worker_tallies[1] = {0, 0};
  worker_tallies[2] = {24, 3336};
  worker_tallies[3] = {99, 99};
  stream_capture err(stderr);
  EXPECT_EQ(checkpoint_write(259), 0);
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(read_file(checkpoint_file_name), std::string(example_line) + "factor_count=0\n");
  EXPECT_FALSE(file_exists(checkpoint_temp_file_name));
}

TEST_F(checkpoint_file, checksum_and_sum_wrap_around_modulo_two_to_the_64) {
  // The sum wraps: 2^64 - 16 plus 0x20 leaves 0x10. The factor count is the largest 32-bit value
  // and has no part in the checksum, which comes to 8 without it.
  tally_base = {3, 0xfffffffffffffff0ull};
  worker_tallies[0] = {1, 0x20};
  factors_found = 4294967295u;
  ASSERT_EQ(checkpoint_write(0xfffffffffffffff1ull), 0);
  // checksum = 3 + (2^64 - 15) + 4 + 0x10, modulo 2^64.
  EXPECT_EQ(read_file(checkpoint_file_name),
            "pmin=3,p=18446744073709551601,count=4,sum=0x0000000000000010,checksum=0x0000000000000008\n"
            "factor_count=4294967295\n");
}

// A file is accepted when its checksum agrees, its pmin is the run's, p lies strictly between pmin
// and pmax, the factor_count line is there and an input file is named. The case of p equal to pmin
// carries a correct checksum, 3 + 3 + 0 + 0 = 6, so only the range test can refuse it.
TEST_F(checkpoint_file, acceptance_tests) {
  struct acceptance_case {
    const char* name;
    std::string contents;
    uint64_t pmin, pmax;
    bool with_input;
    bool accepted;
  } cases[] = {
      {"the example", std::string(example_line) + "factor_count=7\n", 3, 1000, true, true},
      {"pmax just above p", std::string(example_line) + "factor_count=7\n", 3, 260, true, true},
      {"short sum and checksum", "pmin=3,p=259,count=54,sum=0x18c0,checksum=0x19fc\nfactor_count=7\n", 3, 1000, true,
       true},
      {"upper-case digits", "pmin=3,p=259,count=54,sum=0x00000000000018C0,checksum=0x00000000000019FC\nfactor_count=7\n",
       3, 1000, true, true},
      {"line ends with carriage return", "pmin=3,p=259,count=54,sum=0x18c0,checksum=0x19fc\r\nfactor_count=7\r\n", 3,
       1000, true, true},
      {"another pmin", std::string(example_line) + "factor_count=7\n", 5, 1000, true, false},
      {"p equal to pmin", "pmin=3,p=3,count=0,sum=0x0,checksum=0x6\nfactor_count=7\n", 3, 1000, true, false},
      {"p equal to pmax", std::string(example_line) + "factor_count=7\n", 3, 259, true, false},
      {"p above pmax", std::string(example_line) + "factor_count=7\n", 3, 100, true, false},
      {"a digit of count changed",
       "pmin=3,p=259,count=55,sum=0x00000000000018c0,checksum=0x00000000000019fc\nfactor_count=7\n", 3, 1000, true,
       false},
      {"a digit of sum changed",
       "pmin=3,p=259,count=54,sum=0x00000000000018c4,checksum=0x00000000000019fc\nfactor_count=7\n", 3, 1000, true,
       false},
      {"a digit of p changed", "pmin=3,p=257,count=54,sum=0x18c0,checksum=0x19fc\nfactor_count=7\n", 3, 1000, true,
       false},
      {"no search line", example_line, 3, 1000, true, false},
      {"a broken search line", std::string(example_line) + "factors=7\n", 3, 1000, true, false},
      {"a sieve begun from a range of n", std::string(example_line) + "factor_count=7\n", 3, 1000, false, false},
      {"four fields", "pmin=3,p=259,count=54,sum=0x18c0\nfactor_count=7\n", 3, 1000, true, false},
      {"empty", "", 3, 1000, true, false},
  };
  for (const acceptance_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(checkpoint_file_name, c.contents);
    run_settings.pmin = c.pmin;
    run_settings.pmax = c.pmax;
    search_settings.input = c.with_input ? "terms.txt" : nullptr;
    tally_base = {};
    // Neither 0 nor the 7 in the files, so it shows whether the count was loaded or left alone.
    factors_found = 2;
    std::string messages;
    uint64_t position = read_with_messages(&messages);
    if (c.accepted) {
      EXPECT_EQ(position, 259u);
      EXPECT_EQ(messages, "Resuming from checkpoint p=259 in cvcheckpoint.txt\n");
      EXPECT_EQ(tally_base.count, 54u);
      EXPECT_EQ(tally_base.sum, 6336u);
      EXPECT_EQ(factors_found, 7u);
    } else {
      EXPECT_EQ(position, c.pmin);
      EXPECT_EQ(messages, "Ignoring invalid checkpoint in cvcheckpoint.txt\n");
      EXPECT_EQ(tally_base.count, 0u);
      EXPECT_EQ(tally_base.sum, 0u);
      EXPECT_EQ(factors_found, 2u);
    }
    // A rejected file stays for the run's first checkpoint to replace.
    EXPECT_EQ(read_file(checkpoint_file_name), c.contents);
  }
}

TEST_F(checkpoint_file, no_file_starts_at_pmin_quietly) {
  // Differs from the fixture's 3, so the position must come from the current settings.
  run_settings.pmin = 11;
  std::string messages;
  EXPECT_EQ(read_with_messages(&messages), 11u);
  EXPECT_EQ(messages, "");
}

TEST_F(checkpoint_file, what_is_written_is_accepted_again) {
  tally_base = {50, 6000};
  worker_tallies[0] = {4, 336};
  factors_found = 3;
  ASSERT_EQ(checkpoint_write(259), 0);
  // Cleared as in a newly started program, so the totals below can come only from the file. They
  // return whole in tally_base, 50 + 4 and 6000 + 336, no longer split between base and worker.
  tally_base = {};
  worker_tallies[0] = {};
  factors_found = 0;
  std::string messages;
  EXPECT_EQ(read_with_messages(&messages), 259u);
  EXPECT_EQ(tally_base.count, 54u);
  EXPECT_EQ(tally_base.sum, 6336u);
  EXPECT_EQ(factors_found, 3u);
}

TEST_F(checkpoint_file, unwritable_checkpoint_keeps_the_old_one_and_says_so) {
  const std::string old_contents = std::string(example_line) + "factor_count=0\n";
  write_file(checkpoint_file_name, old_contents);
  // Tests run as root, for whom a read-only directory is no obstacle; a
  // directory in the way of the temporary file is.
  ASSERT_EQ(mkdir(checkpoint_temp_file_name, 0755), 0);
  // These totals differ from those in the old file, so an overwrite would show.
  tally_base = {60, 9000};
  stream_capture err(stderr);
  EXPECT_NE(checkpoint_write(301), 0);
  EXPECT_EQ(err.finish(), "Cannot write checkpoint file `cvcheckpoint.txt'\n");
  EXPECT_EQ(read_file(checkpoint_file_name), old_contents);
}

TEST_F(checkpoint_file, output_sieve_file_is_written_before_the_checkpoint_claims_it) {
  search_settings.mode = mode_factorial;
  search_settings.nmin = 3;
  search_settings.nmax = 4;
  // The n of 3 and 4 with both signs make the four terms listed in the output file below.
  terms_allocate(0xFF);
  remaining_terms = 4;
  search_settings.output = "out.txt";
  stream_capture out(stdout);
  ASSERT_EQ(checkpoint_write(259), 0);
  out.finish();
  EXPECT_EQ(read_file("out.txt"), "ABC $a!+$b\n3 -1\n3 +1\n4 -1\n4 +1\n");
  const std::string good_checkpoint = read_file(checkpoint_file_name);

  // The output file cannot be replaced: its old contents and the old
  // checkpoint both stay, and no temporary checkpoint is left behind.
  search_settings.output = "missing/out.txt";
  tally_base = {60, 9000};
  stream_capture err(stderr);
  EXPECT_NE(checkpoint_write(301), 0);
  std::string messages = err.finish();
  EXPECT_NE(messages.find("output file `missing/out.txt'"), std::string::npos) << messages;
  EXPECT_EQ(messages.find("checkpoint"), std::string::npos) << messages;
  // A checkpoint at 301 would claim a sieve file that was never written, so the one at 259 has to
  // stay.
  EXPECT_EQ(read_file(checkpoint_file_name), good_checkpoint);
  EXPECT_FALSE(file_exists(checkpoint_temp_file_name));
}

}  // namespace
