#include "driver/status.h"

#include <cinttypes>
#include <cstdio>

#include "base/standard_streams.h"
#include "driver/clocks.h"
#include "driver/run_sequence.h"
#include "driver/settings.h"
#include "driver/workers.h"

uint64_t program_start_wall, sieve_start_wall, sieve_start_cpu;
report_mark_record report_mark;

// A quotient over an interval the clock could not resolve shows as 0 rather
// than as inf or nan.
static double ratio(double numerator, double denominator) { return denominator != 0 ? numerator / denominator : 0; }

void format_rate(double rate, char* out, size_t size) {
  const char* unit = "M";
  if (rate < 1) {
    rate *= 1000;
    unit = "K";
    if (rate < 1) {
      rate *= 1000;
      unit = "";
    }
  }
  // About four significant digits.
  int decimals = rate < 10 ? 3 : rate < 100 ? 2 : rate < 1000 ? 1 : 0;
  snprintf(out, size, "%.*f%s", decimals, rate, unit);
}

void print_status_line_at(uint64_t position, uint64_t now_wall, uint64_t now_cpu, uint64_t now_cycles) {
  double dp = static_cast<double>(position - report_mark.position);
  double dw = static_cast<double>(now_wall - report_mark.wall);
  double dc = static_cast<double>(now_cpu - report_mark.cpu);
  double dt = static_cast<double>(now_cycles - report_mark.cycles);
  char rate[64];
  format_rate(ratio(dp, dw), rate, sizeof rate);
  double done = ratio(100.0 * static_cast<double>(position - run_settings.pmin),
                      static_cast<double>(run_settings.pmax - run_settings.pmin));
  printf("p=%" PRIu64 ", %s p/sec, %.2fx%.0fMHz CPU, %.1f%% done\n", position, rate, ratio(dc, dw), ratio(dt, dw),
         done);
  flush_console();
  report_mark = {now_wall, now_cpu, now_cycles, position};
}

void print_status_line(uint64_t now_wall, uint64_t now_cpu, uint64_t now_cycles) {
  print_status_line_at(candidate_position(), now_wall, now_cpu, now_cycles);
}

void print_count_and_sum() {
  thread_tally totals = run_totals();
  fprintf(stderr, "count=%" PRIu64 ",sum=0x%016" PRIx64 "\n", totals.count, totals.sum);
}

void print_final_statistics_at(uint64_t final_position, uint64_t end_wall, uint64_t end_cpu) {
  double span = static_cast<double>(final_position - start_position);
  double init_wall = static_cast<double>(sieve_start_wall - program_start_wall);
  double sieve_wall = static_cast<double>(end_wall - sieve_start_wall);
  double sieve_cpu = static_cast<double>(end_cpu - sieve_start_cpu);
  fprintf(stderr, "Elapsed time: %.2f sec. (%.2f init + %.2f sieve) at %.0f p/sec.\n",
          static_cast<double>(end_wall - program_start_wall) / 1e6, init_wall / 1e6, sieve_wall / 1e6,
          ratio(span, sieve_wall) * 1e6);
  fprintf(stderr, "Processor time: %.2f sec. (%.2f init + %.2f sieve) at %.0f p/sec.\n",
          static_cast<double>(end_cpu) / 1e6, static_cast<double>(sieve_start_cpu) / 1e6, sieve_cpu / 1e6,
          ratio(span, sieve_cpu) * 1e6);
  fprintf(stderr, "Average processor utilization: %.2f (init), %.2f (sieve)\n",
          ratio(static_cast<double>(sieve_start_cpu), init_wall), ratio(sieve_cpu, sieve_wall));
}

void print_final_statistics(uint64_t final_position) {
  uint64_t end_wall = wall_clock_usec();
  uint64_t end_cpu = process_cpu_usec();
  print_final_statistics_at(final_position, end_wall, end_cpu);
}
