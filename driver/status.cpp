/*
 * Turns readings of a running sieve into progress text, the test that ends a slow run, and the
 * closing timing figures. Each rate is a difference between a fresh sample and an earlier reading
 * kept in run_state, divided by the time between them. Three such baselines move independently:
 * last_report at each periodic line, stop_rate_start when an interval is judged, and the live
 * window at each live sample. report_mark_start sets them all, so it has to run before any status
 * call. The baselines are plain fields without a lock, so these calls belong on one thread; only
 * the factor count and the device counters are read under a lock or atomically.
 */
#include "driver/status.h"
#include "driver/status_internal.h"
#include "base/plural.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "base/clocks.h"
#include "base/console_queue.h"
#include "driver/candidate_source.h"

namespace {

// An interval shorter than this is not measured: its quotients would be
// noise (or not finite), so they show as 0 and the ETA as unknown.
constexpr double shortest_measured_usec = 1000;

double ratio(double numerator, double denominator) { return denominator != 0 ? numerator / denominator : 0; }

double ratio_over_interval(double numerator, double interval_usec) {
  return interval_usec >= shortest_measured_usec ? numerator / interval_usec : 0;
}

// The mutex is not recursive, so a caller must not already hold factor_lock.
uint32_t factors_found_now(search_state* search) {
  // Workers count factors under factor_lock.
  std::lock_guard<std::mutex> hold(search->factor_lock);
  return search->factors_found;
}

// "ETA 2026-12-24 03:15:09" in local time, or "ETA unknown" without
// progress to extrapolate from.
void format_eta(uint64_t pmax, const status_sample& now, double dp, double dw, char* out, size_t size) {
  // Stays 0 once the position has reached pmax, which makes the ETA the present moment.
  double seconds_left = 0;
  if (now.position < pmax) {
    if (dp <= 0 || dw < shortest_measured_usec) {
      snprintf(out, size, "ETA unknown");
      return;
    }
    // Scales the time of the last interval to what is left: with 3e9 still to go, dp = 1e9 and dw
    // = 60e6, that is 180 seconds. The unsigned subtraction cannot wrap because position < pmax
    // was tested above.
    seconds_left = std::ceil(static_cast<double>(pmax - now.position) * dw / dp / 1e6);
  }
  // Past a century the figure means nothing (and might not fit time_t).
  if (seconds_left > 3.2e9) {
    snprintf(out, size, "ETA unknown");
    return;
  }
  time_t end = now.calendar_now + static_cast<time_t>(seconds_left);
  tm local;
  char when[40];
  // strftime returns 0 when the text does not fit, and the buffer's content is then unspecified,
  // so it must not be printed.
  if (!local_time_of(end, &local) || strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    snprintf(out, size, "ETA unknown");
    return;
  }
  snprintf(out, size, "ETA %s", when);
}

// The run as it stands at now_wall: its position, factors and each device's
// share; the processor clocks are the periodic line's own.
status_sample sample_run(run_state* run, uint64_t now_wall) {
  // The cpu and cycles fields stay 0 here; print_status_line fills them in, and the live line does
  // not use them.
  status_sample now;
  now.wall = now_wall;
  now.position = candidate_position(run);
  now.factors = factors_found_now(&run->search);
  now.calendar_now = time(nullptr);
  // Relaxed loads are enough: each counter is a figure for display, and no other data is read on
  // the strength of it.
  for (uint32_t d = 0; d < run->device_count; d++)
    now.device_covered[d] = run->device_covered[d].load(std::memory_order_relaxed);
  return now;
}

}  // namespace

// A rate per microsecond is already in millions per second, hence the starting unit M. For example
// 0.0125 becomes 12.5 with unit K and prints as "12.50K"; below one thousand per second the unit
// is empty.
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

void format_factor_rate(uint32_t factors, double interval_usec, char* out, size_t size) {
  // Also keeps the divisions below away from a zero count.
  if (factors == 0 || interval_usec < shortest_measured_usec) {
    snprintf(out, size, "0 factors/hour");
    return;
  }
  // Five factors in 60 seconds give "12 sec/factor"; one in 300 seconds is past the limit of 60
  // and gives "12 factors/hour".
  double seconds_per_factor = interval_usec / 1e6 / factors;
  if (seconds_per_factor <= 60)
    snprintf(out, size, "%.3g sec/factor", seconds_per_factor);
  else
    snprintf(out, size, "%.3g factors/hour", 3600 / seconds_per_factor);
}

// Drops the fraction of a second: 3661999999 microseconds give "1:01:01".
void format_duration(uint64_t usec, char* out, size_t size) {
  uint64_t seconds = usec / 1000000;
  snprintf(out, size, "%" PRIu64 ":%02u:%02u", seconds / 3600, static_cast<unsigned>(seconds / 60 % 60),
           static_cast<unsigned>(seconds % 60));
}

void report_mark_start(run_state* run, uint64_t wall, uint64_t cpu, uint64_t position) {
  // The device counters are not in the braces and start at zero, so the loop after it has to fill
  // them.
  run->last_report = {wall, cpu, read_cycle_counter(), position, factors_found_now(&run->search)};
  for (uint32_t d = 0; d < run->device_count; d++)
    run->last_report.device_covered[d] = run->device_covered[d].load(std::memory_order_relaxed);
  // Takes the count already read for last_report, so that all baselines start from the same number
  // even if a worker finds a factor meanwhile.
  run->stop_rate_start = {wall, run->last_report.factors};
  run->live = {};
  run->live.start = {wall, position, run->last_report.factors};
  std::copy(run->last_report.device_covered, run->last_report.device_covered + max_devices,
            run->live.start.device_covered);
  run->last_live_wall = wall;
}

// With a stop rate of 60, an interval of 50 seconds without a factor stays open. If two factors
// have come by 110 seconds, it is judged at 55 sec/factor, passes, and the next interval begins
// there.
bool stop_rate_exceeded(stop_rate_mark* mark, uint64_t now_wall, uint32_t factors, double stop_rate,
                        char* reason, size_t size) {
  if (stop_rate <= 0) return false;
  const double seconds = static_cast<double>(now_wall - mark->wall) / 1e6;
  const uint32_t found = factors - mark->factors;
  // Returns before the mark moves, so the empty stretch counts towards the next judgement.
  if (found == 0 && seconds <= stop_rate) return false;
  *mark = {now_wall, factors};
  // The mark has moved by now; seconds and found were taken from its old values and still describe
  // the judged interval.
  if (found == 0) {
    snprintf(reason, size, "Stopping: no factor in the last %.0f seconds, slower than the stop rate of %g sec/factor",
             seconds, stop_rate);
    return true;
  }
  const double seconds_per_factor = seconds / found;
  // A rate exactly equal to the stop rate passes.
  if (seconds_per_factor <= stop_rate) return false;
  snprintf(reason, size, "Stopping: %.3g sec/factor over the last %.0f seconds, slower than the stop rate of %g",
           seconds_per_factor, seconds, stop_rate);
  return true;
}

bool stop_rate_check(run_state* run, uint64_t now_wall) {
  char reason[160];
  if (!stop_rate_exceeded(&run->stop_rate_start, now_wall, factors_found_now(&run->search), run->settings.stop_rate,
                          reason, sizeof reason))
    return false;
  fprintf(stderr, "%s\n", reason);
  // Relaxed order suffices because the store hands over nothing but the flag itself.
  run->stop_requested.store(true, std::memory_order_relaxed);
  return true;
}

void print_status_line_at(run_state* run, const status_sample& now) {
  const run_settings& s = run->settings;
  // A reference, so that the assignment at the end moves the run's own mark; every difference must
  // be taken before that.
  report_mark& mark = run->last_report;
  double dp = static_cast<double>(now.position - mark.position);
  double dw = static_cast<double>(now.wall - mark.wall);
  double dc = static_cast<double>(now.cpu - mark.cpu);
  double dt = static_cast<double>(now.cycles - mark.cycles);
  char rate[64], elapsed[32], factor_rate[48], eta[48];
  format_rate(ratio_over_interval(dp, dw), rate, sizeof rate);
  // Measured from pmin, not from where this run started, so a resumed run shows its share of the
  // whole range: pmin 1e9, pmax 5e9 and position 2e9 give 25.0%. The position must not lie below
  // pmin, or the unsigned difference would wrap.
  double done = ratio(100.0 * static_cast<double>(now.position - s.pmin), static_cast<double>(s.pmax - s.pmin));
  format_duration(now.wall - run->program_start_wall, elapsed, sizeof elapsed);
  format_factor_rate(now.factors - mark.factors, dw, factor_rate, sizeof factor_rate);
  format_eta(s.pmax, now, dp, dw, eta, sizeof eta);
  // Each device's own rate, after the rest: the numbers of p it screened.
  char devices[max_devices * 40] = "";
  size_t used = 0;
  // snprintf returns the length it wanted, so used can pass the buffer's size after a cut; the
  // loop test then ends it before the size left would wrap.
  for (uint32_t d = 0; d < run->device_count && used < sizeof devices; d++) {
    char device_rate[32];
    format_rate(ratio_over_interval(static_cast<double>(now.device_covered[d] - mark.device_covered[d]), dw),
                device_rate, sizeof device_rate);
    used += static_cast<size_t>(snprintf(devices + used, sizeof devices - used, ", device %u %s p/sec",
                                         run->device_numbers[d], device_rate));
  }
  // Processor time over wall time is the number of processors kept busy, and cycles per
  // microsecond are MHz: 120e6 over 60e6 microseconds shows as 2.00x, and 1.8e11 cycles as
  // 3000MHz.
  fprintf(stderr, "p=%" PRIu64 ", %s p/sec, %.2fx%.0fMHz CPU, %.1f%% done, elapsed %s, %u factor%s, %s, %s%s\n", now.position,
         rate, ratio_over_interval(dc, dw), ratio_over_interval(dt, dw), done, elapsed, now.factors,
         plural(now.factors), factor_rate, eta, devices);
  // This assignment zeroes the mark's device counters, so the copy has to follow it.
  mark = {now.wall, now.cpu, now.cycles, now.position, now.factors};
  for (uint32_t d = 0; d < max_devices; d++) mark.device_covered[d] = now.device_covered[d];
}


void print_status_line(run_state* run, uint64_t now_wall, uint64_t now_cpu, uint64_t now_cycles) {
  status_sample now = sample_run(run, now_wall);
  now.cpu = now_cpu;
  now.cycles = now_cycles;
  print_status_line_at(run, now);
}

void format_live_status(run_state* run, const status_sample& now, char* out, size_t size) {
  const run_settings& s = run->settings;
  live_samples& live = run->live;
  live.ring[live.next] = {now.wall, now.position, now.factors};
  std::copy(now.device_covered, now.device_covered + max_devices, live.ring[live.next].device_covered);
  // Once the ring is full, next points at the slot to be overwritten next, which is the oldest
  // sample. With 61 slots filled once a second, that sample is 60 seconds old.
  live.next = (live.next + 1) % live_window;
  if (live.count < live_window) live.count++;
  // The oldest reading of a full window, or else the sieve's start.
  const live_sample& from = live.count < live_window ? live.start : live.ring[live.next];
  const double dp = static_cast<double>(now.position - from.position);
  const double dw = static_cast<double>(now.wall - from.wall);
  // "unknown" remains when there is no progress to go by or the estimate is too long.
  char rate[64], factor_rate[48], left[32] = "unknown";
  format_rate(ratio_over_interval(dp, dw), rate, sizeof rate);
  format_factor_rate(now.factors - from.factors, dw, factor_rate, sizeof factor_rate);
  // The time left rather than the date, so that the line fits 80 columns.
  if (now.position >= s.pmax) {
    format_duration(0, left, sizeof left);
  } else if (dp > 0 && dw >= shortest_measured_usec) {
    // With 5e9 left, dp = 1e9 and dw = 60e6 this is 300e6 microseconds, shown as 0:05:00.
    const double usec_left = static_cast<double>(s.pmax - now.position) * dw / dp;
    // Whole seconds, rounded up: 0:00:00 only once done. Past a century the
    // figure means nothing.
    if (usec_left < 3.2e15) format_duration(static_cast<uint64_t>(std::ceil(usec_left / 1e6)) * 1000000u, left, sizeof left);
  }
  const double done = ratio(100.0 * static_cast<double>(now.position - s.pmin), static_cast<double>(s.pmax - s.pmin));
  int used = snprintf(out, size, "p=%" PRIu64 " %.1f%% %s p/sec %u factor%s %s ETA %s", now.position, done, rate,
                      now.factors, plural(now.factors), factor_rate, left);
  // Stops on a negative result from snprintf or once the line has filled out, so the size passed
  // below stays positive.
  for (uint32_t d = 0; d < run->device_count && used >= 0 && static_cast<size_t>(used) < size; d++) {
    char device_rate[32];
    format_rate(ratio_over_interval(static_cast<double>(now.device_covered[d] - from.device_covered[d]), dw),
                device_rate, sizeof device_rate);
    used += snprintf(out + used, size - static_cast<size_t>(used), " device %u %s", run->device_numbers[d], device_rate);
  }
}

void show_live_status(run_state* run, uint64_t now_wall) {
  const status_sample now = sample_run(run, now_wall);
  char line[512];
  format_live_status(run, now, line, sizeof line);
  // Moves even when the console refuses the line.
  run->last_live_wall = now_wall;
  if (!console_queue_show_status(line)) run->live_status = false;
}

void print_count_and_sum(run_state* run) { print_count_and_sum_of(run_totals(run)); }

void print_count_and_sum_of(candidate_tally totals) {
  fprintf(stderr, "count=%" PRIu64 ",sum=0x%016" PRIx64 "\n", totals.count, totals.sum);
}

// The rates count only what this run covered, from start_position, unlike the share done on the
// status lines.
void print_final_statistics_at(const run_state* run, uint64_t final_position, uint64_t end_wall,
                               uint64_t end_cpu) {
  const uint64_t program_start_wall = run->program_start_wall, program_start_cpu = run->program_start_cpu;
  const uint64_t sieve_start_wall = run->sieve_start_wall, sieve_start_cpu = run->sieve_start_cpu;
  double span = static_cast<double>(final_position - run->start_position);
  double init_wall = static_cast<double>(sieve_start_wall - program_start_wall);
  double sieve_wall = static_cast<double>(end_wall - sieve_start_wall);
  double sieve_cpu = static_cast<double>(end_cpu - sieve_start_cpu);
  // The ratio is per microsecond, hence the factor 1e6: a span of 3e9 in 60e6 microseconds is
  // 50000000 p/sec. A zero sieve time gives 0.
  fprintf(stderr, "Elapsed time: %.2f sec. (%.2f init + %.2f sieve) at %.0f p/sec.\n",
          static_cast<double>(end_wall - program_start_wall) / 1e6, init_wall / 1e6, sieve_wall / 1e6,
          ratio(span, sieve_wall) * 1e6);
  fprintf(stderr, "Processor time: %.2f sec. (%.2f init + %.2f sieve) at %.0f p/sec.\n",
          static_cast<double>(end_cpu) / 1e6, static_cast<double>(sieve_start_cpu) / 1e6, sieve_cpu / 1e6,
          ratio(span, sieve_cpu) * 1e6);
  // The init figure takes the processor time from program_start_cpu, not
  // from process start: the loader's time before main lies outside the
  // init wall time and made a short start-up look many processors busy.
  fprintf(stderr, "Average processor utilization: %.2f (init), %.2f (sieve)\n",
          ratio(static_cast<double>(sieve_start_cpu - program_start_cpu), init_wall),
          ratio_over_interval(sieve_cpu, sieve_wall));
}

// Reads each clock once, so that the three lines agree with one another.
void print_final_statistics(const run_state* run, uint64_t final_position) {
  uint64_t end_wall = wall_clock_usec();
  uint64_t end_cpu = process_cpu_usec();
  print_final_statistics_at(run, final_position, end_wall, end_cpu);
}
