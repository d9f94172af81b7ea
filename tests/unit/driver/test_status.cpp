#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <vector>

#include "driver/run_sequence.h"
#include "driver/run_state.h"
#include "driver/status.h"
#include "support/program_session.h"
#include "support/run_program.h"
#include "support/stream_capture.h"

namespace {

std::string rate_text(double rate) {
  char out[64];
  format_rate(rate, out, sizeof out);
  return out;
}

TEST(format_rate, picks_the_unit_and_about_four_significant_digits) {
  struct rate_case {
    double rate;  // candidates per microsecond
    const char* text;
  } cases[] = {
      {0.5, "500.0K"},       {12.5, "12.50M"},     {0.000123, "123.0"}, {1500, "1500M"},
      {1, "1.000M"},         {9.9994, "9.999M"},   {99.5, "99.50M"},    {999.94, "999.9M"},
      {0.999, "999.0K"},     {0.001, "1.000K"},    {0.0009, "900.0"},   {0.0000025, "2.500"},
      {0.02, "20.00K"},      {0, "0.000"},
  };
  for (const rate_case& c : cases) EXPECT_EQ(rate_text(c.rate), c.text) << "rate " << c.rate;
}

TEST(format_factor_rate, seconds_per_factor_until_they_come_less_than_once_a_minute) {
  struct factor_rate_case {
    uint32_t factors;
    double interval_usec;
    const char* text;
  } cases[] = {
      {20, 2e6, "0.1 sec/factor"},
      {3, 1e6, "0.333 sec/factor"},
      {60000, 60e6, "0.001 sec/factor"},
      {1, 60e6, "60 sec/factor"},
      {1, 61e6, "59 factors/hour"},
      {3, 7200e6, "1.5 factors/hour"},
      {1, 36000e6, "0.1 factors/hour"},
      {0, 60e6, "0 factors/hour"},
      {5, 999, "0 factors/hour"},  // an interval too short to measure
      {5, 0, "0 factors/hour"},
  };
  for (const factor_rate_case& c : cases) {
    char out[48];
    format_factor_rate(c.factors, c.interval_usec, out, sizeof out);
    EXPECT_STREQ(out, c.text) << c.factors << " factors in " << c.interval_usec << " usec";
  }
}

TEST(format_duration, hours_minutes_seconds_with_hours_unbounded) {
  struct duration_case {
    uint64_t usec;
    const char* text;
  } cases[] = {
      {0, "0:00:00"},           {999999, "0:00:00"},       {59999999, "0:00:59"},
      {60000000, "0:01:00"},    {3599999999, "0:59:59"},   {3600000000, "1:00:00"},
      {176523000000, "49:02:03"},
  };
  for (const duration_case& c : cases) {
    char out[32];
    format_duration(c.usec, out, sizeof out);
    EXPECT_STREQ(out, c.text) << c.usec;
  }
}

// The calendar's zone for the ETA, set for the test and put back.
struct time_zone_scope {
  std::string previous;
  bool had_previous;
  explicit time_zone_scope(const char* zone) : had_previous(getenv("TZ") != nullptr) {
    if (had_previous) previous = getenv("TZ");
    setenv("TZ", zone, 1);
    tzset();
  }
  ~time_zone_scope() {
    if (had_previous)
      setenv("TZ", previous.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
};

constexpr time_t new_year_2026_utc = 1767225600;  // 2026-01-01 00:00:00 UTC

TEST(status_line, every_field_from_the_interval_since_the_mark) {
  struct line_case {
    const char* what;
    uint64_t pmin, pmax, program_start;
    report_mark_record mark;
    status_sample now;
    const char* zone;
    const char* line;
  };
  const line_case cases[] = {
      {"a resumed run halfway, 2 s after its mark, 2 processors at 2400 MHz", 3, 4000003, 1000000,
       {5000000, 100, 7000, 2000003, 10}, {7000000, 4000100, 4800007000ull, 3000003, 30, new_year_2026_utc}, "UTC0",
       "p=3000003, 500.0K p/sec, 2.00x2400MHz CPU, 75.0% done, elapsed 0:00:06, 30 factors, 0.1 sec/factor, "
       "ETA 2026-01-01 00:00:02\n"},
      {"no progress in the interval: nothing to extrapolate", 3, 4000003, 0,
       {0, 0, 0, 2000003, 5}, {1000000, 0, 0, 2000003, 5, new_year_2026_utc}, "UTC0",
       "p=2000003, 0.000 p/sec, 0.00x0MHz CPU, 50.0% done, elapsed 0:00:01, 5 factors, 0 factors/hour, "
       "ETA unknown\n"},
      {"the same microsecond as the mark: no quotient", 3, 103, 0,
       {10, 10, 10, 3, 0}, {10, 10, 10, 53, 1, new_year_2026_utc}, "UTC0",
       "p=53, 0.000 p/sec, 0.00x0MHz CPU, 50.0% done, elapsed 0:00:00, 1 factor, 0 factors/hour, ETA unknown\n"},
      {"past pmax: the end is now", 3, 103, 0,
       {0, 0, 0, 3, 0}, {2000000, 2000000, 0, 105, 2, new_year_2026_utc}, "UTC0",
       "p=105, 51.00 p/sec, 1.00x0MHz CPU, 102.0% done, elapsed 0:00:02, 2 factors, 1 sec/factor, "
       "ETA 2026-01-01 00:00:00\n"},
      {"rare factors over two hours, a quarter done", 3, 4000000003ull, 0,
       {0, 0, 0, 3, 0}, {7200000000ull, 7200000000ull, 0, 1000000003, 3, new_year_2026_utc}, "UTC0",
       "p=1000000003, 138.9K p/sec, 1.00x0MHz CPU, 25.0% done, elapsed 2:00:00, 3 factors, 1.5 factors/hour, "
       "ETA 2026-01-01 06:00:00\n"},
      {"the same in a zone three hours east: local time", 3, 4000000003ull, 0,
       {0, 0, 0, 3, 0}, {7200000000ull, 7200000000ull, 0, 1000000003, 3, new_year_2026_utc}, "XST-3",
       "p=1000000003, 138.9K p/sec, 1.00x0MHz CPU, 25.0% done, elapsed 2:00:00, 3 factors, 1.5 factors/hour, "
       "ETA 2026-01-01 09:00:00\n"},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.what);
    time_zone_scope zone(c.zone);
    run_state_record run;
    run.settings.pmin = c.pmin;
    run.settings.pmax = c.pmax;
    run.program_start_wall = c.program_start;
    run.report_mark = c.mark;
    stream_capture out(stdout);
    print_status_line_at(&run, c.now);
    EXPECT_EQ(out.finish(), c.line);
    // The next line measures from this one.
    EXPECT_EQ(run.report_mark.wall, c.now.wall);
    EXPECT_EQ(run.report_mark.cpu, c.now.cpu);
    EXPECT_EQ(run.report_mark.cycles, c.now.cycles);
    EXPECT_EQ(run.report_mark.position, c.now.position);
    EXPECT_EQ(run.report_mark.factors, c.now.factors);
  }
}

TEST(final_statistics, split_into_init_and_sieve_that_add_up) {
  run_state_record run;
  run.program_start_wall = 1000000;
  run.program_start_cpu = 500000;  // spent before main, outside the init wall time
  run.sieve_start_wall = 3000000;  // 2 s of start-up
  run.sieve_start_cpu = 1500000;   // 1 s of it busy
  run.start_position = 1001;
  stream_capture err(stderr);
  // 4 s of sieving over 8000000 candidates, with 2 processors busy.
  print_final_statistics_at(&run, 8001001, 7000000, 9500000);
  EXPECT_EQ(err.finish(),
            "Elapsed time: 6.00 sec. (2.00 init + 4.00 sieve) at 2000000 p/sec.\n"
            "Processor time: 9.50 sec. (1.50 init + 8.00 sieve) at 1000000 p/sec.\n"
            "Average processor utilization: 0.50 (init), 2.00 (sieve)\n");
}

// ---- the real binary ----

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
    return lines_starting_with(sofar.out, "p=").size() >= 3;
  };
  EXPECT_TRUE(session_wait_until(&session, three_status_lines, 60)) << session.result.out;
  session_signal(&session, SIGINT);
  program_result result = session_finish(&session);
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const time_t ended = time(nullptr);

  const std::regex status_format(
      R"(p=(\d+), (\d+\.\d+)([KM]?) p/sec, (\d+\.\d\d)x(\d+)MHz CPU, (\d+\.\d)% done, elapsed (\d+):(\d\d):(\d\d), )"
      R"((\d+) factors?, (\d+(\.\d+)?(e-\d+)?) (sec/factor|factors/hour), ETA (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d|unknown))");
  std::vector<std::string> status_lines = lines_starting_with(result.out, "p=");
  ASSERT_GE(status_lines.size(), 3u) << result.out;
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

  // Quiet: no factor line on the console, every one in the factors file.
  EXPECT_EQ(result.out.find(" | "), std::string::npos) << result.out;
  std::vector<std::string> summary = lines_starting_with(result.out, "Found factors for ");
  ASSERT_EQ(summary.size(), 1u) << result.out;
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
  EXPECT_TRUE(lines_starting_with(result.out, "p=").empty()) << result.out;
  // Not quiet: the factor lines are on the console and in the file alike.
  std::vector<std::string> factor_lines;
  for (const std::string& line : split_lines(result.out))
    if (line.find(" | ") != std::string::npos) factor_lines.push_back(line);
  EXPECT_FALSE(factor_lines.empty());
  EXPECT_EQ(split_lines(read_file(directory.file("cvfactors.txt"))), factor_lines);
  EXPECT_EQ(lines_starting_with(result.out, "Found factors for ").size(), 1u);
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
  // Each marker is printed after the one before it, alternating between
  // stdout (banner, initialized, a factor line, summary) and stderr.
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

}  // namespace
