/*
 * Checks the progress line and the closing statistics against exact texts. Times, cycle counts and
 * positions are passed in rather than read from clocks, so the figures can be worked out by hand.
 * The global settings, report_mark and start values have to be set before each call that uses
 * them.
 */
#include <cstdio>
#include <gtest/gtest.h>
#include <string>

#include "driver/run_sequence.h"
#include "driver/settings.h"
#include "driver/status.h"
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

std::string status_text(uint64_t position, uint64_t now_wall, uint64_t now_cpu, uint64_t now_cycles) {
  stream_capture out(stdout);
  print_status_line_at(position, now_wall, now_cpu, now_cycles);
  return out.finish();
}

TEST(status_line, measures_speed_since_the_mark_and_share_done_from_pmin) {
  settings_reset();
  run_settings.pmin = 3;
  run_settings.pmax = 4000003;
  // A resumed run that started halfway, 2 s and 1000000 candidates after its
  // mark, with 2 processors busy at 2400 cycles per microsecond.
  report_mark = {5000000, 100, 7000, 2000003};
  // In 2000000 microseconds 1000000 candidates pass: 0.5 per microsecond, or 500.0K per second.
  // Processor time is 4000000 / 2000000 = 2.00, cycles 4800000000 / 2000000 = 2400, and the share
  // 3000000 of 4000000.
  EXPECT_EQ(status_text(3000003, 5000000 + 2000000, 100 + 4000000, 7000 + 4800000000ull),
            "p=3000003, 500.0K p/sec, 2.00x2400MHz CPU, 75.0% done\n");
  // Printing moves the mark to the figures just passed, so the next line measures from here.
  EXPECT_EQ(report_mark.wall, 7000000u);
  EXPECT_EQ(report_mark.cpu, 4000100u);
  EXPECT_EQ(report_mark.cycles, 4800007000u);
  EXPECT_EQ(report_mark.position, 3000003u);

  // Its first line, before it got anywhere.
  report_mark = {0, 0, 0, 2000003};
  EXPECT_EQ(status_text(2000003, 1000000, 0, 0), "p=2000003, 0.000 p/sec, 0.00x0MHz CPU, 50.0% done\n");
}

TEST(status_line, same_microsecond_as_the_mark_prints_zero_figures) {
  settings_reset();
  run_settings.pmin = 3;
  run_settings.pmax = 103;
  report_mark = {10, 10, 10, 3};
  // No time has passed, so there is nothing to divide by; the share done, 50 of 100, needs no
  // time.
  EXPECT_EQ(status_text(53, 10, 10, 10), "p=53, 0.000 p/sec, 0.00x0MHz CPU, 50.0% done\n");
}

TEST(final_statistics, split_into_init_and_sieve_that_add_up) {
  settings_reset();
  program_start_wall = 1000000;
  sieve_start_wall = 3000000;  // 2 s of start-up
  sieve_start_cpu = 1500000;   // 1.5 s of processor time in it
  start_position = 1001;
  stream_capture err(stderr);
  // 4 s of sieving over 8000000 candidates, with 2 processors busy.
  print_final_statistics_at(8001001, 7000000, 9500000);
  // Sieving takes 7 - 3 = 4 s and 9.5 - 1.5 = 8 s of processor time; utilization is 1.5 / 2 and 8
  // / 4.
  EXPECT_EQ(err.finish(),
            "Elapsed time: 6.00 sec. (2.00 init + 4.00 sieve) at 2000000 p/sec.\n"
            "Processor time: 9.50 sec. (1.50 init + 8.00 sieve) at 1000000 p/sec.\n"
            "Average processor utilization: 0.75 (init), 2.00 (sieve)\n");
}

}  // namespace
