// The three clocks of the run.
#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>

// Microseconds of wall-clock time, monotonic; differences only.
uint64_t wall_clock_usec();
// Microseconds of processor time of all threads, counted from process start.
uint64_t process_cpu_usec();
// The time-stamp counter.
uint64_t read_cycle_counter();
// Seconds of the steady clock since begin, for timing a stretch of work.
double seconds_since(std::chrono::steady_clock::time_point begin);
// The local time of a calendar time, as localtime_r gives it; false when
// the time cannot be told.
bool local_time_of(time_t when, tm* local);
