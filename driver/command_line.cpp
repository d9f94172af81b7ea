// The command-line layer, on glibc's getopt_long with its permutation,
// POSIXLY_CORRECT and unique-prefix long options.
#include "driver/command_line.h"

#include <cstdio>

#include "base/numeric_args.h"
#include "driver/options.h"

namespace {

// Prints "PROGRAM: invalid argument -t x" and its kind for the other codes;
// nothing for the scanner's rejection, whose diagnostic is printed already.
void print_argument_error(const char* program, int result, const char* option_text, const char* argument) {
  const char* kind = argument_error_kind(result);
  if (!kind) return;
  fprintf(stderr, "%s: %s argument %s %s%s\n", program, kind, option_text, argument, argument_error_note(result));
}

}  // namespace

int command_line_read(run_state* run, int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "";
  // optind = 0 makes glibc start afresh (and look at POSIXLY_CORRECT
  // again), so the loop can be run more than once in a process.
  optind = 0;
  opterr = 1;
  unsigned modes_seen = 0;
  for (;;) {
    int long_index = -1;
    int code = getopt_long(argc, argv, short_options, option_table, &long_index);
    if (code == -1) break;
    if (mode_options_conflict(&modes_seen, code)) {
      fprintf(stderr, "%s: -x (factorial) and -y (primorial) given together: choose one mode\n", program);
      return settings_refused(program);
    }
    int result = handle_option(run, code, optarg, nullptr);
    if (result == arg_accepted) {
      run->command_options.push_back({code, optarg});
      continue;
    }
    const char* argument = optarg ? optarg : "";
    char option_text[64];
    if (long_index == -1)
      snprintf(option_text, sizeof option_text, "-%c", code);
    else
      snprintf(option_text, sizeof option_text, "--%s", option_table[long_index].name);
    print_argument_error(program, result, option_text, argument);
    return settings_refused(program);
  }
  // Nothing takes a bare word, so a left-over argument is a mistake (a
  // value without its option, or a typo) that must not pass unnoticed.
  for (int index = optind; index < argc; index++) {
    int result = handle_option(run, option_code_non_option, argv[index], nullptr);
    if (result == arg_accepted) continue;
    const char* kind = argument_error_kind(result);
    if (kind) fprintf(stderr, "%s: %s non-option argument %s\n", program, kind, argv[index]);
    return settings_refused(program);
  }
  return -1;
}
