// The status line, the count and sum line and the timing lines.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "driver/run_state.h"

// Sets last_report at the sieve start: the given readings, the cycle
// counter and the factors found so far.
void report_mark_start(run_state* run, uint64_t wall, uint64_t cpu, uint64_t position);
// Prints one status line on stderr for the pool's position and moves
// last_report to the readings.
void print_status_line(run_state* run, uint64_t now_wall, uint64_t now_cpu, uint64_t now_cycles);
// The live status line, drawn through the console queue, for the pool's
// position now: position, share done, and over the last minute p/sec,
// factors and their rate, and the ETA. Sets live_status false when the
// console cannot show it, so that the periodic lines take over.
void show_live_status(run_state* run, uint64_t now_wall);
// At a status line: judges the interval through stop_rate_exceeded and, when
// it ends the run, prints the reason and requests the stop that Ctrl-C
// requests. True when it did.
bool stop_rate_check(run_state* run, uint64_t now_wall);
// "count=...,sum=0x..." of run_totals, or of the totals given, on stderr.
void print_count_and_sum(run_state* run);
void print_count_and_sum_of(candidate_tally totals);
// The speed part of a status line for a rate in candidates per microsecond:
// writes e.g. "12.50M" (number and unit) into out.
void format_rate(double rate, char* out, size_t size);
// "h:mm:ss", hours unbounded.
void format_duration(uint64_t usec, char* out, size_t size);
// The three timing lines, with the clocks read now.
void print_final_statistics(const run_state* run, uint64_t final_position);
