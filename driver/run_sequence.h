// The whole run on the main thread: start-up, main loop, shutdown.
#pragma once
#include <cstdint>

// The odd first candidate of this run.
extern uint64_t start_position;

void stop_signal_handler(int signal_number);
void print_banner();
// Returns the exit status.
int run_main(int argc, char** argv);
