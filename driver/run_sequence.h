// The whole run on the main thread: start-up, main loop, shutdown.
#pragma once
#include <cstdint>

#include "base/os_services.h"

// The odd first candidate of this run.
extern uint64_t start_position;
// The report and checkpoint periods in microseconds.
extern uint64_t report_period_usec;
extern uint64_t checkpoint_period_usec;

void stop_signal_handler(int signal_number);
void print_banner();

using process_priority_setter = void (*)(os_priority_level level);
// Completes run_settings in place after they were read: default pmax,
// the periods, chunk size against threads, the process priority (through
// set_process_priority), qmax against pmax. Returns -1 to go on, else the
// exit status (its message printed).
int settings_complete(process_priority_setter set_process_priority = os_set_process_priority);
// The main loop's wait until wake_up, in whole milliseconds rounded up,
// computed in 32 bits: never more than 4294967.
uint32_t wait_milliseconds(uint64_t wake_up, uint64_t now_wall);

// Returns the exit status.
int run_main(int argc, char** argv);
