// The one table of options shared by "cvconfig.txt" and the command line,
// the option handlers, and the reading of both layers with the help text.
#pragma once
#include <cstdio>
#include <getopt.h>

#include "driver/run_state.h"
#include "search/search_options.h"

// Codes of the driver's options without a short letter (the search's own
// are in search/search_options.h).
enum : int {
  option_code_blocks = 256,
  option_code_restart = 257,
  option_code_stop_rate = 258,
  option_code_gpu = 259,
  option_code_list_devices = 260
};
// The code of an option the scanner rejected.
enum : int { option_code_rejected = '?' };

extern const struct option option_table[];
extern const char short_options[];

// Driver handler: handles the driver's codes into run->settings and passes
// the rest to search_handle_option with the search's settings. source is
// the configuration file's name, or nullptr for the command line (then text
// arguments are stored without copying).
int handle_option(run_state_record* run, int code, const char* argument, const char* source);

// The word that an error message puts before "argument" for a handler's
// result: "invalid", "out of range", "fractional"; nullptr for the rest.
const char* argument_error_kind(int result);

// For the readers, per layer: notes a mode option (-x, -y) in *seen and
// returns true when the layer has now been given both, which is refused.
bool mode_options_conflict(unsigned* seen, int code);

// The line that follows every refusal of the settings, as "Try `PROGRAM
// --help' for ...", on stderr; returns the exit status 1.
int settings_refused(const char* program);

// Reads "cvconfig.txt" (when it opens), then the command line, then prints
// the help or the version when asked for, then checks the settings as a
// whole (settings_check). Returns -1 to go on with the run, otherwise the
// exit status to end with (0 after help, 1 after a refusal, its one line
// and the hint already printed, and nothing else).
int settings_read(run_state_record* run, int argc, char** argv);

// The layers one at a time, with the same result convention, for callers
// that drive them separately (tests, fuzzers).
int config_file_read(run_state_record* run, FILE* file, const char* file_name);
int command_line_read(run_state_record* run, int argc, char** argv);
void print_help();
