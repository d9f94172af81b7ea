// The "cvconfig.txt" layer of the settings: one option per line by its
// exact long name, read through the one table of options.
#pragma once
#include <cstdio>

#include "driver/run_state.h"

// Reads the options of file (named file_name in messages) into run.
// Returns -1 to go on, or 1 after the line that says why it refused.
int config_file_read(run_state* run, FILE* file, const char* file_name);
// The line that says the file could not be read at line; returns 1.
int config_file_unreadable(const char* file_name, uint64_t line, int error_number);
