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

// Prints one status line on stdout and moves report_mark to the readings.
void print_status_line(uint64_t now_wall, uint64_t now_cpu, uint64_t now_cycles);
// The speed part of a status line for dp/dw per microsecond: writes e.g.
// "12.50M" into out.
void format_rate(double rate, char* out, size_t size);
void print_count_and_sum();
void print_final_statistics(uint64_t final_position);
