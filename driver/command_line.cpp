// The command-line layer, on glibc's getopt_long with its permutation,
// POSIXLY_CORRECT and unique-prefix long options.
#include <cstdio>
#include "driver/numeric_args.h"
#include "driver/options.h"

int command_line_read(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "";
  // optind = 0 makes glibc start afresh (and look at POSIXLY_CORRECT
  // again), so the loop can be run more than once in a process.
  optind = 0;
  opterr = 1;
  for (;;) {
    int long_index = -1;
    int code = getopt_long(argc, argv, short_options, option_table, &long_index);
    if (code == -1) break;
    int result = handle_option(code, optarg, nullptr);
    if (result == arg_accepted) continue;
    const char* argument = optarg ? optarg : "";
    if (long_index == -1) {
      if (result == arg_invalid) fprintf(stderr, "%s: invalid argument -%c %s\n", program, code, argument);
      if (result == arg_out_of_range) fprintf(stderr, "%s: out of range argument -%c %s\n", program, code, argument);
    } else {
      const char* name = option_table[long_index].name;
      if (result == arg_invalid) fprintf(stderr, "%s: invalid argument --%s %s\n", program, name, argument);
      if (result == arg_out_of_range) fprintf(stderr, "%s: out of range argument --%s %s\n", program, name, argument);
    }
    // Anything else (the scanner's rejection) has its diagnostic already.
    return 1;
  }
  for (int index = optind; index < argc; index++) {
    int result = handle_option(option_code_non_option, argv[index], nullptr);
    if (result == arg_accepted) continue;
    if (result == arg_invalid) fprintf(stderr, "%s: invalid non-option argument %s\n", program, argv[index]);
    if (result == arg_out_of_range) fprintf(stderr, "%s: out of range non-option argument %s\n", program, argv[index]);
    return 1;
  }
  return -1;
}
