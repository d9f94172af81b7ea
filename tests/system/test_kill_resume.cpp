// Kill-and-resume soak: a sieve whose output file is its input file, with a
// checkpoint every second, killed again and again at random moments (during
// start-up, while sieving, while a checkpoint is being written), then
// stopped by SIGINT and SIGTERM, and resumed each time until it completes.
// What it leaves must equal one uninterrupted run: the sieve file, the set
// of factored terms with one line each, the factor count, the count and sum
// line, and no temporary file.
//
// CORVANE_SOAK_KILLS sets how many SIGKILLs to survive (rounds are repeated
// from a fresh directory until then); CORVANE_SOAK_SEED sets the seed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/program_session.h"
#include "support/directory_entries.h"
#include "support/run_program.h"
#include "support/term_reference.h"

namespace {

using steady = std::chrono::steady_clock;

// A factorial sieve of n up to 20000 with a sieve file of about 200 KB,
// from p = 10^5; the sieved range takes about four seconds on two threads.
const std::vector<std::string> create_arguments = {"-x", "-N", "20000", "-P", "100000", "-o", "sieve.txt"};
constexpr uint64_t job_pmin = 100000, job_pmax = 1400000;
const std::vector<std::string> job_arguments = {"-i", "sieve.txt", "-o", "sieve.txt", "-p", std::to_string(job_pmin),
                                                "-P", std::to_string(job_pmax), "-c", "1", "-t", "2", "-r", "1"};
const std::set<std::string> lasting_files = {"sieve.txt", "cvfactors.txt"};

// Anything but the lasting files, the checkpoint and the lock held while a
// run lives is a temporary; with only_sieve_file, only one beside the sieve
// file counts.
bool has_temporary(const std::string& path, bool only_sieve_file = false) {
  for (const std::string& name : directory_entries(path)) {
    if (lasting_files.count(name) || name == "cvcheckpoint.txt" || name == "cvcheckpoint.txt.lock") continue;
    if (!only_sieve_file || name.compare(0, 9, "sieve.txt") == 0) return true;
  }
  return false;
}

std::set<term_key> abc_terms(const std::string& text) {
  std::set<term_key> terms;
  for (const std::string& line : split_lines(text)) {
    unsigned n;
    int sign;
    if (sscanf(line.c_str(), "%u %d", &n, &sign) == 2) terms.insert({n, sign});
  }
  return terms;
}

// The terms of the factor lines; a line cut short by a kill would be a
// lost factor, so every line must be whole, and a term named twice would be
// a line duplicated by a resume.
std::set<term_key> factored_terms(const std::string& text) {
  std::set<term_key> terms;
  for (const std::string& line : split_lines(text)) {
    uint64_t p;
    unsigned n;
    int sign;
    char rest;
    if (sscanf(line.c_str(), "%" SCNu64 " | %u!%d%c", &p, &n, &sign, &rest) == 3 && (sign == 1 || sign == -1)) {
      if (!terms.insert({n, sign}).second) ADD_FAILURE() << "factor line for a term already factored: " << line;
    } else {
      ADD_FAILURE() << "not a whole factor line: " << line;
    }
  }
  return terms;
}

struct finished_sieve {
  std::string sieve_file;
  std::set<term_key> factored;
  std::string count_and_sum;
  std::string summary;
  double seconds = 0;
};

finished_sieve finished_in(const temp_dir& dir, const program_result& last_run) {
  finished_sieve done;
  done.sieve_file = read_file(dir.file("sieve.txt"));
  done.factored = factored_terms(read_file(dir.file("cvfactors.txt")));
  done.count_and_sum = line_starting(last_run.err, "count=");
  done.summary = line_starting(last_run.err, "Found factors for ");
  return done;
}

// "Found factors for F terms, R remain": F and R.
void summary_counts(const std::string& summary, unsigned* factored, unsigned* remaining) {
  *factored = *remaining = 0;
  sscanf(summary.c_str(), "Found factors for %u term%*[s,] %u", factored, remaining);
}

program_result create_sieve(const temp_dir& dir) {
  run_options options;
  options.directory = dir.path;
  return run_corvane(create_arguments, options);
}

struct soak_state {
  std::mt19937_64 random;
  finished_sieve reference;
  int kills = 0;
  int kills_in_write = 0;
  int kills_in_sieve_file_write = 0;
  int interrupts = 0;
  int terminations = 0;
  int rounds = 0;
};

// The uninterrupted run's time, in proportion to the range that the
// checkpoint leaves, if there is one.
double seconds_left(const soak_state& soak, const temp_dir& dir) {
  uint64_t p = job_pmin;
  if (file_exists(dir.file("cvcheckpoint.txt"))) {
    sscanf(read_file(dir.file("cvcheckpoint.txt")).c_str(), "pmin=%*u,p=%" SCNu64, &p);
  }
  if (p < job_pmin || p > job_pmax) p = job_pmin;
  return soak.reference.seconds * double(job_pmax - p) / double(job_pmax - job_pmin);
}

double uniform(soak_state* soak, double low, double high) {
  return std::uniform_real_distribution<double>(low, high)(soak->random);
}

// Lets the run go until a temporary file appears (a checkpoint is being
// written) or the time runs out; false when the run ended first.
bool wait_for_checkpoint_write(program_session* session, const std::string& path, bool only_sieve_file,
                               double timeout_seconds) {
  auto deadline = steady::now() + std::chrono::milliseconds(static_cast<long>(timeout_seconds * 1000));
  while (steady::now() < deadline) {
    if (has_temporary(path, only_sieve_file)) return true;
    session_pause(session, 0.0005);
    // Looks without reaping, so that the session still gets the status.
    siginfo_t info = {};
    if (waitid(P_PID, session->pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) return false;
  }
  return true;
}

// The checkpoint's "count=...,sum=0x..." and its factor count: the closing
// figures of a sieve whose last run found it complete and printed none.
std::string checkpoint_count_and_sum(const temp_dir& dir) {
  const std::string text = read_file(dir.file("cvcheckpoint.txt"));
  const size_t from = text.find("count="), to = text.find(",checksum=");
  return from == std::string::npos || to == std::string::npos ? std::string() : text.substr(from, to - from);
}
unsigned checkpoint_factor_count(const temp_dir& dir) {
  unsigned count = 0;
  const std::string line = line_starting(read_file(dir.file("cvcheckpoint.txt")), "factor_count=");
  sscanf(line.c_str(), "factor_count=%u", &count);
  return count;
}

enum class stop_kind { kill_after_delay, kill_in_write, kill_in_sieve_file_write, interrupt, terminate, none };

// One run of the job, stopped as asked. Returns the finished run; *complete
// tells whether the sieve reached its end.
program_result one_run(soak_state* soak, const temp_dir& dir, stop_kind kind, bool* complete) {
  program_session session;
  session_options options;
  options.directory = dir.path;
  EXPECT_TRUE(session_start(&session, job_arguments, options));
  // Stops fall within the part of the run still to do, and those before
  // the last run leave some of it, so that every round meets all kinds.
  const double length = seconds_left(*soak, dir);
  switch (kind) {
    case stop_kind::kill_after_delay:
      session_pause(&session, uniform(soak, 0.0, 0.7 * length));
      session_signal(&session, SIGKILL);
      break;
    case stop_kind::kill_in_write:
    case stop_kind::kill_in_sieve_file_write:
      if (wait_for_checkpoint_write(&session, dir.path, kind == stop_kind::kill_in_sieve_file_write, length + 5)) {
        // Somewhere inside the write, not always at its first byte.
        session_pause(&session, uniform(soak, 0.0, 0.002));
        session_signal(&session, SIGKILL);
      }
      break;
    case stop_kind::interrupt:
    case stop_kind::terminate:
      // Its handler is in place once a worker has started; before that the
      // signal would end the program as it ends any other. A kill after the
      // end was saved leaves a complete sieve, and then no worker starts.
      if (!session_wait_for_error(&session, "Thread 0 starting", 60)) break;
      session_pause(&session, uniform(soak, 0.0, 0.5 * length));
      session_signal(&session, kind == stop_kind::interrupt ? SIGINT : SIGTERM);
      break;
    case stop_kind::none:
      break;
  }
  program_result result = session_finish(&session, 300);
  *complete = result.exit_status == 0 && (result.err.find("Sieve complete: ") != std::string::npos ||
                                          result.err.find("Sieve already complete: ") != std::string::npos);
  if (result.exit_status == 128 + SIGKILL) {
    soak->kills++;
    if (has_temporary(dir.path)) soak->kills_in_write++;
    if (has_temporary(dir.path, true)) soak->kills_in_sieve_file_write++;
  } else {
    // A start-up error (a corrupt sieve or checkpoint file) would end with 1.
    EXPECT_EQ(result.exit_status, 0) << result.err;
    if (!*complete) {
      EXPECT_NE(result.err.find("Sieve incomplete: "), std::string::npos) << result.err;
      if (kind == stop_kind::interrupt) soak->interrupts++;
      if (kind == stop_kind::terminate) soak->terminations++;
    }
  }
  return result;
}

// Every term that survives the whole sieve must still be in the sieve file
// after any stop: a kill may cost work, never a term.
void expect_no_survivor_lost(const soak_state& soak, const temp_dir& dir) {
  std::set<term_key> now = abc_terms(read_file(dir.file("sieve.txt")));
  for (const term_key& term : abc_terms(soak.reference.sieve_file)) {
    if (now.count(term)) continue;
    ADD_FAILURE() << "term " << term.first << "!" << term.second << " lost from the sieve file";
    return;
  }
}

void soak_round(soak_state* soak, int kills_wanted) {
  temp_dir dir;
  ASSERT_EQ(create_sieve(dir).exit_status, 0);
  std::vector<stop_kind> plan;
  const stop_kind kills[] = {stop_kind::kill_after_delay, stop_kind::kill_after_delay, stop_kind::kill_in_write,
                             stop_kind::kill_in_sieve_file_write};
  for (int i = 0; i < kills_wanted; i++) plan.push_back(kills[soak->random() % 4]);
  plan.push_back(stop_kind::interrupt);
  plan.push_back(stop_kind::terminate);
  bool complete = false;
  program_result last;
  for (stop_kind kind : plan) {
    last = one_run(soak, dir, kind, &complete);
    if (complete || ::testing::Test::HasFailure()) break;
    expect_no_survivor_lost(*soak, dir);
  }
  while (!complete && !::testing::Test::HasFailure()) last = one_run(soak, dir, stop_kind::none, &complete);
  ASSERT_TRUE(complete);
  soak->rounds++;

  finished_sieve done = finished_in(dir, last);
  const bool found_complete = last.err.find("Sieve already complete: ") != std::string::npos;
  EXPECT_EQ(done.sieve_file, soak->reference.sieve_file);
  EXPECT_EQ(done.factored, soak->reference.factored);
  EXPECT_EQ(found_complete ? checkpoint_count_and_sum(dir) : done.count_and_sum, soak->reference.count_and_sum);
  std::set<std::string> left = lasting_files;
  left.insert("cvcheckpoint.txt");
  // The lock file of the run killed after it saved the end stays: the run
  // that found the sieve complete wrote nothing and took no lock.
  std::set<std::string> entries = directory_entries(dir.path);
  if (found_complete) entries.erase("cvcheckpoint.txt.lock");
  EXPECT_EQ(entries, left) << "a temporary was left behind";
  EXPECT_NE(read_file(dir.file("cvcheckpoint.txt")).find("\ncomplete=1\n"), std::string::npos);
  unsigned factored, remaining, reference_factored, reference_remaining;
  summary_counts(done.summary, &factored, &remaining);
  summary_counts(soak->reference.summary, &reference_factored, &reference_remaining);
  // The checkpoint keeps the factor count of the sieve file it names, so
  // no kill makes it fall short.
  if (found_complete) {
    EXPECT_EQ(checkpoint_factor_count(dir), reference_factored);
  } else {
    EXPECT_EQ(remaining, reference_remaining) << done.summary;
    EXPECT_EQ(factored, reference_factored) << done.summary;
  }
  EXPECT_EQ(split_lines(read_file(dir.file("cvfactors.txt"))).size(), soak->reference.factored.size());
}

int environment_number(const char* name, int fallback) {
  const char* text = getenv(name);
  return text && *text ? atoi(text) : fallback;
}

TEST(kill_resume, every_stop_is_survived_with_nothing_lost_and_no_temporary_left) {
  const int kills_wanted = environment_number("CORVANE_SOAK_KILLS", 4);
  const unsigned seed = static_cast<unsigned>(environment_number("CORVANE_SOAK_SEED", 20261222));
  printf("kill-and-resume soak: seed %u, at least %d kills\n", seed, kills_wanted);
  soak_state soak;
  soak.random.seed(seed);

  temp_dir reference_dir;
  ASSERT_EQ(create_sieve(reference_dir).exit_status, 0);
  run_options options;
  options.directory = reference_dir.path;
  auto start = steady::now();
  program_result whole = run_corvane(job_arguments, options);
  soak.reference = finished_in(reference_dir, whole);
  soak.reference.seconds = std::chrono::duration<double>(steady::now() - start).count();
  ASSERT_EQ(whole.exit_status, 0) << whole.err;
  ASSERT_FALSE(soak.reference.count_and_sum.empty()) << whole.err;
  ASSERT_FALSE(soak.reference.factored.empty());
  printf("uninterrupted run: %.2f s, %s\n", soak.reference.seconds, soak.reference.count_and_sum.c_str());

  // The stops are timed from the uninterrupted run; when the machine gets
  // quicker than it was then, a round can end before its interrupt or its
  // termination, so rounds go on until every kind of stop has been met.
  const int max_rounds = 4 + kills_wanted;
  while ((soak.kills < kills_wanted || soak.interrupts < 1 || soak.terminations < 1) && soak.rounds < max_rounds &&
         !HasFailure()) {
    // Four to seven kills a round, so that each round also reaches its
    // interrupt and termination before the sieve is done.
    int round_kills = std::max(0, std::min(kills_wanted - soak.kills, 4 + static_cast<int>(soak.random() % 4)));
    soak_round(&soak, round_kills);
  }
  printf("survived %d kills (%d during a checkpoint write, %d of them inside the sieve file's), %d SIGINT, "
         "%d SIGTERM in %d rounds\n",
         soak.kills, soak.kills_in_write, soak.kills_in_sieve_file_write, soak.interrupts, soak.terminations,
         soak.rounds);
  EXPECT_GE(soak.kills, kills_wanted);
  EXPECT_GE(soak.interrupts, 1);
  EXPECT_GE(soak.terminations, 1);
}

}  // namespace
