#include "driver/status.h"
uint64_t program_start_wall, sieve_start_wall, sieve_start_cpu;
report_mark_record report_mark;
void print_status_line(uint64_t, uint64_t, uint64_t) {}
void format_rate(double, char* out, size_t size) { if (size) out[0] = 0; }
void print_count_and_sum() {}
void print_final_statistics(uint64_t) {}
