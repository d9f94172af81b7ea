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
#include "driver/status_internal.h"
#include "support/stream_capture.h"
#include "support/time_zone_scope.h"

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

// The wording changes just past 60 seconds per factor: one factor in 60 s is still "60
// sec/factor", but one in 61 s becomes 3600 / 61, printed as 59 factors/hour. Zero factors use the
// hourly form, which needs no division by the count.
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

// Fractions of a second are cut off, not rounded, so 59999999 usec stays at 0:00:59. Hours don't
// roll over into days: 176523 s is 49 * 3600 + 123, hence 49:02:03.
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

constexpr time_t new_year_2026_utc = 1767225600;  // 2026-01-01 00:00:00 UTC

// In the first case the interval is 2000000 usec and 1000000 candidates, a rate of 0.5. Processor
// time grew by 4000000 usec, giving 2.00, and 4800000000 cycles over the 2000000 usec give 2400
// MHz. The 20 new factors make 0.1 sec/factor, and the 1000000 candidates left put the end 2 s
// ahead. Elapsed time and percentage ignore the mark: they count from the program start and from
// pmin.
TEST(status_line, every_field_from_the_interval_since_the_mark) {
  struct line_case {
    const char* what;
    uint64_t pmin, pmax, program_start;
    report_mark mark;
    status_sample now;
    // A POSIX TZ string, whose offset is what must be added to local time to reach UTC, so "XST-3"
    // lies three hours east.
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
    // Has to be in force during the print call, because the ETA is written in local time.
    time_zone_scope zone(c.zone);
    run_state run;
    run.settings.pmin = c.pmin;
    run.settings.pmax = c.pmax;
    run.program_start_wall = c.program_start;
    run.last_report = c.mark;
    stream_capture out(stdout), err(stderr);
    print_status_line_at(&run, c.now);
    EXPECT_EQ(err.finish(), c.line);
    EXPECT_EQ(out.finish(), "");
    // The next line measures from this one.
    EXPECT_EQ(run.last_report.wall, c.now.wall);
    // The mark moves in every case, including those with no progress or a zero-length interval.
    EXPECT_EQ(run.last_report.cpu, c.now.cpu);
    EXPECT_EQ(run.last_report.cycles, c.now.cycles);
    EXPECT_EQ(run.last_report.position, c.now.position);
    EXPECT_EQ(run.last_report.factors, c.now.factors);
  }
}

// Each device's rate, by its number in the list, from the numbers of p it
// screened since the mark.
TEST(status_line, ends_with_each_device_rate) {
  time_zone_scope zone("UTC0");
  run_state run;
  run.settings.pmin = 3;
  run.settings.pmax = 4000003;
  run.device_count = 2;
  run.device_numbers[0] = 0;
  run.device_numbers[1] = 2;
  run.last_report = {5000000, 100, 7000, 2000003, 10};
  run.last_report.device_covered[0] = 1000;
  run.last_report.device_covered[1] = 500000;
  status_sample now = {7000000, 4000100, 4800007000ull, 3000003, 30, new_year_2026_utc};
  now.device_covered[0] = 251000;  // 250000 in 2 s
  now.device_covered[1] = 500000;  // none
  stream_capture out(stdout), err(stderr);
  print_status_line_at(&run, now);
  EXPECT_EQ(err.finish(),
            "p=3000003, 500.0K p/sec, 2.00x2400MHz CPU, 75.0% done, elapsed 0:00:07, 30 factors, 0.1 sec/factor, "
            "ETA 2026-01-01 00:00:02, device 0 125.0K p/sec, device 2 0.000 p/sec\n");
  EXPECT_EQ(out.finish(), "");
  EXPECT_EQ(run.last_report.device_covered[0], 251000u);
  // The live line too, over its window (here since the start).
  run.live = {};
  run.live.start = {5000000, 2000003, 10};
  run.live.start.device_covered[0] = 1000;
  run.live.start.device_covered[1] = 500000;
  char line[256];
  format_live_status(&run, now, line, sizeof line);
  EXPECT_STREQ(line, "p=3000003 75.0% 500.0K p/sec 30 factors 0.1 sec/factor ETA 0:00:02 device 0 125.0K device 2 0.000");
}

// One reading a second; the pace doubles at 30 s, and a factor comes every
// 2 s: the rates are over the last minute, or since the start before it.
TEST(live_status_line, rates_over_the_last_minute_and_the_time_left) {
  run_state run;
  run.settings.pmin = 3;
  run.settings.pmax = 1000000003;
  run.live.start = {0, 3, 0};
  std::vector<std::string> lines(91);
  for (uint64_t t = 1; t <= 90; t++) {
    status_sample now;
    now.wall = t * 1000000;
    now.position = 3 + (t <= 30 ? t * 1000000 : 30000000 + (t - 30) * 2000000);
    now.factors = static_cast<uint32_t>(t / 2);
    char line[256];
    format_live_status(&run, now, line, sizeof line);
    lines[t] = line;
  }
  EXPECT_EQ(lines[1], "p=1000003 0.1% 1.000M p/sec 0 factors 0 factors/hour ETA 0:16:39");
  EXPECT_EQ(lines[40], "p=50000003 5.0% 1.250M p/sec 20 factors 2 sec/factor ETA 0:12:40");
  EXPECT_EQ(lines[90], "p=150000003 15.0% 2.000M p/sec 45 factors 2 sec/factor ETA 0:07:05");

  // No progress in the window: no time left to tell; past pmax: none left.
  run.live = {};
  run.live.start = {0, 500000003, 7};
  status_sample still;
  still.wall = 1000000;
  still.position = 500000003;
  still.factors = 7;
  char line[256];
  format_live_status(&run, still, line, sizeof line);
  EXPECT_STREQ(line, "p=500000003 50.0% 0.000 p/sec 7 factors 0 factors/hour ETA unknown");
  still.wall = 2000000;
  still.position = 1000000005;
  still.factors = 8;
  format_live_status(&run, still, line, sizeof line);
  EXPECT_STREQ(line, "p=1000000005 100.0% 250.0M p/sec 8 factors 2 sec/factor ETA 0:00:00");
}

// Wall time runs from the program start: 7 - 1 = 6 s, split at the sieve start into 2 and 4.
// Processor time is counted from zero, so init gets the full 1.5 s and the sieve 9.5 - 1.5 = 8.
// The 8000000 candidates are then divided by 4 s and by 8 s for the two rates.
TEST(final_statistics, split_into_init_and_sieve_that_add_up) {
  run_state run;
  run.program_start_wall = 1000000;
  run.program_start_cpu = 500000;  // spent before main, outside the init wall time
  run.sieve_start_wall = 3000000;  // 2 s of start-up
  run.sieve_start_cpu = 1500000;   // 1 s of it busy
  run.start_position = 1001;
  stream_capture err(stderr);
  // 4 s of sieving over 8000000 candidates, with 2 processors busy.
  print_final_statistics_at(&run, 8001001, 7000000, 9500000);
  // Utilization of the init phase leaves out processor time spent before the program start mark:
  // (1.5 - 0.5) / 2 = 0.50, not 1.5 / 2. For the sieve it is 8 / 4 = 2.00.
  EXPECT_EQ(err.finish(),
            "Elapsed time: 6.00 sec. (2.00 init + 4.00 sieve) at 2000000 p/sec.\n"
            "Processor time: 9.50 sec. (1.50 init + 8.00 sieve) at 1000000 p/sec.\n"
            "Average processor utilization: 0.50 (init), 2.00 (sieve)\n");
}

}  // namespace

namespace {

// Each step ends an interval at `at` seconds with `factors` found so far;
// the verdict and where the judged interval starts next follow.
TEST(stop_rate, an_interval_slower_than_the_rate_stops_and_a_short_empty_one_waits_for_the_next) {
  struct step {
    double at;
    uint32_t factors;
    bool stops;
    // Counted from the start of the sieve. It equals `at` when the interval was judged, and keeps
    // its earlier value when the interval stays open or the rate is off.
    double mark_after;  // seconds
    const char* reason;  // nullptr when it goes on
  };
  struct rate_case {
    double stop_rate;
    std::vector<step> steps;
  } cases[] = {
      // 10 factors in 10 s: 1 sec/factor, under 2; then 4 in 10 s: 2.5, over.
      {2, {{10, 10, false, 10, nullptr},
           {20, 14, true, 20, "Stopping: 2.5 sec/factor over the last 10 seconds, slower than the stop rate of 2"}}},
      // Exactly the rate is not over it.
      {2, {{10, 5, false, 10, nullptr}}},
      // No factor for 1 s with a rate of 5: not judged yet; 6 s without
      // one is over 5 whatever comes next.
      {5, {{1, 0, false, 0, nullptr},
           {2, 0, false, 0, nullptr},
           {6, 0, true, 6, "Stopping: no factor in the last 6 seconds, slower than the stop rate of 5 sec/factor"}}},
      // A factor after a wait joins the open interval: 4 s for 1 factor.
      {5, {{3, 0, false, 0, nullptr}, {4, 1, false, 4, nullptr}, {5, 2, false, 5, nullptr}}},
      {0.5, {{1, 40, false, 1, nullptr},
             {2, 41, true, 2, "Stopping: 1 sec/factor over the last 1 seconds, slower than the stop rate of 0.5"}}},
      // Off: never.
      {0, {{100, 0, false, 0, nullptr}, {1000, 1, false, 0, nullptr}}},
  };
  for (const rate_case& c : cases) {
    // One mark serves all steps of a case, so their order matters: each step is judged from
    // wherever the previous one left the mark.
    stop_rate_mark mark = {1000000, 0};  // the sieve started at 1 s
    for (const step& s : c.steps) {
      SCOPED_TRACE("rate " + std::to_string(c.stop_rate) + " at " + std::to_string(s.at));
      char reason[160] = "";
      // The steps fall on whole seconds, so the conversion to microseconds is exact.
      const uint64_t now = 1000000 + static_cast<uint64_t>(s.at * 1e6);
      EXPECT_EQ(stop_rate_exceeded(&mark, now, s.factors, c.stop_rate, reason, sizeof reason), s.stops);
      // Checked after a stop too: a verdict either way closes the interval, and only an undecided
      // one leaves the mark in place.
      EXPECT_EQ(mark.wall, 1000000 + static_cast<uint64_t>(s.mark_after * 1e6));
      if (s.reason) {
        EXPECT_STREQ(reason, s.reason);
      }
    }
  }
}

}  // namespace
