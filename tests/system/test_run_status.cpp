// The status lines and the final statistics of the real program: each
// field of a status line, no status line with a report interval of 0, and
// both streams in one file in the order they were printed.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "support/program_session.h"
#include "support/run_program.h"
#include "support/time_zone_scope.h"

namespace {

std::vector<std::string> lines_starting_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : split_lines(text))
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  return found;
}

double rate_per_second(const std::string& number, const std::string& unit) {
  return std::stod(number) * (unit == "M" ? 1e6 : unit == "K" ? 1e3 : 1);
}

TEST(status_end_to_end, each_field_parses_and_the_eta_follows_from_the_rate) {
  const char* zone = "XST-3";  // not UTC, so that a zone mix-up shows
  time_zone_scope scope(zone);  // the child inherits it
  temp_dir directory;
  session_options options;
  options.directory = directory.path;
  const uint64_t pmax = 100000000000ull;  // far more than the few seconds it is given
  const time_t started = time(nullptr);
  program_session session;
  ASSERT_TRUE(session_start(&session, {"-x", "-n", "1000", "-N", "2000", "-P", "1e11", "-t", "2", "-c", "0", "-r",
                                       "1", "-q"},
                            options));
  auto three_status_lines = [](const program_result& sofar) {
    return lines_starting_with(sofar.err, "p=").size() >= 3;
  };
  EXPECT_TRUE(session_wait_until(&session, three_status_lines, 60)) << session.result.err;
  session_signal(&session, SIGINT);
  program_result result = session_finish(&session);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const time_t ended = time(nullptr);

  const std::regex status_format(
      R"(p=(\d+), (\d+\.\d+)([KM]?) p/sec, (\d+\.\d\d)x(\d+)MHz CPU, (\d+\.\d)% done, elapsed (\d+):(\d\d):(\d\d), )"
      R"((\d+) factors?, (\d+(\.\d+)?(e-\d+)?) (sec/factor|factors/hour), ETA (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d|unknown))");
  std::vector<std::string> status_lines = lines_starting_with(result.err, "p=");
  ASSERT_GE(status_lines.size(), 3u) << result.err;
  uint64_t previous_position = 0, previous_factors = 0, previous_elapsed = 0;
  for (const std::string& line : status_lines) {
    SCOPED_TRACE(line);
    std::smatch field;
    ASSERT_TRUE(std::regex_match(line, field, status_format));
    uint64_t position = std::stoull(field[1]);
    EXPECT_GT(position, previous_position);
    double rate = rate_per_second(field[2], field[3]);
    EXPECT_GT(rate, 0);
    double cpu = std::stod(field[4]);
    EXPECT_GT(cpu, 0);
    EXPECT_LT(cpu, 2.5);  // two workers and a sleeping main thread
    EXPECT_NEAR(std::stod(field[6]), 100.0 * (position - 3) / (pmax - 3), 0.06);
    uint64_t elapsed = std::stoull(field[7]) * 3600 + std::stoull(field[8]) * 60 + std::stoull(field[9]);
    EXPECT_GE(elapsed, previous_elapsed);
    EXPECT_LE(static_cast<time_t>(elapsed), ended - started + 1);
    uint64_t factors = std::stoull(field[10]);
    EXPECT_GE(factors, previous_factors);
    EXPECT_GE(std::stod(field[11]), 0);
    ASSERT_NE(field[15], "unknown");
    // The line was printed within a second or two after started + elapsed;
    // the ETA lies ahead of that by what is left at the printed rate, give
    // or take the rate's four digits.
    tm eta_fields = {};
    ASSERT_NE(strptime(field[15].str().c_str(), "%Y-%m-%d %H:%M:%S", &eta_fields), nullptr);
    eta_fields.tm_isdst = -1;
    const double eta = static_cast<double>(mktime(&eta_fields));
    const double printed = static_cast<double>(started + static_cast<time_t>(elapsed));
    const double left = static_cast<double>(pmax - position) / rate;
    EXPECT_GT(eta, printed);
    EXPECT_GT(eta, static_cast<double>(ended));
    EXPECT_NEAR(eta, printed + left, 3 + 0.002 * left);
    previous_position = position, previous_factors = factors, previous_elapsed = elapsed;
  }

  // Quiet: no factor line on the console, every one in the factors file;
  // with the factor lines gone, the standard output is empty.
  EXPECT_EQ(result.out, "");
  std::vector<std::string> summary = lines_starting_with(result.err, "Found factors for ");
  ASSERT_EQ(summary.size(), 1u) << result.err;
  size_t found = std::stoul(summary[0].substr(18));
  EXPECT_GE(found, previous_factors);
  EXPECT_EQ(split_lines(read_file(directory.file("cvfactors.txt"))).size(), found);
}

TEST(status_end_to_end, report_0_prints_no_status_line_but_the_final_lines) {
  temp_dir directory;
  run_options options;
  options.directory = directory.path;
  program_result result = run_corvane({"-x", "-n", "1000", "-N", "1100", "-P", "2e6", "-r", "0"}, options);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(lines_starting_with(result.err, "p=").empty()) << result.err;
  // Not quiet: the factor lines are on the console and in the file alike.
  std::vector<std::string> factor_lines;
  for (const std::string& line : split_lines(result.out))
    if (line.find(" | ") != std::string::npos) factor_lines.push_back(line);
  EXPECT_FALSE(factor_lines.empty());
  EXPECT_EQ(split_lines(read_file(directory.file("cvfactors.txt"))), factor_lines);
  EXPECT_EQ(lines_starting_with(result.err, "Found factors for ").size(), 1u);
  // The stream rule: the factor lines alone on the standard output.
  EXPECT_EQ(split_lines(result.out), factor_lines);
  EXPECT_EQ(lines_starting_with(result.err, "count=").size(), 1u) << result.err;
  EXPECT_EQ(lines_starting_with(result.err, "Elapsed time: ").size(), 1u);
  EXPECT_EQ(lines_starting_with(result.err, "Processor time: ").size(), 1u);
  EXPECT_EQ(lines_starting_with(result.err, "Average processor utilization: ").size(), 1u);
}

TEST(status_end_to_end, both_streams_in_one_file_keep_their_order) {
  temp_dir directory;
  run_options options;
  options.directory = directory.path;
  const std::string command =
      "exec '" + std::string(CORVANE_BIN) + "' -x -n 1000 -N 1100 -P 2e6 -t 2 >log.txt 2>&1";
  program_result result = run_program("/bin/sh", {"-c", command}, options);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::string> lines = split_lines(read_file(directory.file("log.txt")));
  // Each marker is printed after the one before it: the factor line on
  // stdout between lines of stderr.
  struct marker {
    const char* text;
    bool anywhere;  // in the line, not only at its start
  } in_order[] = {{"corvane version ", false}, {"factorial sieve initialized: ", false},
                  {"Sieve started: ", false},  {"Thread ", false},
                  {" | ", true},               {"Sieve complete: ", false},
                  {"Found factors for ", false}, {"count=", false},
                  {"Elapsed time: ", false}};
  size_t at = 0;
  for (const marker& m : in_order) {
    while (at < lines.size() && (m.anywhere ? lines[at].find(m.text) == std::string::npos : lines[at].rfind(m.text, 0) != 0))
      at++;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << m.text;
  }
}

// The fixture makes factors thin out: n! +- 1 for n <= 20 lose almost every
// term to the small primes of the first second, and the few left meet a
// factor far less often than once in half a second. A status interval
// slower than that stops the run as Ctrl-C does: one line that says why,
// the final checkpoint and output, status 0; the same command resumes it,
// here with the rate from a configuration line.
TEST(stop_rate_end_to_end, thinning_factors_stop_the_run_as_an_interrupt_does) {
  temp_dir directory;
  const std::vector<std::string> job = {"-x", "-n", "3", "-N", "20", "-P", "1e13", "-r", "1", "-o", "sieve.txt"};
  std::vector<std::string> first = job;
  first.insert(first.end(), {"--stop-rate", "0.5"});
  const std::regex stop_line(
      "Stopping: (no factor in the last [0-9]+ seconds|[0-9.e+-]+ sec/factor over the last [0-9]+ seconds), slower "
      "than the stop rate of 0\\.5( sec/factor)?");
  const std::regex incomplete("Sieve incomplete: 3 <= p < ([0-9]+)");
  uint64_t stopped_at = 0;
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run == 0 ? "with --stop-rate" : "resumed, with a stop-rate line");
    if (run == 1) write_file(directory.file("cvconfig.txt"), "stop-rate = 0.5  # seconds per factor\n");
    program_result result = run_corvane(run == 0 ? first : job, in_directory(directory));
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::vector<std::string> stops;
    size_t status_lines_before = 0;
    std::smatch position;
    for (const std::string& line : split_lines(result.err)) {
      if (std::regex_match(line, stop_line)) stops.push_back(line);
      if (stops.empty() && line.rfind("p=", 0) == 0) status_lines_before++;
      if (std::regex_match(line, position, incomplete)) stopped_at = std::stoull(position[1]);
    }
    ASSERT_EQ(stops.size(), 1u) << result.err;
    EXPECT_GE(status_lines_before, 1u) << result.err;  // judged at a status line
    ASSERT_GT(stopped_at, 3u) << result.err;
    EXPECT_LT(stopped_at, 10000000000000ull);
    if (run == 1) {
      EXPECT_NE(result.err.find("Resuming from checkpoint p="), std::string::npos) << result.err;
    }
    // As after Ctrl-C: the checkpoint at the position reported, and the
    // survivors saved.
    const std::string claimed = "p=" + std::to_string(stopped_at) + ",";
    EXPECT_NE(read_file(directory.file("cvcheckpoint.txt")).find(claimed), std::string::npos);
    EXPECT_EQ(read_file(directory.file("sieve.txt")).rfind("ABC $a!+$b\n", 0), 0u);
  }
}

}  // namespace
