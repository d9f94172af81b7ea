// The status line's pieces on given readings, for the tests that check
// its figures without a run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "driver/status.h"

// Everything one status line is computed from.
struct status_sample {
  uint64_t wall = 0, cpu = 0, cycles = 0, position = 0;
  uint32_t factors = 0;     // found so far, resumed runs included
  time_t calendar_now = 0;  // the same moment on the calendar, for the ETA
  uint64_t device_covered[max_devices] = {};  // numbers of p each device has screened
};

// The same line for a given sample (print_status_line reads the pool, the
// factor count and the calendar); kept apart so that the figures can be
// checked without a run.
void print_status_line_at(run_state* run, const status_sample& now);

// Adds the sample to the live line's window and writes the line, its rates
// over the window's oldest sample, into out.
void format_live_status(run_state* run, const status_sample& now, char* out, size_t size);

// The stop rate's judgement of the interval since mark, ending at now_wall
// with factors found so far: true when it took more than stop_rate seconds
// per factor (stop_rate 0: never). An interval without a factor is judged
// once it lasts longer than stop_rate, since no factor can then bring it
// under; a shorter one is left open and judged with the next. A judged
// interval moves the mark to now. When true, *reason holds the line that
// says why the run stops.
bool stop_rate_exceeded(stop_rate_mark* mark, uint64_t now_wall, uint32_t factors, double stop_rate,
                        char* reason, size_t size);

// The factor rate of an interval: "0.0123 sec/factor" while factors come
// at least once a minute, else "12.5 factors/hour".
void format_factor_rate(uint32_t factors, double interval_usec, char* out, size_t size);

// The same for given end readings.
void print_final_statistics_at(const run_state* run, uint64_t final_position, uint64_t end_wall, uint64_t end_cpu);
