// A sieve stopped by signals and started again with the same settings ends
// exactly where one uninterrupted run ends.
#include <algorithm>
#include <cctype>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/directory_entries.h"
#include "support/program_session.h"
#include "support/run_program.h"

namespace {

const std::string job_pmin = "100000";

// What a finished sieve leaves behind.
struct job_outcome {
  std::string sieve_file;
  std::set<std::string> factored_terms;  // "n!+1" and the like, from the factors file
  std::string summary;                   // "Found factors for ..."
  std::string count_line;                // "count=...,sum=0x..."
};

// The primes of the factor lines "p | term" of a standard output stream.
std::vector<uint64_t> factor_primes(const std::string& out) {
  std::vector<uint64_t> primes;
  for (const std::string& line : split_lines(out)) {
    size_t bar = line.find(" | ");
    if (bar != std::string::npos && bar > 0 && isdigit(static_cast<unsigned char>(line[0])))
      primes.push_back(std::stoull(line.substr(0, bar)));
  }
  return primes;
}

job_outcome outcome_of(const temp_dir& directory, const std::string& err) {
  job_outcome outcome;
  outcome.sieve_file = read_file(directory.file("sieve.txt"));
  for (const std::string& line : split_lines(read_file(directory.file("cvfactors.txt")))) {
    size_t bar = line.find(" | ");
    if (bar != std::string::npos) outcome.factored_terms.insert(line.substr(bar + 3));
  }
  outcome.summary = line_starting(err, "Found factors for ");
  outcome.count_line = line_starting(err, "count=");
  return outcome;
}

// The job: the terms of n! +- 1 for n up to 1000 that survive p < 100000,
// sieved on to pmax (1500000 unless a test says otherwise).
std::string& input_terms() {
  static std::string terms;
  if (terms.empty()) {
    temp_dir directory;
    program_result made = run_corvane({"-x", "-n", "3", "-N", "1000", "-p", "3", "-P", job_pmin, "-o", "sieve.txt"},
                                      in_directory(directory));
    EXPECT_EQ(made.exit_status, 0) << made.err;
    terms = read_file(directory.file("sieve.txt"));
  }
  return terms;
}

const std::string default_job_pmax = "1500000";

std::vector<std::string> job_arguments(unsigned threads, const std::vector<std::string>& extra = {},
                                       const std::string& pmax = default_job_pmax) {
  std::vector<std::string> arguments = {"-i", "sieve.txt", "-o", "sieve.txt", "-p", job_pmin, "-P", pmax,
                                        "-c", "1", "-r", "3600", "-t", std::to_string(threads)};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

using interruption = std::function<void(program_session*)>;

class resumed_sieve : public ::testing::Test {
 protected:
  job_outcome reference;
  // The factor primes of the reference run, ascending: landmarks of the
  // sieve's progress that every run reports in the same way.
  std::vector<uint64_t> reference_factor_primes;
  std::vector<std::string> extra_arguments;
  // Output-file writes that each interrupted run must show: its final
  // checkpoint, and any periodic one.
  size_t writes_per_interrupted_run = 1;
  // The end of the range of p. The factors thin out as p grows while the
  // time per prime stays, so a larger pmax leaves a run stopped at a factor
  // landmark most of its range still to go: the stop cannot come after the
  // end, however late a loaded machine delivers it.
  std::string job_pmax = default_job_pmax;

  std::vector<std::string> job(unsigned threads) const { return job_arguments(threads, extra_arguments, job_pmax); }
  std::string complete_line() const { return "Sieve complete: 100000 <= p < " + job_pmax + "\n"; }

  // One uninterrupted run with the given threads: the outcome to match.
  void run_reference(unsigned threads) {
    temp_dir directory;
    write_file(directory.file("sieve.txt"), input_terms());
    program_result result = run_corvane(job(threads), in_directory(directory));
    ASSERT_EQ(result.exit_status, 0) << result.err;
    ASSERT_NE(result.err.find(complete_line()), std::string::npos) << result.err;
    reference = outcome_of(directory, result.err);
    ASSERT_FALSE(reference.factored_terms.empty());
    ASSERT_FALSE(reference.count_line.empty());
    reference_factor_primes = factor_primes(result.out);
    std::sort(reference_factor_primes.begin(), reference_factor_primes.end());
    ASSERT_GT(reference_factor_primes.size(), 20u);
  }

  // Runs the job in directory and stops it with interrupt; checks that it
  // stopped short (with the exit status expected) and left a checkpoint at
  // the position it reports.
  program_result interrupted_run(const temp_dir& directory, unsigned threads, const interruption& interrupt,
                                 int expected_status = 0) {
    program_session session;
    session_options options;
    options.directory = directory.path;
    EXPECT_TRUE(session_start(&session, job(threads), options));
    EXPECT_TRUE(session_wait_for_error(&session, "Thread 0 starting\n", 60)) << session.result.err;
    interrupt(&session);
    program_result result = session_finish(&session);
    EXPECT_EQ(result.exit_status, expected_status) << result.err;
    EXPECT_NE(result.err.find("Thread 0 interrupted\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Sieve incomplete: 100000 <= p < "), std::string::npos) << result.err;
    return result;
  }

  static std::string incomplete_position(const std::string& err) {
    std::string line = line_starting(err, "Sieve incomplete: 100000 <= p < ");
    return line.substr(line.rfind(' ') + 1);
  }

  // The interrupted runs one after another in one directory, then a run to
  // the end; each run resumes where the one before stopped.
  void check_resumes(unsigned threads, const std::vector<interruption>& interruptions) {
    run_reference(threads);
    temp_dir directory;
    write_file(directory.file("sieve.txt"), input_terms());
    std::string resume_line;
    for (size_t i = 0; i < interruptions.size(); i++) {
      SCOPED_TRACE("interruption " + std::to_string(i + 1));
      program_result result = interrupted_run(directory, threads, interruptions[i]);
      if (!resume_line.empty()) {
        EXPECT_NE(result.err.find(resume_line), std::string::npos) << result.err;
      }
      size_t writes = 0;
      for (size_t at = result.err.find("Wrote "); at != std::string::npos; at = result.err.find("Wrote ", at + 1))
        writes++;
      EXPECT_GE(writes, writes_per_interrupted_run) << result.err;
      std::string position = incomplete_position(result.err);
      const std::string claimed = "pmin=100000,p=" + position + ",count=";
      EXPECT_EQ(read_file(directory.file("cvcheckpoint.txt")).compare(0, claimed.size(), claimed), 0);
      resume_line = "Resuming from checkpoint p=" + position + " in cvcheckpoint.txt\n";
    }
    program_result last = run_corvane(job(threads), in_directory(directory));
    ASSERT_EQ(last.exit_status, 0) << last.err;
    EXPECT_NE(last.err.find(resume_line), std::string::npos) << last.err;
    EXPECT_NE(last.err.find(complete_line()), std::string::npos) << last.err;
    // The checkpoint stays, to say that the sieve is complete.
    EXPECT_NE(read_file(directory.file("cvcheckpoint.txt")).find("\ncomplete=1\n"), std::string::npos);
    expect_reference_outcome(directory, last);
  }

  void expect_reference_outcome(const temp_dir& directory, const program_result& last) {
    job_outcome outcome = outcome_of(directory, last.err);
    EXPECT_EQ(outcome.sieve_file, reference.sieve_file);
    EXPECT_EQ(outcome.factored_terms, reference.factored_terms);
    EXPECT_EQ(outcome.summary, reference.summary);
    EXPECT_EQ(outcome.count_line, reference.count_line);
  }

  // The lines of a checkpoint that say where it stands.
  static std::string position_lines(const std::string& checkpoint) {
    size_t second_end = checkpoint.find('\n', checkpoint.find('\n') + 1);
    return checkpoint.substr(0, second_end == std::string::npos ? checkpoint.size() : second_end + 1);
  }

  // A first run stopped halfway; then a second that resumes from it and,
  // once started, meets a directory in the place of the temporary file
  // `blocked_temporary`: stopped after a periodic checkpoint, both of its
  // checkpoints fail with message, or run to the end, its final one does;
  // either way it exits with status 1 and the sieve file stands where the
  // first run left it, and so does the checkpoint, or, when the output was
  // blocked, the state it keeps from before. A third run resumes there and
  // ends as the reference. When only the output failed, the checkpoint
  // moves on all the same, its terms those of the file before and its
  // factor lines: the third run goes on from where the second stopped, or,
  // when that one had completed the sieve, only writes the output.
  void check_failed_checkpoints(const std::string& blocked_temporary, const std::string& message,
                                bool second_run_stopped = true) {
    const bool output_blocked = blocked_temporary == "sieve.txt.tmp";
    // The stopped run must still be sieving 0.02 s after its periodic
    // checkpoint: the four-lane path keeps this small job that long, where
    // the default wide one would finish first.
    extra_arguments.push_back("--sse2");
    run_reference(2);
    temp_dir directory;
    write_file(directory.file("sieve.txt"), input_terms());
    program_result first = interrupted_run(directory, 2, at_once());
    const std::string good_checkpoint = read_file(directory.file("cvcheckpoint.txt"));
    const std::string good_sieve_file = read_file(directory.file("sieve.txt"));
    const std::string resume_line =
        "Resuming from checkpoint p=" + incomplete_position(first.err) + " in cvcheckpoint.txt\n";

    const std::string blocked_path = directory.file(blocked_temporary);
    auto block = [&blocked_path] { ASSERT_EQ(mkdir(blocked_path.c_str(), 0755), 0); };
    program_result blocked;
    if (second_run_stopped) {
      interruption then_stop = checkpoint_past(0.3, 0.02);
      blocked = interrupted_run(
          directory, 2, [&](program_session* session) { block(), then_stop(session); }, 1);
    } else {
      program_session session;
      session_options options;
      options.directory = directory.path;
      EXPECT_TRUE(session_start(&session, job_arguments(2, extra_arguments), options));
      EXPECT_TRUE(session_wait_for_error(&session, "Thread 0 starting\n", 60)) << session.result.err;
      block();
      blocked = session_finish(&session);
      EXPECT_EQ(blocked.exit_status, 1);
      EXPECT_NE(blocked.err.find(complete_line()), std::string::npos) << blocked.err;
    }
    EXPECT_NE(blocked.err.find(resume_line), std::string::npos) << blocked.err;
    // A stopped run: the periodic checkpoint failed and the run went on to
    // its final one, which failed too.
    size_t first_failure = blocked.err.find(message);
    ASSERT_NE(first_failure, std::string::npos) << blocked.err;
    if (second_run_stopped) {
      EXPECT_NE(blocked.err.find(message, first_failure + 1), std::string::npos) << blocked.err;
    }
    // The run's own starting checkpoint replaced the file, at the same place.
    if (blocked_temporary == "cvcheckpoint.txt.tmp") {
      EXPECT_EQ(position_lines(read_file(directory.file("cvcheckpoint.txt"))), position_lines(good_checkpoint));
    }
    EXPECT_EQ(read_file(directory.file("sieve.txt")), good_sieve_file);

    // The last state saved with its output pending is where the next run
    // goes on: the stopped run's end, or the complete sieve's.
    std::string last_resume_line = resume_line;
    if (output_blocked) {
      const std::string kept = "Output file `sieve.txt' not written: the checkpoint at p=";
      const size_t at = blocked.err.rfind(kept);
      ASSERT_NE(at, std::string::npos) << blocked.err;
      const size_t from = at + kept.size();
      const std::string position = blocked.err.substr(from, blocked.err.find(' ', from) - from);
      if (second_run_stopped) {
        EXPECT_EQ(position, incomplete_position(blocked.err));
      }
      last_resume_line = "Resuming from checkpoint p=" + position + " in cvcheckpoint.txt\n";
    }

    ASSERT_EQ(rmdir(blocked_path.c_str()), 0);
    program_result last = run_corvane(job_arguments(2), in_directory(directory));
    ASSERT_EQ(last.exit_status, 0) << last.err;
    EXPECT_NE(last.err.find(last_resume_line), std::string::npos) << last.err;
    // Nothing left to sieve: the output alone is written.
    if (output_blocked && !second_run_stopped) {
      EXPECT_EQ(last.err.find("Sieve started"), std::string::npos) << last.err;
    }
    EXPECT_NE(last.err.find(complete_line()), std::string::npos) << last.err;
    expect_reference_outcome(directory, last);
  }

  // Interruptions, from the moment the first worker has started. A share
  // names the reference's factor prime that far along its list; the program
  // is stopped once it has reported a factor at least that large, so that
  // it stops at a similar place however fast it runs.
  uint64_t landmark(double share) const {
    return reference_factor_primes[static_cast<size_t>(share * (reference_factor_primes.size() - 1))];
  }
  static void wait_for_factor_from(program_session* session, uint64_t at_least) {
    bool seen = session_wait_until(
        session,
        [at_least](const program_result& result) {
          std::vector<uint64_t> primes = factor_primes(result.out);
          return std::any_of(primes.begin(), primes.end(), [at_least](uint64_t p) { return p >= at_least; });
        },
        60);
    EXPECT_TRUE(seen) << "no factor from " << at_least << " on\n" << session->result.out;
  }
  interruption past(double share) const {
    return [this, share](program_session* session) {
      wait_for_factor_from(session, landmark(share));
      session_signal(session, SIGINT);
    };
  }
  static interruption at_once() {
    return [](program_session* session) { session_signal(session, SIGINT); };
  }
  // The main thread's count of voluntary context switches, or -1.
  static long main_thread_sleeps(pid_t pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    std::string line = line_starting(status, "voluntary_ctxt_switches:");
    if (line.empty()) return -1;
    return std::stol(line.substr(line.find(':') + 1));
  }
  // Holds the program stopped past its checkpoint period, so that its main
  // loop takes a periodic checkpoint as soon as it goes on, and stops it
  // `then` seconds after the main thread has gone to sleep again. A fixed
  // delay alone raced on a loaded machine: the stop could come before the
  // main thread had run at all, and then no periodic checkpoint was begun.
  // Once resumed, the main thread sleeps first in the checkpoint barrier (or
  // in the checkpoint's own writes), so by then the checkpoint is pending.
  interruption checkpoint_past(double share, double then) const {
    return [this, share, then](program_session* session) {
      wait_for_factor_from(session, landmark(share));
      session_signal(session, SIGSTOP);
      session_pause(session, 1.2);
      long stopped_sleeps = main_thread_sleeps(session->pid);
      EXPECT_GE(stopped_sleeps, 0);
      session_signal(session, SIGCONT);
      for (int waited = 0; waited < 30000 && main_thread_sleeps(session->pid) == stopped_sleeps; waited++)
        session_pause(session, 0.001);
      EXPECT_GT(main_thread_sleeps(session->pid), stopped_sleeps) << "the main thread never went on";
      session_pause(session, then);
      session_signal(session, SIGINT);
    };
  }
};

// Stops at factor landmarks on the default path: up to 1500000 that path
// ends the job within 0.04 s, and a stop for its last landmarks arrived
// after the end on a loaded machine. The sanitized programs are slower
// (ThreadSanitizer's over fifty times, on one thread to 4e8 past two
// minutes), so a shorter range leaves them as much time after a landmark.
#if defined(__SANITIZE_THREAD__)
const std::string landmark_job_pmax = "20000000";
#elif defined(__SANITIZE_ADDRESS__)
const std::string landmark_job_pmax = "100000000";
#else
const std::string landmark_job_pmax = "400000000";
#endif

TEST_F(resumed_sieve, one_interruption_in_the_middle_with_one_thread) {
  job_pmax = landmark_job_pmax;
  check_resumes(1, {past(0.5)});
}

TEST_F(resumed_sieve, two_interruptions_with_four_threads) {
  job_pmax = landmark_job_pmax;
  check_resumes(4, {past(0.3), past(0.6)});
}

TEST_F(resumed_sieve, three_interruptions_with_three_threads) {
  job_pmax = landmark_job_pmax;
  check_resumes(3, {past(0.2), past(0.4), past(0.6)});
}

// The signal comes the moment the first worker announces itself, before
// any chunk has been tested.
TEST_F(resumed_sieve, interrupted_as_the_workers_start) {
  job_pmax = landmark_job_pmax;
  check_resumes(4, {at_once(), past(0.4), at_once()});
}

// With chunks that take a while to test (large ones, on the four-lane path),
// 5 ms after the program goes on its main loop waits at the barrier for the
// workers to finish theirs when the signal arrives: the pending checkpoint
// completes, then the workers stop.
TEST_F(resumed_sieve, interrupted_while_a_checkpoint_is_pending) {
  writes_per_interrupted_run = 2;
  extra_arguments = {"-C", "4096", "-B", "65536", "--sse2"};
  check_resumes(2, {checkpoint_past(0.2, 0.005), checkpoint_past(0.5, 0.005)});
}

// Tests run as root, for whom a read-only directory is no obstacle: a
// directory in the place of a temporary file makes it unwritable.
TEST_F(resumed_sieve, unwritable_checkpoint_keeps_the_last_good_one) {
  check_failed_checkpoints("cvcheckpoint.txt.tmp", "Cannot write checkpoint file `cvcheckpoint.txt': File exists\n");
}

// A run that ends its range but cannot save the end keeps the last good
// checkpoint, for the next run to redo what was not saved.
TEST_F(resumed_sieve, unsaved_end_of_a_complete_sieve_keeps_the_last_good_checkpoint) {
  check_failed_checkpoints("cvcheckpoint.txt.tmp", "Cannot write checkpoint file `cvcheckpoint.txt': File exists\n",
                           false);
}

// The output file cannot be replaced: the checkpoint must not move on
// without it.
TEST_F(resumed_sieve, unwritable_output_file_keeps_the_state_for_the_next_run) {
  check_failed_checkpoints("sieve.txt.tmp", "Cannot open output file `sieve.txt': File exists\n");
}

// The same at the very end: the rerun writes the output and sieves nothing.
TEST_F(resumed_sieve, unwritable_output_file_at_the_end_is_written_by_the_rerun) {
  check_failed_checkpoints("sieve.txt.tmp", "Cannot open output file `sieve.txt': File exists\n", false);
}

// The factor prime halfway along the list of a whole run, 0 when it found
// too few: a landmark to stop another run of the same job at.
uint64_t halfway_prime(const program_result& whole) {
  std::vector<uint64_t> primes = factor_primes(whole.out);
  if (primes.size() <= 20) return 0;
  std::sort(primes.begin(), primes.end());
  return primes[primes.size() / 2];
}

// Starts the job in directory and waits until it has reported a factor of
// at least at_least; false when it never did.
bool start_until_factor(program_session* session, const std::vector<std::string>& job, const temp_dir& directory,
                        uint64_t at_least) {
  session_options options;
  options.directory = directory.path;
  return session_start(session, job, options) &&
         session_wait_until(
             session,
             [at_least](const program_result& result) {
               std::vector<uint64_t> seen = factor_primes(result.out);
               return std::any_of(seen.begin(), seen.end(), [at_least](uint64_t p) { return p >= at_least; });
             },
             60);
}

// A sieve begun from a range of n: the same command again resumes it from
// its output file; a command with pmax forgotten, and a second run while
// one is running, are refused and touch nothing; the end equals one
// uninterrupted run, with every factor line once.
TEST(rerun, the_same_command_resumes_a_range_sieve_and_any_other_is_refused) {
  const std::vector<std::string> job = {"-x", "-n", "3", "-N", "3000", "-p", job_pmin, "-P", "20000000",
                                        "-o", "sieve.txt", "-c", "1", "-r", "3600", "-t", "2"};
  temp_dir reference_directory;
  program_result whole = run_corvane(job, in_directory(reference_directory));
  ASSERT_EQ(whole.exit_status, 0) << whole.err;
  const job_outcome reference = outcome_of(reference_directory, whole.err);
  const uint64_t halfway = halfway_prime(whole);
  ASSERT_NE(halfway, 0u);

  temp_dir directory;
  program_session session;
  ASSERT_TRUE(start_until_factor(&session, job, directory, halfway)) << session.result.err;
  // A second run with the same command, while the first is held where it
  // is; the stop waits for it to go on.
  session_signal(&session, SIGSTOP);
  program_result second = run_corvane(job, in_directory(directory));
  EXPECT_EQ(second.exit_status, 1) << second.err;
  EXPECT_NE(second.err.find("Another run is using cvcheckpoint.txt in this directory (it holds "
                            "`cvcheckpoint.txt.lock'); not started\n"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find("Sieve started"), std::string::npos) << second.err;
  session_signal(&session, SIGINT);
  session_signal(&session, SIGCONT);
  program_result first = session_finish(&session);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_NE(first.err.find("Thread 0 interrupted\n"), std::string::npos) << first.err;
  std::string stopped = line_starting(first.err, "Sieve incomplete: 100000 <= p < ");
  ASSERT_FALSE(stopped.empty()) << first.err;
  const std::string position = stopped.substr(stopped.rfind(' ') + 1);

  // Another range of n is another run; the command suggested keeps the
  // options that do not name the run.
  const std::string checkpoint = read_file(directory.file("cvcheckpoint.txt"));
  const std::string sieve_file = read_file(directory.file("sieve.txt"));
  const std::string factors = read_file(directory.file("cvfactors.txt"));
  std::vector<std::string> other_range = job;
  other_range[4] = "2999";
  program_result refused = run_corvane(other_range, in_directory(directory));
  EXPECT_EQ(refused.exit_status, 1) << refused.err;
  EXPECT_NE(refused.err.find("Checkpoint in cvcheckpoint.txt is of another run (factorial 3 <= n <= 3000, 100000 <= p "
                             "< 20000000, output `sieve.txt', at p=" + position +
                             "); this command differs in range of n. Resume it with `corvane -x -n 3 -N 3000 -p 100000 "
                             "-P 20000000 -o sieve.txt -c 1 -r 3600 -t 2', or start over with --restart\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(read_file(directory.file("cvcheckpoint.txt")), checkpoint);
  EXPECT_EQ(read_file(directory.file("sieve.txt")), sieve_file);
  EXPECT_EQ(read_file(directory.file("cvfactors.txt")), factors);

  program_result last = run_corvane(job, in_directory(directory));
  ASSERT_EQ(last.exit_status, 0) << last.err;
  EXPECT_NE(last.err.find("Resuming from checkpoint p=" + position + " in cvcheckpoint.txt\n"), std::string::npos)
      << last.err;
  EXPECT_NE(last.err.find(" from input file `sieve.txt'\n"), std::string::npos) << last.err;
  EXPECT_NE(last.err.find("Sieve complete: 100000 <= p < 20000000\n"), std::string::npos) << last.err;
  job_outcome outcome = outcome_of(directory, last.err);
  EXPECT_EQ(outcome.sieve_file, reference.sieve_file);
  EXPECT_EQ(outcome.factored_terms, reference.factored_terms);
  EXPECT_EQ(split_lines(read_file(directory.file("cvfactors.txt"))).size(), reference.factored_terms.size())
      << "a factor line twice";
  EXPECT_EQ(outcome.count_line, reference.count_line);
  EXPECT_EQ(directory_entries(directory.path), (std::set<std::string>{"cvcheckpoint.txt", "cvfactors.txt", "sieve.txt"}));
}

// What a rerun of a complete sieve does: the same command does nothing and
// says so; --restart redoes it with each factor line once; a higher pmax
// goes on from where it ended, and the next range of p from its output is
// a new run.
TEST(rerun, a_complete_sieve_is_not_redone_and_a_restart_or_a_new_pmax_writes_no_line_twice) {
  const std::vector<std::string> job = {"-x", "-n", "3", "-N", "2000", "-P", "2000000", "-o", "sieve.txt", "-t", "2"};
  temp_dir directory;
  program_result first = run_corvane(job, in_directory(directory));
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::string sieve_file = read_file(directory.file("sieve.txt"));
  const std::string factors = read_file(directory.file("cvfactors.txt"));
  const std::string checkpoint = read_file(directory.file("cvcheckpoint.txt"));
  ASSERT_GT(split_lines(factors).size(), 100u);

  for (const std::vector<std::string>& again : {job, std::vector<std::string>{"-i", "sieve.txt", "-o", "sieve.txt",
                                                                              "-P", "2e6", "-t", "4", "-q"}}) {
    program_result rerun = run_corvane(again, in_directory(directory));
    EXPECT_EQ(rerun.exit_status, 0) << rerun.err;
    EXPECT_EQ(line_starting(rerun.err, "Sieve already complete"),
              "Sieve already complete: 3 <= p < 2000000; its survivors are in `sieve.txt', its factors in "
              "`cvfactors.txt' (checkpoint at p=2000001 in cvcheckpoint.txt); nothing done")
        << rerun.err;
    EXPECT_EQ(rerun.err.find("Sieve started"), std::string::npos) << rerun.err;
    EXPECT_EQ(read_file(directory.file("sieve.txt")), sieve_file);
    EXPECT_EQ(read_file(directory.file("cvfactors.txt")), factors);
    EXPECT_EQ(read_file(directory.file("cvcheckpoint.txt")), checkpoint);
    EXPECT_EQ(directory_entries(directory.path), (std::set<std::string>{"cvcheckpoint.txt", "cvfactors.txt", "sieve.txt"}));
  }

  std::vector<std::string> restart = job;
  restart.push_back("--restart");
  program_result restarted = run_corvane(restart, in_directory(directory));
  ASSERT_EQ(restarted.exit_status, 0) << restarted.err;
  EXPECT_NE(restarted.err.find("Cut factors file `cvfactors.txt' back to its 0 bytes at the start of the restarted "
                               "run\n"),
            std::string::npos)
      << restarted.err;
  EXPECT_EQ(read_file(directory.file("sieve.txt")), sieve_file);
  // The same terms (two threads may find another of a term's factors
  // first), each once.
  const std::string restarted_factors = read_file(directory.file("cvfactors.txt"));
  auto terms_of = [](const std::string& text) {
    std::set<std::string> terms;
    for (const std::string& line : split_lines(text)) terms.insert(line.substr(line.find(" | ")));
    return terms;
  };
  const std::vector<std::string> first_lines = split_lines(factors);
  EXPECT_EQ(terms_of(restarted_factors), terms_of(factors));
  EXPECT_EQ(split_lines(restarted_factors).size(), first_lines.size()) << "a factor line twice";

  std::vector<std::string> longer = job;
  longer[6] = "3000000";
  program_result extended = run_corvane(longer, in_directory(directory));
  ASSERT_EQ(extended.exit_status, 0) << extended.err;
  EXPECT_NE(extended.err.find("pmax changed from 2000000 to 3000000\n"
                              "Resuming from checkpoint p=2000001 in cvcheckpoint.txt\n"),
            std::string::npos)
      << extended.err;
  EXPECT_NE(extended.err.find("Sieve complete: 3 <= p < 3000000\n"), std::string::npos) << extended.err;
  // The sieve to 2e6 is kept as it was, and what 2e6 <= p < 3e6 found
  // follows it, each term once.
  const std::string extended_factors = read_file(directory.file("cvfactors.txt"));
  EXPECT_EQ(extended_factors.compare(0, restarted_factors.size(), restarted_factors), 0);
  std::set<std::string> terms;
  size_t lines_after = 0;
  for (const std::string& line : split_lines(extended_factors)) {
    EXPECT_TRUE(terms.insert(line.substr(line.find(" | "))).second) << "a second line for " << line;
    if (std::stoull(line) >= 2000000) lines_after++;
  }
  EXPECT_GT(lines_after, 0u);
  EXPECT_EQ(lines_after, split_lines(extended_factors).size() - first_lines.size());

  program_result next = run_corvane({"-i", "sieve.txt", "-o", "sieve.txt", "-p", "3e6", "-P", "4e6"},
                                    in_directory(directory));
  ASSERT_EQ(next.exit_status, 0) << next.err;
  EXPECT_NE(next.err.find("Checkpoint in cvcheckpoint.txt is of a complete sieve (factorial 3 <= n <= 2000, 3 <= p "
                          "< 3000000, output `sieve.txt', at p=3000001); this command starts a new run\n"),
            std::string::npos)
      << next.err;
  EXPECT_NE(next.err.find("Sieve complete: 3000000 <= p < 4000000\n"), std::string::npos) << next.err;
}

}  // namespace

namespace {

// Without -o the terms come from the range again at a resume: the factors
// file, read back up to the checkpoint, tells which were removed, so that
// none of them gets a second line.
TEST(rerun, a_resume_without_an_output_file_writes_no_second_line_for_a_term) {
  const std::vector<std::string> job = {"-x", "-n", "3", "-N", "3000", "-p", job_pmin, "-P", "20000000",
                                        "-c", "1", "-r", "3600", "-t", "2"};
  temp_dir reference_directory;
  program_result whole = run_corvane(job, in_directory(reference_directory));
  ASSERT_EQ(whole.exit_status, 0) << whole.err;
  const uint64_t halfway = halfway_prime(whole);
  ASSERT_NE(halfway, 0u);
  auto terms_of = [](const std::string& factors) {
    std::multiset<std::string> terms;
    for (const std::string& line : split_lines(factors)) terms.insert(line.substr(line.find(" | ") + 3));
    return terms;
  };
  const std::multiset<std::string> reference = terms_of(read_file(reference_directory.file("cvfactors.txt")));

  temp_dir directory;
  program_session session;
  ASSERT_TRUE(start_until_factor(&session, job, directory, halfway)) << session.result.err;
  session_signal(&session, SIGINT);
  program_result first = session_finish(&session);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  ASSERT_NE(first.err.find("Sieve incomplete: "), std::string::npos) << first.err;
  const size_t before_stop = split_lines(read_file(directory.file("cvfactors.txt"))).size();
  ASSERT_GT(before_stop, 0u);

  program_result last = run_corvane(job, in_directory(directory));
  ASSERT_EQ(last.exit_status, 0) << last.err;
  EXPECT_NE(last.err.find("Removed " + std::to_string(before_stop) +
                          " terms factored before the checkpoint, as factors file `cvfactors.txt' names them\n"),
            std::string::npos)
      << last.err;
  EXPECT_NE(last.err.find("Sieve complete: 100000 <= p < 20000000\n"), std::string::npos) << last.err;
  const std::multiset<std::string> terms = terms_of(read_file(directory.file("cvfactors.txt")));
  EXPECT_EQ(terms, reference);
  EXPECT_EQ(line_starting(last.out + last.err, "Found factors for "), line_starting(whole.out + whole.err, "Found factors for "));
}

}  // namespace
