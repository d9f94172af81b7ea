// The whole run on the main thread: start-up, main loop, shutdown.
#pragma once
#include <cstdint>

#include "base/os_services.h"
#include "driver/run_state.h"

void print_banner();

using process_priority_setter_fn = void (*)(int nice_level);
// Completes run->settings in place after settings_check passed them: default
// pmax, the periods, chunk size against threads, the process priority
// (through set_process_priority), qmax against pmax. Prints nothing.
// Returns -1 to go on, or 1 for settings that settings_check would have
// refused.
int settings_complete(run_state* run, process_priority_setter_fn set_process_priority = os_set_process_priority);
// After the banner: the default pmax taken, and a warning when block-sieve
// options were given without the block sieve.
void print_settings_notices(const run_state* run);
// The main loop's wait until wake_up, in whole milliseconds rounded up,
// computed in 32 bits: never more than 4294967.
uint32_t wait_milliseconds(uint64_t wake_up, uint64_t now_wall);

// Reads "cvconfig.txt" (when it opens), then the command line, then prints
// the help or the version when asked for, then checks the settings as a
// whole (settings_check). Returns -1 to go on with the run, otherwise the
// exit status to end with (0 after help, 1 after a refusal, its one line
// and the hint already printed, and nothing else).
int settings_read(run_state* run, int argc, char** argv);

// The whole run, with its state in a record of its own. Returns the exit
// status.
int run_main(int argc, char** argv);
