// The one table of options shared by "cvconfig.txt" and the command line,
// the option handlers and the help text; the layers that read them are
// config_file.h and command_line.h.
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
  option_code_list_devices = 260,
  option_code_estimate = 261,
  option_code_status = 262
};
// The code of an option the scanner rejected.
enum : int { option_code_rejected = '?' };
// A handler's result beside those of base/numeric_args.h: -t 0 (the device
// alone) before any --gpu, an argument out of range with a note of its own;
// a device list that names a device twice, or has an empty item.
enum : int { arg_threads_need_gpu = -5, arg_device_repeated = -20, arg_device_empty = -21 };

extern const struct option option_table[];
extern const char short_options[];

// Driver handler: handles the driver's codes into run->settings and passes
// the rest to search_handle_option with the search's settings. source is
// the configuration file's name, or nullptr for the command line (then text
// arguments are stored without copying).
int handle_option(run_state* run, int code, const char* argument, const char* source);

// The word that an error message puts before "argument" for a handler's
// result: "invalid", "out of range", "fractional"; nullptr for the rest.
const char* argument_error_kind(int result);
// What the message adds after the argument: " (not a whole number)" and
// the like, "" for most.
const char* argument_error_note(int result);

// For the readers, per layer: notes a mode option (-x, -y) in *seen and
// returns true when the layer has now been given both, which is refused.
bool mode_options_conflict(unsigned* seen, int code);

// The line that follows every refusal of the settings, as "Try `PROGRAM
// --help' for ...", on stderr; returns the exit status 1.
int settings_refused(const char* program);

// The help text: every option with its built-in default.
void print_help();
