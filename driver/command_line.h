// The command-line layer of the settings, on glibc's getopt_long.
#pragma once

#include "driver/run_state.h"

// Reads the options of argv into run. Returns -1 to go on, or the exit
// status to end with (1 after the refusal, its line and the hint printed).
int command_line_read(run_state* run, int argc, char** argv);
