// The status line, the count and sum line and the timing lines.
#pragma once
#include <cstddef>
#include <cstdint>

struct report_mark_record {
  uint64_t wall = 0, cpu = 0, cycles = 0, position = 0;
};

extern uint64_t program_start_wall;
extern uint64_t sieve_start_wall;
extern uint64_t sieve_start_cpu;
extern report_mark_record report_mark;

// Prints one status line on stdout for the pool's position and moves
// report_mark to the readings.
void print_status_line(uint64_t now_wall, uint64_t now_cpu, uint64_t now_cycles);
// The same line for a given position (print_status_line reads it from the
// pool); kept apart so the figures can be checked without a pool.
void print_status_line_at(uint64_t position, uint64_t now_wall, uint64_t now_cpu, uint64_t now_cycles);
// The speed part of a status line for a rate in candidates per microsecond:
// writes e.g. "12.50M" (number and unit) into out.
void format_rate(double rate, char* out, size_t size);
// "count=...,sum=0x..." of run_totals, on stderr.
void print_count_and_sum();
// The three timing lines, with the clocks read now.
void print_final_statistics(uint64_t final_position);
// The same for given end readings.
void print_final_statistics_at(uint64_t final_position, uint64_t end_wall, uint64_t end_cpu);
