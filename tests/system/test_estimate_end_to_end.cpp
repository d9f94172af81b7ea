// --estimate against the run it estimates: its time and its survivors
// beside the real ones, and a range short enough for the sample to sieve
// whole, whose figures are then exact. It writes no file.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/directory_entries.h"
#include "support/program_session.h"
#include "support/run_program.h"
#include "support/temp_files.h"

namespace {

// A time in seconds, and the factors and survivors, as the estimate
// expects them or as the run reports them.
struct sieve_figures {
  double seconds = -1, factors = -1, survivors = -1;
};

// The figures of text: seconds from time's one group, factors and
// survivors from the two of counts; -1 where a pattern does not match.
sieve_figures read_figures(const std::string& text, const std::regex& time, const std::regex& counts) {
  sieve_figures figures;
  std::smatch field;
  if (std::regex_search(text, field, time)) figures.seconds = std::stod(field[1]);
  if (std::regex_search(text, field, counts)) {
    figures.factors = std::stod(field[1]);
    figures.survivors = std::stod(field[2]);
  }
  return figures;
}

// The estimate's two lines, on the standard output.
sieve_figures read_estimate(const std::string& out) {
  return read_figures(out, std::regex(R"((?:^|\n)Expected sieve time: (\d+\.\d) sec\. \(\d+:\d\d:\d\d\) on )"),
                      std::regex(R"(\nExpected factors: (\d+), expected survivors: (\d+) of \d+ terms\n$)"));
}

// The run's sieve time and its closing count, on the standard error.
sieve_figures read_run(const std::string& err) {
  return read_figures(err, std::regex(R"(\nElapsed time: [\d.]+ sec\. \([\d.]+ init \+ ([\d.]+) sieve\))"),
                      std::regex(R"(\nFound factors for (\d+) terms?, (\d+) remains?\n)"));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitized program is some five times slower.
constexpr const char* twenty_second_pmax = "2e8";
#else
constexpr const char* twenty_second_pmax = "1e9";
#endif

// Back to back on the same two threads, so that a machine busy with other
// work slows both alike (and alone among the tests, which ctest runs it).
TEST(estimate, a_twenty_second_sieve_is_timed_within_half_and_its_survivors_within_five_percent) {
  temp_dir directory;
  const std::vector<std::string> job = {"-x", "-n", "1000", "-N", "12000", "-P", twenty_second_pmax,
                                        "-t", "2", "-q", "-r", "0"};
  std::vector<std::string> asked = job;
  asked.push_back("--estimate");
  program_result estimate = run_corvane(asked, in_directory(directory));
  ASSERT_EQ(estimate.exit_status, 0) << estimate.err;
  EXPECT_TRUE(directory_entries(directory.path).empty()) << "the estimate left a file";
  const sieve_figures expected = read_estimate(estimate.out);
  ASSERT_GT(expected.seconds, 0) << estimate.out << estimate.err;
  ASSERT_GT(expected.survivors, 0) << estimate.out;
  // The figures alone are the results; the samples' lines are progress.
  EXPECT_EQ(split_lines(estimate.out).size(), 2u) << estimate.out;
  EXPECT_EQ(estimate.err.find("Expected"), std::string::npos) << estimate.err;

  std::vector<std::string> real = job;
  real.insert(real.end(), {"-o", "sieve.txt"});
  program_result run = run_corvane(real, in_directory(directory));
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const sieve_figures measured = read_run(run.err);
  ASSERT_GT(measured.seconds, 0) << run.err;
  ASSERT_GT(measured.survivors, 0) << run.err;
  SCOPED_TRACE(estimate.err + estimate.out + run.err);
  EXPECT_LT(expected.seconds, 1.5 * measured.seconds);
  EXPECT_GT(expected.seconds, measured.seconds / 1.5);
  EXPECT_NEAR(expected.survivors, measured.survivors, 0.05 * measured.survivors);
  EXPECT_NEAR(expected.factors, measured.factors, 0.05 * measured.factors);
}

// A range done within the first sample: nothing is left to extrapolate,
// and the figures are those of the sieve, in either mode.
TEST(estimate, a_range_the_sample_sieves_whole_gives_the_exact_figures) {
  for (const std::vector<std::string>& job : {std::vector<std::string>{"-x", "-n", "10", "-N", "300", "-P", "2e6"},
                                              std::vector<std::string>{"-y", "-n", "10", "-N", "3000", "-P", "1e6"}}) {
    SCOPED_TRACE(job[0]);
    temp_dir directory;
    std::vector<std::string> asked = job;
    asked.push_back("--estimate");
    program_result estimate = run_corvane(asked, in_directory(directory));
    ASSERT_EQ(estimate.exit_status, 0) << estimate.err;
    EXPECT_TRUE(directory_entries(directory.path).empty());
    const sieve_figures expected = read_estimate(estimate.out);
    program_result run = run_corvane(job, in_directory(directory));
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const sieve_figures measured = read_run(run.err);
    ASSERT_GE(measured.survivors, 0) << run.err;
    EXPECT_EQ(expected.survivors, measured.survivors) << estimate.out;
    EXPECT_EQ(expected.factors, measured.factors) << estimate.out;
  }
}

// In the directory of a stopped run the estimate is of what the same
// command has left to do, from the checkpoint's position, and the run's
// files stay as they are: checkpoint, factors and sieve file, and no lock.
TEST(estimate, of_a_stopped_run_starts_at_its_checkpoint_and_leaves_its_files_alone) {
  temp_dir directory;
  const std::vector<std::string> job = {"-x", "-n", "1000", "-N", "3000", "-P", "1e10", "-o", "sieve.txt",
                                        "-q", "-r", "0", "-c", "1"};
  program_session session;
  session_options options;
  options.directory = directory.path;
  ASSERT_TRUE(session_start(&session, job, options));
  // A periodic checkpoint: the run has gone some way.
  ASSERT_TRUE(session_wait_for_error(&session, "Wrote ", 60)) << session.result.err;
  session_signal(&session, SIGINT);
  const program_result stopped = session_finish(&session);
  ASSERT_EQ(stopped.exit_status, 0) << stopped.err;
  std::smatch field;
  ASSERT_TRUE(std::regex_search(stopped.err, field, std::regex(R"(Sieve incomplete: 3 <= p < (\d+)\n)"))) << stopped.err;
  const std::string reached = field[1];

  const std::set<std::string> files = directory_entries(directory.path);
  std::vector<std::string> contents;
  for (const std::string& name : files) contents.push_back(read_file(directory.file(name)));
  std::vector<std::string> asked = job;
  asked.push_back("--estimate");
  const program_result estimate = run_corvane(asked, in_directory(directory));
  ASSERT_EQ(estimate.exit_status, 0) << estimate.err;
  EXPECT_NE(estimate.err.find("Estimating " + reached + " <= p < 10000000000 "), std::string::npos) << estimate.err;
  EXPECT_GT(read_estimate(estimate.out).survivors, 0) << estimate.err;
  EXPECT_EQ(directory_entries(directory.path), files);
  size_t i = 0;
  for (const std::string& name : files) EXPECT_EQ(read_file(directory.file(name)), contents[i++]) << name;
}

}  // namespace
