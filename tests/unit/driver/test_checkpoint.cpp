/*
 * Checks how a sieve run saves its state in a checkpoint file and how a later command resumes,
 * refuses or replaces that file. A test arranges a run_state and the files it needs, then goes
 * through start_run, which takes the start-up steps in their fixed order and stops at the first
 * one that does not return a negative status. Tests that save call checkpoint_write between
 * start_run and checkpoint_finish; those that look at the start alone use start_and_finish.
 * Results are read from the captured messages, the run_state, the session and the files left on
 * disk. File names are relative, so the current directory is state shared by the fixture, the code
 * under test and the file helpers.
 */
#include <cinttypes>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>

#include "base/file_names.h"
#include "base/os_files.h"
#include "driver/checkpoint.h"
#include "driver/options.h"
#include "driver/run_state.h"
#include "base/file_hash.h"
#include "search/terms.h"
#include "support/checkpoint_examples.h"
#include "support/directory_entries.h"
#include "support/temp_files.h"
#include "support/stream_capture.h"

namespace {

// Runs each case in a fresh directory as the current one, with settings
// for a sieve of an input file from pmin 3.
class checkpoint_file : public ::testing::Test {
 protected:
  // A member, so it is destroyed after TearDown has run, when the process has already left the
  // directory.
  temp_dir directory;
  char previous[4096] = {};

  void SetUp() override {
    // The old directory has to be recorded before chdir, as TearDown needs it to get back. A path
    // longer than the buffer makes getcwd return null and fails the set-up.
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(directory.path.c_str()), 0);
    fresh_run();
    run->settings.pmin = 3;
    run->settings.pmax = 1000;
    run->settings.threads = 1;
    // No test creates terms.txt: the input counts here by its name, which the checkpoint records
    // and a resume compares.
    run->search.settings.input = "terms.txt";
  }
  void TearDown() override {
    // This also runs after tests that allocated no terms and after those that freed them
    // themselves, so terms_free has to accept both.
    terms_free(&run->search);
    ASSERT_EQ(chdir(previous), 0);
  }

  // A fresh run's state with the built-in defaults.
  void fresh_run() { run.emplace(); }
  // An optional, so that fresh_run can destroy the old state and build a new one in the same
  // place. Values set before a fresh_run are lost, and so are pointers to terms not freed by then.
  std::optional<run_state> run;

  // The start of a run up to its resume line, without the search: the
  // exit status (-1 to go on), the messages and the start position.
  struct start_result {
    int status;
    std::string messages;
    // Stays 0 when the start stops, since no position is announced then.
    uint64_t position = 0;
  };
  // Leaves the session open on success: its lock is held until the caller passes it to
  // checkpoint_finish. One capture spans the three steps, so the messages of a start come out
  // joined in the order they were printed.
  start_result start_run(checkpoint_session* session) {
    stream_capture err(stderr);
    start_result result;
    result.status = checkpoint_start(&*run, session);
    // Each step runs only if the one before returned a negative status. A status of 0 (nothing
    // left to do) or 1 (refused) is kept as it is and skips the rest.
    if (result.status < 0) result.status = checkpoint_take_over(&*run, session);
    if (result.status < 0) result.position = checkpoint_announce(session);
    result.messages = err.finish();
    return result;
  }
  // The session of the last start_and_finish, kept since the search
  // settings may point into it.
  checkpoint_session last_session;
  // Starts and closes a session without writing a checkpoint, so the checkpoint file can be
  // compared with what the test put there. checkpoint_finish is called after a refused start too.
  start_result start_and_finish() {
    // This drops the strings that the run's input may still point into after an earlier resume. A
    // test that starts again after a resume therefore calls fresh_run or sets the input anew
    // first.
    last_session = checkpoint_session{};
    start_result result = start_run(&last_session);
    checkpoint_finish(&last_session);
    return result;
  }
};

TEST_F(checkpoint_file, written_byte_for_byte_from_the_run_totals) {
  // Totals from run->tally_base and the workers in use; a record beyond the
  // thread count is not part of them.
  run->settings.threads = 3;
  // The start comes before the totals are set, because a start may itself set tally_base from a
  // checkpoint.
  checkpoint_session session;
  ASSERT_EQ(start_run(&session).status, -1);
  // The expected count is 10 + 20 + 0 + 24 = 54 and the sum 1000 + 2000 + 0 + 3336 = 6336, which
  // is 0x18c0. Adding the fourth record by mistake would give a count of 153.
  run->tally_base = {10, 1000};
  run->worker_tallies[0] = {20, 2000};
  run->worker_tallies[1] = {0, 0};
  run->worker_tallies[2] = {24, 3336};
  run->worker_tallies[3] = {99, 99};
  // Written after the start, so the 9 bytes of this line belong to the run and show up as the
  // length of the factors file at the checkpoint.
  write_file("cvfactors.txt", "5 | 3!-1\n");
  stream_capture err(stderr);
  EXPECT_EQ(checkpoint_write(&*run, &session, 259), 0);
  EXPECT_EQ(err.finish(), "");
  // Copied before checkpoint_finish is given the session, so that the saved state can still be
  // examined below.
  checkpoint_session done = session;
  checkpoint_finish(&session);
  const std::string text = read_file(checkpoint_file_name);
  // The text `factor_count=0' and its newline are 15 characters. Only these first two lines are
  // compared as bytes; what follows them is checked through checkpoint_parse.
  EXPECT_EQ(text.substr(0, strlen(example_checkpoint_line) + 15), std::string(example_checkpoint_line) + "factor_count=0\n");
  checkpoint_contents read;
  ASSERT_EQ(checkpoint_parse(text, &read), 0);
  EXPECT_EQ(read.run.input, "terms.txt");
  EXPECT_EQ(read.run.output, "");
  EXPECT_EQ(read.run.pmax, 1000u);
  EXPECT_EQ(read.latest.factors_length, 9u);
  // Without an output file the terms stay where the run began; the state
  // before is the start of the run.
  EXPECT_EQ(read.latest.terms_file, "terms.txt");
  // With no earlier checkpoint there is still a previous state: position pmin, which is 3, and a
  // count of 0.
  EXPECT_EQ(read.previous.p, 3u);
  EXPECT_EQ(read.previous.count, 0u);
  EXPECT_EQ(done.saved.p, 259u);
  // Neither helper file may outlast the run: the temporary one is gone after the write, the lock
  // after checkpoint_finish.
  EXPECT_FALSE(file_exists(checkpoint_temp_file_name));
  EXPECT_FALSE(file_exists(checkpoint_lock_file_name));
}

TEST_F(checkpoint_file, checksum_and_sum_wrap_around_modulo_two_to_the_64) {
  // The position written below is 2^62 - 15, so pmax has to be at least this large for it to lie
  // inside the range.
  run->settings.pmax = uint64_t{1} << 62;
  checkpoint_session session;
  ASSERT_EQ(start_run(&session).status, -1);
  // The base sum is 16 short of 2^64, so adding the worker's 0x20 wraps it around to 0x10. The
  // checksum then uses the wrapped sum, not the true one.
  run->tally_base = {3, 0xfffffffffffffff0ull};
  run->worker_tallies[0] = {1, 0x20};
  // The largest 32-bit unsigned value, which has to be printed in full and without a sign.
  run->search.factors_found = 4294967295u;
  ASSERT_EQ(checkpoint_write(&*run, &session, 0x3ffffffffffffff1ull), 0);
  checkpoint_finish(&session);
  // checksum = 3 + (2^62 - 15) + 4 + 0x10, modulo 2^64.
  const std::string lines =
      "pmin=3,p=4611686018427387889,count=4,sum=0x0000000000000010,checksum=0x4000000000000008\n"
      "factor_count=4294967295\n";
  EXPECT_EQ(read_file(checkpoint_file_name).substr(0, lines.size()), lines);
}

// The earlier two-line format keeps its meaning: it resumes a sieve of an
// input file with its pmin and p inside the range.
TEST_F(checkpoint_file, the_two_line_format_is_accepted_as_before) {
  // The checksum is pmin + p + count + sum: 3 + 259 + 54 + 6336 = 6652, or 0x19fc. A changed digit
  // in one field breaks that equation. Two rejected cases have a checksum that does add up, so
  // another rule must catch them: 3 + 3 + 0 + 0 = 6 for p equal to pmin, and 3 + 259 - 54 + 6336 =
  // 6544, or 0x1990, for the signed count.
  struct acceptance_case {
    const char* name;
    std::string contents;
    uint64_t pmin, pmax;
    bool with_input;
    bool accepted;
  } cases[] = {
      {"the example", std::string(example_checkpoint_line) + "factor_count=7\n", 3, 1000, true, true},
      {"pmax just above p", std::string(example_checkpoint_line) + "factor_count=7\n", 3, 260, true, true},
      {"short sum and checksum", "pmin=3,p=259,count=54,sum=0x18c0,checksum=0x19fc\nfactor_count=7\n", 3, 1000, true,
       true},
      {"upper-case digits", "pmin=3,p=259,count=54,sum=0x00000000000018C0,checksum=0x00000000000019FC\nfactor_count=7\n",
       3, 1000, true, true},
      {"line ends with carriage return", "pmin=3,p=259,count=54,sum=0x18c0,checksum=0x19fc\r\nfactor_count=7\r\n", 3,
       1000, true, true},
      {"another pmin", std::string(example_checkpoint_line) + "factor_count=7\n", 5, 1000, true, false},
      {"p equal to pmin", "pmin=3,p=3,count=0,sum=0x0,checksum=0x6\nfactor_count=7\n", 3, 1000, true, false},
      {"p equal to pmax", std::string(example_checkpoint_line) + "factor_count=7\n", 3, 259, true, false},
      {"p above pmax", std::string(example_checkpoint_line) + "factor_count=7\n", 3, 100, true, false},
      {"a digit of count changed",
       "pmin=3,p=259,count=55,sum=0x00000000000018c0,checksum=0x00000000000019fc\nfactor_count=7\n", 3, 1000, true,
       false},
      {"a digit of sum changed",
       "pmin=3,p=259,count=54,sum=0x00000000000018c4,checksum=0x00000000000019fc\nfactor_count=7\n", 3, 1000, true,
       false},
      {"a digit of p changed", "pmin=3,p=257,count=54,sum=0x18c0,checksum=0x19fc\nfactor_count=7\n", 3, 1000, true,
       false},
      {"no search line", example_checkpoint_line, 3, 1000, true, false},
      {"a broken search line", std::string(example_checkpoint_line) + "factors=7\n", 3, 1000, true, false},
      {"a sieve begun from a range of n", std::string(example_checkpoint_line) + "factor_count=7\n", 3, 1000, false, false},
      {"four fields", "pmin=3,p=259,count=54,sum=0x18c0\nfactor_count=7\n", 3, 1000, true, false},
      {"a signed count", "pmin=3,p=259,count=-54,sum=0x18c0,checksum=0x1990\nfactor_count=7\n", 3, 1000, true, false},
      {"empty", "", 3, 1000, true, false},
  };
  for (const acceptance_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(checkpoint_file_name, c.contents);
    run->settings.pmin = c.pmin;
    run->settings.pmax = c.pmax;
    // Exactly one source of terms is set: either an input file with nmax 0, or no input and a
    // range that ends at 100.
    run->search.settings.input = c.with_input ? "terms.txt" : nullptr;
    run->search.settings.nmax = c.with_input ? 0 : 100;
    // The run is reused from case to case, so what the last resume loaded is cleared. The 2 in
    // factors_found matches neither outcome: a resume must turn it into 7, a rejection into 0.
    run->tally_base = {};
    run->search.factors_found = 2;
    start_result result = start_and_finish();
    // The status is -1 in both outcomes: an invalid file does not stop the run, which then begins
    // at pmin.
    EXPECT_EQ(result.status, -1);
    if (c.accepted) {
      EXPECT_EQ(result.position, 259u);
      EXPECT_EQ(result.messages, "Resuming from checkpoint p=259 in cvcheckpoint.txt\n");
      EXPECT_EQ(run->tally_base.count, 54u);
      EXPECT_EQ(run->tally_base.sum, 6336u);
      EXPECT_EQ(run->search.factors_found, 7u);
    } else {
      // The case's own pmin is expected, not the one in the file: the case with another pmin
      // starts at 5 although the file says 3.
      EXPECT_EQ(result.position, c.pmin);
      EXPECT_EQ(result.messages, "Ignoring invalid checkpoint in cvcheckpoint.txt\n");
      EXPECT_EQ(run->tally_base.count, 0u);
      EXPECT_EQ(run->tally_base.sum, 0u);
      EXPECT_EQ(run->search.factors_found, 0u);
    }
    // A rejected file stays for the run's first checkpoint to replace.
    EXPECT_EQ(read_file(checkpoint_file_name), c.contents);
  }
}

// A missing checkpoint is the normal state of a first run, so it gives neither an error nor a
// message. The unusual pmin of 11 shows that the position comes from the settings.
TEST_F(checkpoint_file, no_file_starts_at_pmin_quietly) {
  run->settings.pmin = 11;
  start_result result = start_and_finish();
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.position, 11u);
  EXPECT_EQ(result.messages, "");
}

// The command of a range sieve into fact.txt, as range_run_checkpoint() describes it.
void range_command(run_state* run) {
  search_settings& search = run->search.settings;
  // With a null input the terms come from the range of n. Fields not set here keep what fresh_run
  // gave them, so a case can change a single one and be sure of the rest.
  search.input = nullptr;
  search.mode = mode_factorial;
  search.nmin = 1000;
  search.nmax = 2000;
  search.output = "fact.txt";
  run->settings.pmin = 3;
  run->settings.pmax = 1000;
}

// Which commands resume a checkpoint of the format with the run: those of
// its run, whatever their threads, periods, priority, code path and echo,
// with another pmax when it lies above the position (at or below it the
// sieve is complete, and nothing is done); the one line that refuses the
// others suggests a command that keeps their other options.
TEST_F(checkpoint_file, only_the_command_of_its_run_resumes_it) {
  const std::string resume_line = "Resuming from checkpoint p=259 in cvcheckpoint.txt\n";
  // The refusal describes the run in the file first and then names the differing settings, which
  // each refused case appends.
  const std::string refusal_start =
      "Checkpoint in cvcheckpoint.txt is of another run (factorial 1000 <= n <= 2000, 3 <= p < 1000, output "
      "`fact.txt', at p=259); this command differs in ";
  // Kept apart from the closing text because options retained from the user's own command line go
  // in between.
  const std::string resume = ". Resume it with `corvane -x -n 1000 -N 2000 -p 3 -P 1000 -o fact.txt";
  const std::string restart = "', or start over with --restart\n";
  enum outcome { resumes, refused, complete };
  struct command_case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture anything; a case works only on
    // the run it is given.
    void (*change)(run_state* run);
    outcome result;
    std::string messages;
    uint64_t pmax = 1000;  // of the resumed run
  } cases[] = {
      {"the same command", [](run_state*) {}, resumes, resume_line},
      {"without the mode", [](run_state* run) { run->search.settings.mode = mode_unset; }, resumes, resume_line},
      {"the output read back", [](run_state* run) { run->search.settings.input = "fact.txt"; }, resumes,
       resume_line},
      {"the output read back by another name",
       [](run_state* run) { run->search.settings.input = "./fact.txt"; }, resumes, resume_line},
      {"other threads, periods, priority, code path and echo",
       [](run_state* run) {
         run->settings.threads = 8, run->settings.report = 5, run->settings.checkpoint = 7;
         run->settings.priority = 20, run->search.settings.kernel_choice = kernel_choice_sse2;
         run->search.settings.quiet = true;
       },
       resumes, resume_line},
      {"pmax forgotten", [](run_state* run) { run->settings.pmax = 1000000003; }, resumes,
       "pmax changed from 1000 to 1000000003\n" + resume_line, 1000000003},
      {"pmax lowered, still above the position", [](run_state* run) { run->settings.pmax = 261; }, resumes,
       "pmax changed from 1000 to 261\n" + resume_line, 261},
      {"pmax at the position", [](run_state* run) { run->settings.pmax = 259; }, complete,
       "Sieve already complete: 3 <= p < 259; its survivors are in `fact.txt', its factors in `cvfactors.txt' "
       "(checkpoint at p=259 in cvcheckpoint.txt); nothing done\n"},
      {"another pmin", [](run_state* run) { run->settings.pmin = 5; }, refused,
       refusal_start + "pmin" + resume + restart},
      {"primorial", [](run_state* run) { run->search.settings.mode = mode_primorial; }, refused,
       refusal_start + "mode" + resume + restart},
      {"another range", [](run_state* run) { run->search.settings.nmax = 2001; }, refused,
       refusal_start + "range of n" + resume + restart},
      {"another input", [](run_state* run) { run->search.settings.input = "other.txt"; }, refused,
       refusal_start + "input (the run began from a range of n)" + resume + restart},
      {"no output", [](run_state* run) { run->search.settings.output = nullptr; }, refused,
       refusal_start + "output" + resume + restart},
      {"another factors file", [](run_state* run) { run->search.settings.factors = "f.txt"; }, refused,
       refusal_start + "factors" + resume + restart},
      {"two differences", [](run_state* run) { run->settings.pmin = 5, run->search.settings.nmin = 999; },
       refused, refusal_start + "range of n, pmin" + resume + restart},
      // As the command line gave them: the run's own options from the
      // checkpoint, the rest kept.
      {"the options given",
       [](run_state* run) {
         // Two settings differ from the run, but only the range is named, since a pmax of 2000
         // lies above position 259 and would be allowed. In the suggestion -N and -P go back to
         // 2000 and 1000, the values in the checkpoint. -t, -z, -q, --blocks and --avx2 are kept
         // in the order given, and --restart is left out because it is offered separately as the
         // alternative.
         run->search.settings.nmax = 2001;
         run->settings.pmax = 2000;
         run->command_options = {{'x', nullptr},  {'N', "2001"},       {'t', "8"},     {'P', "2000"},
                                 {'z', "idle"},   {'o', "fact.txt"},   {'q', nullptr}, {option_code_blocks, "3"},
                                 {option_code_avx2, nullptr},          {option_code_restart, nullptr}};
       },
       refused,
       refusal_start + "range of n. Resume it with `corvane -x -n 1000 -N 2000 -p 3 -P 1000 -o fact.txt -t 8 -z idle "
                       "-q --blocks=3 --avx2" + restart},
  };
  checkpoint_contents contents = range_run_checkpoint();
  write_file("fact.txt", "ABC $a!+$b\n1000 +1\n");
  // The checkpoint has to carry the hash of the sieve file that is really in place; with another
  // hash the start would stop over a changed file before it could resume.
  ASSERT_EQ(hash_file("fact.txt", &contents.latest.terms_hash), 0);
  const std::string text = checkpoint_text(contents);
  for (const command_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(checkpoint_file_name, text);
    fresh_run();
    range_command(&*run);
    c.change(&*run);
    // Taken after the case's change, so it holds the command as the user gave it.
    search_settings before = run->search.settings;
    start_result result = start_and_finish();
    EXPECT_EQ(result.messages, c.messages);
    // The three outcomes have distinct statuses: -1 lets the run go on, 0 ends it as already
    // complete, 1 ends it as refused.
    EXPECT_EQ(result.status, c.result == resumes ? -1 : c.result == complete ? 0 : 1);
    if (c.result == resumes) {
      EXPECT_EQ(result.position, 259u);
      EXPECT_EQ(run->search.factors_found, 7u);
      EXPECT_EQ(run->tally_base.count, 54u);
      // The session takes over the pmax of the command, not that of the checkpoint, so later
      // checkpoints record the new limit.
      EXPECT_EQ(last_session.run.pmax, c.pmax);
      // The terms come from the sieve file of the checkpoint.
      ASSERT_NE(run->search.settings.input, nullptr);
      EXPECT_STREQ(run->search.settings.input, "fact.txt");
      // Holds for the case without a mode as well: a resume fills the unset mode in from the
      // checkpoint.
      EXPECT_EQ(run->search.settings.mode, mode_factorial);
    } else {
      // Compares the pointers, not the text: a start that does not resume must leave the input
      // setting itself alone.
      EXPECT_EQ(run->search.settings.input, before.input);
    }
    EXPECT_EQ(read_file(checkpoint_file_name), text);
    // The whole listing is compared, so a lock, a temporary file or a newly created factors file
    // left behind by a start would show.
    EXPECT_EQ(directory_entries("."), (std::set<std::string>{"cvcheckpoint.txt", "fact.txt"}));
  }
}

// With restart set, a checkpoint the command could have resumed and an unreadable one are treated
// alike: the same message, a start at pmin, and the terms from the range rather than from the
// saved sieve file. The old checkpoint is still there afterwards, because only the first
// checkpoint written replaces it.
TEST_F(checkpoint_file, restart_starts_over_from_any_checkpoint) {
  range_command(&*run);
  run->settings.restart = true;
  for (const std::string& text : {checkpoint_text(range_run_checkpoint()), std::string("garbage\n")}) {
    write_file(checkpoint_file_name, text);
    start_result result = start_and_finish();
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.messages, "Starting over: the checkpoint in cvcheckpoint.txt will be replaced\n");
    EXPECT_EQ(result.position, 3u);
    EXPECT_EQ(run->search.settings.input, nullptr);
    EXPECT_EQ(read_file(checkpoint_file_name), text);
  }
}

// A restart cuts off the lines of the run it restarts, which this run
// finds again: back to where that run began, or, when this run reads that
// run's output, to the state the file holds. Lines it could not find again
// stay, and so does another factors file.
TEST_F(checkpoint_file, a_restart_cuts_off_the_lines_of_the_run_it_restarts) {
  const std::string before_run = "5 | 3!-1\n7 | 3!+1\n", to_previous = "11 | 1000!+1\n", to_latest = "13 | 1001!-1\n";
  const std::string after_latest = "17 | 1002!+1\n";
  const std::string whole = before_run + to_previous + to_latest + after_latest;
  const std::string saved_sieve = "ABC $a!+$b\n1000 -1\n";
  checkpoint_contents contents = range_run_checkpoint();
  contents.run.factors_start_length = before_run.size();
  contents.previous.factors_length = before_run.size() + to_previous.size();
  contents.latest.factors_length = contents.previous.factors_length + to_latest.size();
  // Hashed from the string instead of a file, since each case puts its own content into fact.txt
  // and one of them must not match.
  contents.latest.terms_hash = content_hash_step(content_hash_start, saved_sieve.data(), saved_sieve.size());
  const std::string starting_over = "Starting over: the checkpoint in cvcheckpoint.txt will be replaced\n";
  struct restart_case {
    const char* name;
    void (*change)(run_state* run, checkpoint_contents* contents);
    std::string sieve_file;
    std::string factors_after;
    std::string message;
    // This is 57 where the old lines stay in the same file, and 0 for other.txt, which does not
    // exist yet.
    uint64_t new_start;  // the length of this run's factors file at its start
  } cases[] = {
      {"the same run", [](run_state*, checkpoint_contents*) {}, saved_sieve, before_run,
       "Cut factors file `cvfactors.txt' back to its 18 bytes at the start of the restarted run\n", 18},
      {"with another pmax and threads",
       [](run_state* run, checkpoint_contents*) { run->settings.pmax = 5000, run->settings.threads = 4; },
       saved_sieve, before_run,
       "Cut factors file `cvfactors.txt' back to its 18 bytes at the start of the restarted run\n", 18},
      {"from its output", [](run_state* run, checkpoint_contents*) { run->search.settings.input = "fact.txt"; },
       saved_sieve, before_run + to_previous + to_latest,
       "Cut factors file `cvfactors.txt' back to its 44 bytes at the checkpoint of the restarted run\n", 44},
      {"from its output, changed since",
       [](run_state* run, checkpoint_contents*) { run->search.settings.input = "fact.txt"; },
       "ABC $a!+$b\n", whole, "", 57},
      {"into another factors file",
       [](run_state* run, checkpoint_contents*) { run->search.settings.factors = "other.txt"; }, saved_sieve,
       whole, "", 0},
      {"its start not recorded",
       [](run_state*, checkpoint_contents* contents) { contents->run.factors_start_known = false; },
       saved_sieve, whole, "", 57},
  };
  for (const restart_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because a case may alter the checkpoint and the next one must begin from the
    // unaltered contents.
    checkpoint_contents written = contents;
    fresh_run();
    range_command(&*run);
    run->settings.restart = true;
    c.change(&*run, &written);
    write_file(checkpoint_file_name, checkpoint_text(written));
    write_file("fact.txt", c.sieve_file);
    write_file("cvfactors.txt", whole);
    start_result result = start_and_finish();
    EXPECT_EQ(result.status, -1);
    // The cut is reported before the line that announces the restart; a case that cuts nothing has
    // an empty message here.
    EXPECT_EQ(result.messages, c.message + starting_over);
    EXPECT_EQ(result.position, 3u);
    EXPECT_EQ(read_file("cvfactors.txt"), c.factors_after);
    // The new run begins where the file now ends.
    EXPECT_TRUE(last_session.run.factors_start_known);
    EXPECT_EQ(last_session.run.factors_start_length, c.new_start);
  }
}

// A complete sieve's checkpoint stays to say so; any other command is a
// new run, which replaces it without refusing and without cutting.
TEST_F(checkpoint_file, a_complete_sieve_lets_another_command_start_a_new_run) {
  checkpoint_contents contents = range_run_checkpoint();
  // A position at or above the run's pmax of 1000 makes the sieve complete, which the assertion on
  // the written text confirms before the start is tried.
  contents.latest.p = 1001;
  contents.latest.terms_file = "";
  write_file(checkpoint_file_name, checkpoint_text(contents));
  ASSERT_NE(read_file(checkpoint_file_name).find("\ncomplete=1\n"), std::string::npos);
  write_file("cvfactors.txt", "5 | 3!-1\n7 | 3!+1\n11 | 1000!+1\n");
  range_command(&*run);
  run->search.settings.input = "fact.txt";
  // The new command goes on where the complete sieve ended, from p 1000 with that run's output as
  // its input. Its pmin and its input both differ, which would be refused if the sieve were
  // unfinished.
  run->settings.pmin = 1000;
  run->settings.pmax = 2000;
  start_result result = start_and_finish();
  EXPECT_EQ(result.status, -1);
  EXPECT_EQ(result.messages,
            "Checkpoint in cvcheckpoint.txt is of a complete sieve (factorial 1000 <= n <= 2000, 3 <= p < 1000, output "
            "`fact.txt', at p=1001); this command starts a new run\n");
  EXPECT_EQ(result.position, 1000u);
  // The position comes from the command's pmin. The old run's position, 1001, must not be taken
  // over.
  EXPECT_FALSE(last_session.resumed);
  EXPECT_STREQ(run->search.settings.input, "fact.txt");
  EXPECT_EQ(read_file("cvfactors.txt"), "5 | 3!-1\n7 | 3!+1\n11 | 1000!+1\n");
  // The lines are 9 + 9 + 13 = 31 bytes, so the new run's own lines begin after everything already
  // in the file.
  EXPECT_EQ(last_session.run.factors_start_length, 31u);
}

// The latest state's sieve file is renamed into place after the checkpoint:
// a stop in between leaves the sieve file of the state before, which is
// then taken, terms from the range of n included.
TEST_F(checkpoint_file, the_state_whose_sieve_file_is_in_place_is_taken) {
  const std::string latest_file = "ABC $a!+$b\n1000 +1\n", previous_file = "ABC $a!+$b\n1000 -1\n1000 +1\n";
  // The latest state is at p 259 with 7 factors and the previous one at p 101 with 2, so the
  // position and the factor count both tell which state was taken.
  checkpoint_contents contents = range_run_checkpoint();
  contents.previous.terms_file = "fact.txt";
  // The file is written here only to be hashed, once for each state; the loop puts in place what
  // each case needs.
  write_file("fact.txt", latest_file);
  ASSERT_EQ(hash_file("fact.txt", &contents.latest.terms_hash), 0);
  write_file("fact.txt", previous_file);
  ASSERT_EQ(hash_file("fact.txt", &contents.previous.terms_hash), 0);
  struct state_case {
    const char* name;
    std::string in_place;
    const char* previous_terms;
    int status;
    uint64_t position;
  } cases[] = {
      {"the latest", latest_file, "fact.txt", -1, 259},
      {"the previous", previous_file, "fact.txt", -1, 101},
      {"the previous, from the range", "ABC $a!+$b\n", "", -1, 101},
      {"neither", "ABC $a!+$b\n", "fact.txt", 1, 0},
  };
  for (const state_case& c : cases) {
    SCOPED_TRACE(c.name);
    // A previous state with an empty terms file took its terms from the range. It needs no sieve
    // file, so it can be taken although fact.txt matches neither hash. With a file named there,
    // the same content leaves no state to resume and the start is refused.
    contents.previous.terms_file = c.previous_terms;
    write_file(checkpoint_file_name, checkpoint_text(contents));
    write_file("fact.txt", c.in_place);
    fresh_run();
    range_command(&*run);
    start_result result = start_and_finish();
    EXPECT_EQ(result.status, c.status) << result.messages;
    if (c.status == 1) {
      EXPECT_EQ(result.messages,
                "Checkpoint in cvcheckpoint.txt does not match its sieve file `fact.txt' (changed since); start over "
                "with --restart\n");
      // A refused start has no position and loads nothing, so the checks below do not apply to it.
      continue;
    }
    EXPECT_EQ(result.position, c.position);
    EXPECT_EQ(run->search.factors_found, c.position == 259 ? 7u : 2u);
    if (*c.previous_terms || c.position == 259) {
      EXPECT_STREQ(run->search.settings.input, "fact.txt");
    } else {
      // The terms have to be built from the range again, so the input stays null and the limits of
      // n stay those of the command.
      EXPECT_EQ(run->search.settings.input, nullptr);
      EXPECT_EQ(run->search.settings.nmin, 1000u);
      EXPECT_EQ(run->search.settings.nmax, 2000u);
    }
  }
}

// Lines appended after the checkpoint are found again from it: a resume
// cuts them off.
TEST_F(checkpoint_file, a_resume_cuts_the_factors_file_back_to_its_checkpoint) {
  // Two lines of 9 bytes each, hence the 18 bytes in the messages.
  const std::string kept = "5 | 3!-1\n7 | 3!+1\n";
  struct length_case {
    const char* name;
    std::string factors;
    std::string after;
    std::string message;
  } cases[] = {
      {"lines after the checkpoint", kept + "23 | 4!-1\n", kept,
       "Cut factors file `cvfactors.txt' back to its 18 bytes at the checkpoint\n"},
      {"a half line after the checkpoint", kept + "2", kept,
       "Cut factors file `cvfactors.txt' back to its 18 bytes at the checkpoint\n"},
      {"as at the checkpoint", kept, kept, ""},
  };
  for (const length_case& c : cases) {
    SCOPED_TRACE(c.name);
    checkpoint_contents contents = range_run_checkpoint();
    // The cut goes by this byte length and not by lines, so an unfinished line after it is removed
    // in the same way as a whole one.
    contents.latest.factors_length = kept.size();
    contents.latest.terms_file = "";
    write_file(checkpoint_file_name, checkpoint_text(contents));
    write_file("cvfactors.txt", c.factors);
    fresh_run();
    range_command(&*run);
    start_result result = start_and_finish();
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.messages, c.message + "Resuming from checkpoint p=259 in cvcheckpoint.txt\n");
    EXPECT_EQ(read_file("cvfactors.txt"), c.after);
  }
  // The earlier format knows no length: nothing is cut.
  write_file(checkpoint_file_name, std::string(example_checkpoint_line) + "factor_count=7\n");
  write_file("cvfactors.txt", kept + "23 | 4!-1\n");
  fresh_run();
  // Set field by field instead of with range_command, because the two-line format resumes only a
  // sieve of an input file.
  run->settings.pmin = 3;
  run->settings.pmax = 1000;
  run->search.settings.input = "terms.txt";
  EXPECT_EQ(start_and_finish().status, -1);
  EXPECT_EQ(read_file("cvfactors.txt"), kept + "23 | 4!-1\n");
}

// Without an output file a resume takes its terms from the range again:
// the terms its own lines name (those between the factors file's length at
// its start and at the checkpoint) are cleared before it sieves, so that
// none gets a second line; a malformed one stops it.
TEST_F(checkpoint_file, a_resume_without_output_clears_the_terms_its_own_lines_name) {
  // Both lines name terms inside the range, 1000-1 and 2000+1. Had the resume read outside its own
  // part of the file, they would turn up among the cleared terms.
  const std::string before_run = "7 | 1000!-1\n", after_checkpoint = "17 | 2000!+1\n";
  struct own_lines_case {
    const char* name;
    std::string own;
    int status;
    std::string messages;
    std::string cleared;
  } cases[] = {
      {"well formed", "11 | 1001!+1\n13 | 1999!-1\n", -1,
       "Removed 2 terms factored before the checkpoint, as factors file `cvfactors.txt' names them\n"
       "Resuming from checkpoint p=259 in cvcheckpoint.txt\n",
       "1001+1 1999-1"},
      {"malformed", "11 | 1001!+1\n13 | 1999!x1\n", 1,
       "Invalid line 3 in factors file `cvfactors.txt': `13 | 1999!x1'\n", ""},
  };
  for (const own_lines_case& c : cases) {
    SCOPED_TRACE(c.name);
    checkpoint_contents contents = range_run_checkpoint();
    contents.run.output = "";
    contents.latest.terms_file = "";
    contents.run.factors_start_length = before_run.size();
    contents.previous.factors_length = before_run.size();
    // The first line is 12 bytes and the run's own two are 26, so the run's part goes from byte 12
    // to byte 38, and the last line lies beyond the checkpoint.
    contents.latest.factors_length = before_run.size() + c.own.size();
    write_file(checkpoint_file_name, checkpoint_text(contents));
    write_file("cvfactors.txt", before_run + c.own + after_checkpoint);
    fresh_run();
    range_command(&*run);
    run->search.settings.output = nullptr;
    // The fill byte sets each bit, so all terms start out live: 1001 values of n with two signs
    // each are the 2002 terms counted below. Two cleared terms must leave 2000.
    terms_allocate(&run->search, 0xFF);
    run->search.remaining_terms = 2002;
    start_result result = start_and_finish();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.messages, "Cut factors file `cvfactors.txt' back to its " +
                                   std::to_string(before_run.size() + c.own.size()) + " bytes at the checkpoint\n" +
                                   c.messages);
    std::string cleared;
    for (uint32_t n = 1000; n <= 2000; n++) {
      for (int sign : {-1, +1}) {
        // A set bit is a live term, and its index is the distance of n from nmin. Only cleared
        // terms are collected, in order of n with the minus sign first.
        if (bit_is_set(sign < 0 ? run->search.bitmaps.minus_bits : run->search.bitmaps.plus_bits, n - 1000))
          continue;
        if (!cleared.empty()) cleared += ' ';
        cleared += std::to_string(n);
        cleared += sign < 0 ? "-1" : "+1";
      }
    }
    // After a refused start only the status, the messages and the lock are checked, not what the
    // bitmaps hold.
    if (c.status < 0) {
      EXPECT_EQ(cleared, c.cleared);
      EXPECT_EQ(run->search.remaining_terms, 2000u);
    }
    // The malformed line stops a start that got past the locking step, so the lock has to be given
    // back on that path too.
    EXPECT_FALSE(file_exists(checkpoint_lock_file_name));
    // The next round's fresh_run replaces the run_state, so the bitmaps are freed while it still
    // points to them.
    terms_free(&run->search);
  }
}

TEST_F(checkpoint_file, a_second_run_in_the_directory_is_refused_while_the_first_holds_the_lock) {
  checkpoint_session first;
  ASSERT_EQ(start_run(&first).status, -1);
  EXPECT_TRUE(file_exists(checkpoint_lock_file_name));
  // This also calls checkpoint_finish on the refused session, which must not remove a lock that
  // session never obtained.
  start_result second = start_and_finish();
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.messages,
            "Another run is using cvcheckpoint.txt in this directory (it holds `cvcheckpoint.txt.lock'); not started\n");
  // The first run's lock is untouched by the refused one, and goes with it.
  EXPECT_TRUE(os_lock_held_elsewhere(checkpoint_lock_file_name));
  checkpoint_finish(&first);
  EXPECT_FALSE(file_exists(checkpoint_lock_file_name));
  // Once the first session is finished, the same command starts again, so the refusal leaves
  // nothing behind that blocks later runs.
  EXPECT_EQ(start_and_finish().status, -1);
}

TEST_F(checkpoint_file, what_is_written_is_resumed_by_the_same_command) {
  range_command(&*run);
  // The first run is given the default factors file by name, while the resuming one keeps what
  // fresh_run sets. The two have to count as the same file.
  run->search.settings.factors = default_factors_file_name;
  run->search.settings.mode = mode_factorial;
  run->search.settings.nmin = 1000;
  run->search.settings.nmax = 1001;
  terms_allocate(&run->search, 0xFF);
  // Two values of n with two signs each. The count has to agree with the live bits when the output
  // is written.
  run->search.remaining_terms = 4;
  checkpoint_session session;
  ASSERT_EQ(start_run(&session).status, -1);
  // The base and the one worker add up to the totals expected after the resume: 50 + 4 = 54 and
  // 6000 + 336 = 6336.
  run->tally_base = {50, 6000};
  run->worker_tallies[0] = {4, 336};
  run->search.factors_found = 3;
  // At the checkpoint the factors file is 9 bytes long. The line added before the second start
  // lies after that length and is cut off by the resume.
  write_file("cvfactors.txt", "1 | 2!-1\n");
  stream_capture err(stderr);
  ASSERT_EQ(checkpoint_write(&*run, &session, 259), 0);
  EXPECT_EQ(err.finish(), "Wrote 4 terms to output file `fact.txt'\n");
  checkpoint_finish(&session);
  terms_free(&run->search);
  write_file("cvfactors.txt", "1 | 2!-1\n3 | 2!+1\n");
  fresh_run();
  range_command(&*run);
  // range_command sets nmax to 2000, which would be refused as another range.
  run->search.settings.nmax = 1001;
  start_result result = start_and_finish();
  EXPECT_EQ(result.status, -1) << result.messages;
  EXPECT_EQ(result.position, 259u);
  EXPECT_EQ(run->tally_base.count, 54u);
  EXPECT_EQ(run->tally_base.sum, 6336u);
  EXPECT_EQ(run->search.factors_found, 3u);
  // The first run began from the range, but its checkpoint also wrote the live terms to the output
  // file, so the second one reads them from there.
  EXPECT_STREQ(run->search.settings.input, "fact.txt");
  EXPECT_EQ(read_file("cvfactors.txt"), "1 | 2!-1\n");
}

TEST_F(checkpoint_file, unwritable_checkpoint_keeps_the_old_one_and_says_why) {
  const std::string old_contents = std::string(example_checkpoint_line) + "factor_count=0\n";
  write_file(checkpoint_file_name, old_contents);
  checkpoint_session session;
  // This start resumes the old checkpoint, so the session begins with a saved position of 259. The
  // obstacle is put in place only after the start has succeeded, as the write is what is tested.
  ASSERT_EQ(start_run(&session).status, -1);
  // Tests run as root, for whom a read-only directory is no obstacle; a
  // directory in the way of the temporary file is.
  ASSERT_EQ(make_directory(checkpoint_temp_file_name), 0);
  run->tally_base = {60, 9000};
  stream_capture err(stderr);
  EXPECT_NE(checkpoint_write(&*run, &session, 301), 0);
  EXPECT_EQ(err.finish(), "Cannot write checkpoint file `cvcheckpoint.txt': File exists\n");
  EXPECT_EQ(read_file(checkpoint_file_name), old_contents);
  // The saved state moves on only when a checkpoint reaches the disk, so it still describes the
  // file that a resume would find.
  EXPECT_EQ(session.saved.p, 259u);
  checkpoint_finish(&session);
}

TEST_F(checkpoint_file, after_a_lost_factor_line_no_checkpoint_is_written) {
  checkpoint_session session;
  ASSERT_EQ(start_run(&session).status, -1);
  // A checkpoint at p 301 would let a resume skip the p whose factor line was lost. The write
  // therefore fails without creating a file, and without a message of its own.
  run->search.factors_file_failed = true;
  stream_capture err(stderr);
  EXPECT_NE(checkpoint_write(&*run, &session, 301), 0);
  EXPECT_EQ(err.finish(), "");
  EXPECT_FALSE(file_exists(checkpoint_file_name));
  checkpoint_finish(&session);
}

// The four terms of 3 <= n <= 4, all live, saved to out.txt.
void four_terms_to_out_txt(run_state* run) {
  run->search.settings.mode = mode_factorial;
  run->search.settings.nmin = 3;
  run->search.settings.nmax = 4;
  // terms_allocate is given only the search and a fill byte, so the range has to be set before the
  // call.
  terms_allocate(&run->search, 0xFF);
  run->search.remaining_terms = 4;
  run->search.settings.output = "out.txt";
}

// The checkpoint names the new output sieve file before it is written and
// keeps the state before it: when the write fails, that state still
// describes the file on disk, and the new state is saved as that file's
// terms less those its factor lines name, the output still to be written.
TEST_F(checkpoint_file, a_failed_output_write_saves_the_state_as_the_last_file_and_its_factor_lines) {
  four_terms_to_out_txt(&*run);
  checkpoint_session session;
  ASSERT_EQ(start_run(&session).status, -1);
  stream_capture out(stdout);
  ASSERT_EQ(checkpoint_write(&*run, &session, 259), 0);
  out.finish();
  const std::string written = "ABC $a!+$b\n3 -1\n3 +1\n4 -1\n4 +1\n";
  EXPECT_EQ(read_file("out.txt"), written);
  checkpoint_contents contents;
  ASSERT_EQ(checkpoint_parse(read_file(checkpoint_file_name), &contents), 0);
  EXPECT_EQ(contents.latest.terms_file, "out.txt");
  // The hash in the checkpoint covers the exact bytes of the sieve file, so a resume can tell
  // whether that file is the one meant.
  EXPECT_EQ(contents.latest.terms_hash, content_hash_step(content_hash_start, written.data(), written.size()));

  const uint64_t lines_before = contents.latest.factors_length;
  // Changed in the open session because a start with this output would be refused at once; here
  // the path has to fail only when the output is written.
  session.run.output = "missing/out.txt";
  run->tally_base = {60, 9000};
  // The added line is 9 bytes. It stands for a factor found after out.txt was written, whose term
  // that file still lists.
  write_file(session.run.factors, read_file(session.run.factors) + "7 | 3!+1\n");
  stream_capture err(stderr);
  // The call reports failure because the output is missing, yet the checkpoint itself is saved, as
  // the checks below show.
  EXPECT_NE(checkpoint_write(&*run, &session, 301), 0);
  EXPECT_EQ(err.finish(),
            "Cannot open output file `missing/out.txt': No such file or directory\n"
            "Output file `missing/out.txt' not written: the checkpoint at p=301 in cvcheckpoint.txt keeps its terms "
            "(`out.txt' less the terms that the lines of factors file `" + session.run.factors + "' after byte " +
                std::to_string(lines_before) + " name); the same command again writes it once it can be written\n");
  ASSERT_EQ(checkpoint_parse(read_file(checkpoint_file_name), &contents), 0);
  uint64_t hash = 0;
  ASSERT_EQ(hash_file("out.txt", &hash), 0);
  EXPECT_EQ(contents.latest.p, 301u);
  EXPECT_TRUE(contents.latest.output_pending);
  EXPECT_EQ(contents.latest.terms_file, "out.txt");
  EXPECT_EQ(contents.latest.terms_hash, hash);
  // The pending state is described by two things: out.txt as it is, and the lines from this byte
  // up to factors_length, whose terms are to be taken out of it.
  EXPECT_EQ(contents.latest.pending_lines_from, lines_before);
  EXPECT_EQ(contents.latest.factors_length, lines_before + 9);
  // The previous state names the same file with the same hash, because the failed write left
  // out.txt as it was.
  EXPECT_EQ(contents.previous.p, 259u);
  EXPECT_FALSE(contents.previous.output_pending);
  EXPECT_EQ(contents.previous.terms_file, "out.txt");
  EXPECT_EQ(contents.previous.terms_hash, hash);
  // In contrast to a checkpoint that could not be written, the saved position moves on here, since
  // the new state is on disk.
  EXPECT_EQ(session.saved.p, 301u);
  EXPECT_TRUE(session.saved.output_pending);

  // Failed again, the state still counts from the last file written.
  write_file(session.run.factors, read_file(session.run.factors) + "7 | 5!-1\n");
  stream_capture again(stderr);
  EXPECT_NE(checkpoint_write(&*run, &session, 401), 0);
  // Ends the capture; only the saved state matters here, so the messages are not compared.
  again.finish();
  ASSERT_EQ(checkpoint_parse(read_file(checkpoint_file_name), &contents), 0);
  EXPECT_EQ(contents.latest.p, 401u);
  EXPECT_EQ(contents.latest.terms_file, "out.txt");
  EXPECT_EQ(contents.latest.pending_lines_from, lines_before);
  EXPECT_EQ(contents.latest.factors_length, lines_before + 18);
  // The previous state is now the pending one at p 301, so two states in a row can depend on the
  // same old output file.
  EXPECT_EQ(contents.previous.p, 301u);
  EXPECT_TRUE(contents.previous.output_pending);
  EXPECT_FALSE(file_exists(checkpoint_temp_file_name));
  checkpoint_finish(&session);
}

// Live terms that disagree with their count are a fault: the run ends with
// status 1 at once, and the old output file stays.
TEST_F(checkpoint_file, a_term_count_fault_ends_the_run_and_keeps_the_old_output) {
  four_terms_to_out_txt(&*run);
  // Makes the count 5 while 4 bits are live, which is the disagreement the write has to notice.
  run->search.remaining_terms++;
  write_file("out.txt", "ABC $a!+$b\n3 +1\n");
  checkpoint_session session;
  ASSERT_EQ(start_run(&session).status, -1);
  // The statement runs in a child process, so its exit does not end the test program, and the text
  // is matched against what the child prints to stderr. Files are shared with the child, so the
  // check of out.txt below shows what the failed write did. The session of this process is still
  // open and is finished at the end.
  EXPECT_EXIT(checkpoint_write(&*run, &session, 259), testing::ExitedWithCode(1),
              "internal error or hardware fault detected");
  EXPECT_EQ(read_file("out.txt"), "ABC $a!+$b\n3 +1\n");
  checkpoint_finish(&session);
}

// Start-up refuses what a run could not save, before anything is written.
TEST_F(checkpoint_file, start_up_checks_refuse_with_the_reason) {
  struct check_case {
    const char* name;
    void (*arrange)(run_state* run);
    std::string message;
  } cases[] = {
      {"a directory as the checkpoint", [](run_state*) { make_directory(checkpoint_file_name); },
       "Cannot read checkpoint file `cvcheckpoint.txt': Is a directory\n"},
      {"an output in a missing directory", [](run_state* run) { run->search.settings.output = "missing/out.txt"; },
       "Cannot write output file `missing/out.txt': No such file or directory\n"},
      {"a directory as the output", [](run_state* run) { make_directory("out"), run->search.settings.output = "out"; },
       "Cannot write output file `out': Is a directory\n"},
      {"a directory as the factors file", [](run_state* run) { make_directory("factors"), run->search.settings.factors = "factors"; },
       "Cannot write factors file `factors': Is a directory\n"},
      {"a factors file in a missing directory", [](run_state* run) { run->search.settings.factors = "missing/f.txt"; },
       "Cannot write factors file `missing/f.txt': No such file or directory\n"},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory of its own, because the arrangements create directories that
    // would get in the way of the next case.
    temp_dir fresh;
    ASSERT_EQ(chdir(fresh.path.c_str()), 0);
    fresh_run();
    run->settings.pmin = 3;
    run->settings.pmax = 1000;
    run->search.settings.input = "terms.txt";
    c.arrange(&*run);
    // Listed after the arrangement, so the comparison shows only what the start itself left
    // behind, such as a lock or a file made to test whether writing works.
    std::set<std::string> before = directory_entries(".");
    start_result result = start_and_finish();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.messages, c.message);
    EXPECT_EQ(directory_entries("."), before);
    // The process has to leave the case's directory before `fresh' is destroyed at the end of the
    // round.
    ASSERT_EQ(chdir(directory.path.c_str()), 0);
  }
}

}  // namespace
