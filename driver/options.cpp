/*
 * Turns option codes and their argument texts into fields of the run's settings, and prints the
 * help. The scanner gets its codes from option_table and short_options; handle_option stores the
 * driver's own and forwards other codes to the search. The driver's handlers return a result code
 * instead of printing, and argument_error_kind and argument_error_note supply the words for it. A
 * refused argument leaves the earlier setting in place. Options take effect one at a time in the
 * order given, which matters for -t 0 and --gpu.
 */
#include "driver/options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include "base/numeric_args.h"
#include "driver/settings.h"
#include "search/search_options.h"

// Rows in the order of the help text; the scanner returns the code itself
// for every row (no flag pointers).
const struct option option_table[] = {
    {"pmin", required_argument, nullptr, 'p'},
    {"pmax", required_argument, nullptr, 'P'},
    {"qmax", required_argument, nullptr, 'Q'},
    {"blocksize", required_argument, nullptr, 'B'},
    {"chunksize", required_argument, nullptr, 'C'},
    {"blocks", required_argument, nullptr, option_code_blocks},
    {"checkpoint", required_argument, nullptr, 'c'},
    {"restart", no_argument, nullptr, option_code_restart},
    {"estimate", no_argument, nullptr, option_code_estimate},
    {"report", required_argument, nullptr, 'r'},
    {"status", required_argument, nullptr, option_code_status},
    {"stop-rate", required_argument, nullptr, option_code_stop_rate},
    {"threads", required_argument, nullptr, 't'},
    {"priority", required_argument, nullptr, 'z'},
    {"gpu", optional_argument, nullptr, option_code_gpu},
    {"list-devices", no_argument, nullptr, option_code_list_devices},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"nmin", required_argument, nullptr, 'n'},
    {"nmax", required_argument, nullptr, 'N'},
    {"input", required_argument, nullptr, 'i'},
    {"output", required_argument, nullptr, 'o'},
    {"factors", required_argument, nullptr, 'f'},
    {"quiet", no_argument, nullptr, 'q'},
    {"factorial", no_argument, nullptr, 'x'},
    {"primorial", no_argument, nullptr, 'y'},
    {"sse2", no_argument, nullptr, option_code_sse2},
    {"no-sse2", no_argument, nullptr, option_code_no_sse2},
    {"avx2", no_argument, nullptr, option_code_avx2},
    {"avx512", no_argument, nullptr, option_code_avx512},
    {"ifma", no_argument, nullptr, option_code_ifma},
    {nullptr, 0, nullptr, 0},
};

// A colon marks a letter that takes an argument, so this must agree with option_table: p with its
// colon goes with required_argument, h without one with no_argument. Options with an option_code_
// value have no letter and appear only in the table.
const char short_options[] = "p:P:Q:B:C:c:r:t:z:hVn:N:i:o:f:qxy";

namespace {

// Stores nice level + 1, so that 0 can mean "leave the priorities alone".
int handle_priority(run_settings* settings, const char* argument) {
  struct named_level {
    const char* name;
    uint32_t stored;
  };
  // Each level is stored one higher: idle is nice 19, stored as 20, and low is 10, stored as 11.
  // The name none stores 0, which also cancels a priority set earlier.
  static constexpr named_level named_levels[] = {{"idle", 20}, {"low", 11}, {"normal", 1}, {"none", 0}};
  for (const named_level& level : named_levels) {
    if (strcmp(argument, level.name) == 0) {
      settings->priority = level.stored;
      return arg_accepted;
    }
  }
  uint32_t nice_level = 0;
  // A number goes the same way as a name: 10 is stored as 11, just as low is.
  int code = parse_u32_arg(&nice_level, argument, 0, 19);
  if (code == arg_accepted) settings->priority = nice_level + 1;
  return code;
}

// Takes the result of a parse already done by the caller and passes it through unchanged. Only an
// accepted value sets the flag, even one equal to the default; print_settings_notices reads it to
// warn when the block sieve is not in use.
int note_block_option(run_settings* settings, int result) {
  if (result == arg_accepted) settings->block_options_given = true;
  return result;
}

// Seconds per factor: a decimal number from 0 (off) to 10^9, fractions
// allowed, as 0.25, 30 or 1.5e3.
// --gpu: none (the first GPU, else the first device), "all", or device
// numbers separated by commas, each once. Refused whole, settings untouched.
int handle_device_list(run_settings* settings, const char* argument) {
  // A bare --gpu arrives as nullptr, while "--gpu=" gives an empty text, which fails below as an
  // empty item.
  if (!argument) {
    settings->gpu = gpu_first;
    return arg_accepted;
  }
  if (strcmp(argument, "all") == 0) {
    settings->gpu = gpu_all;
    return arg_accepted;
  }
  uint32_t list[max_devices];
  uint32_t count = 0;
  for (const char* item = argument;;) {
    const char* comma = strchr(item, ',');
    const size_t length = comma ? static_cast<size_t>(comma - item) : strlen(item);
    // Catches an empty text, ",1", "1,,2" and "1,": after a final comma, item points at the
    // terminator and the length is 0.
    if (length == 0) return arg_device_empty;
    char text[32];
    if (length >= sizeof text) return arg_invalid;
    memcpy(text, item, length);
    text[length] = 0;
    uint32_t number = 0;
    const int code = parse_u32_arg(&number, text, 0, max_device_number);
    if (code != arg_accepted) return code;
    // Compares values, not texts, so "1,0x1" is a repeat. This runs before the room check, so a
    // full list followed by a repeat reports the repeat.
    for (uint32_t i = 0; i < count; i++)
      if (list[i] == number) return arg_device_repeated;
    // Keeps the store below inside the array: max_devices different numbers are accepted, one more
    // is out of range.
    if (count == max_devices) return arg_out_of_range;
    list[count++] = number;
    if (!comma) break;
    item = comma + 1;
  }
  settings->gpu = gpu_listed;
  settings->gpu_count = count;
  std::copy(list, list + count, settings->gpu_list);
  return arg_accepted;
}

int handle_stop_rate(run_settings* settings, const char* argument) {
  constexpr double longest = 1e9;
  if (argument[0] == '\0' || !(argument[0] == '.' || (argument[0] >= '0' && argument[0] <= '9'))) {
    // A sign, a blank or a word ("inf", "nan") is no number of seconds.
    return argument[0] == '-' ? arg_out_of_range : arg_invalid;
  }
  char* end = nullptr;
  double value = strtod(argument, &end);
  // The whole text must be used up: "30s" stops at the s, and "." converts nothing and leaves end
  // at the start. "1e999" overflows to infinity and is reported as invalid, while "2e9" is finite
  // and gets out of range from the next test.
  if (*end != '\0' || !std::isfinite(value)) return arg_invalid;
  if (value > longest) return arg_out_of_range;
  settings->stop_rate = value;
  return arg_accepted;
}

}  // namespace

int handle_option(run_state* run, int code, const char* argument, const char* source) {
  run_settings& settings = run->settings;
  // This first switch settles the codes that need no argument or check it themselves. A new driver
  // option that takes one must join the cases that break, or it goes to the search's handler; it
  // also needs a case in the second switch, or its text is read as a priority.
  switch (code) {
    case option_code_rejected: return arg_rejected;
    case 'h': settings.help = true; return arg_accepted;
    case 'V': settings.version = true; return arg_accepted;
    case option_code_restart: settings.restart = true; return arg_accepted;
    case option_code_list_devices: settings.list_devices = true; return arg_accepted;
    case option_code_estimate: settings.estimate = true; return arg_accepted;
    case option_code_status:
      if (argument && strcmp(argument, "live") == 0) {
        settings.status_lines = false;
      } else if (argument && strcmp(argument, "lines") == 0) {
        settings.status_lines = true;
      } else {
        return arg_invalid;
      }
      return arg_accepted;
    // Handled before the null check below, because --gpu may come without a list.
    case option_code_gpu: return handle_device_list(&settings, argument);
    case 'p': case 'P': case 'Q': case 'B': case 'C': case option_code_blocks:
    case 'c': case 'r': case 't': case 'z': case option_code_stop_rate: break;
    default: return search_handle_option(&run->search.settings, code, argument, source);
  }
  // Every driver option left takes an argument; the readers always give
  // one, but a direct caller might not.
  if (!argument) return arg_invalid;
  switch (code) {
    case 'p': return parse_u64_arg(&settings.pmin, argument, 3, p_limit - 1);
    // The search needs p < 2^62; saying so here names the option.
    case 'P': return parse_u64_arg(&settings.pmax, argument, 4, p_limit - 1);
    case 'Q': return parse_u32_arg(&settings.qmax, argument, 3, 2147483648u);
    case 'B': return note_block_option(&settings, parse_u32_arg(&settings.blocksize, argument, 1024, 134217728));
    case 'C': return note_block_option(&settings, parse_u32_arg(&settings.chunksize, argument, 16, 131072));
    case option_code_blocks: return note_block_option(&settings, parse_u32_arg(&settings.blocks, argument, 2, 4));
    case option_code_stop_rate: return handle_stop_rate(&settings, argument);
    case 'c': return parse_u32_arg(&settings.checkpoint, argument, 0, UINT32_MAX);
    case 'r': return parse_u32_arg(&settings.report, argument, 0, UINT32_MAX);
    // 0, the device alone, only once --gpu is given (on the command line
    // before it, or in the configuration file, which is read first).
    case 't': {
      // Parsed into a local first, so that a refused 0 never reaches settings.threads. With no gpu
      // line in the configuration file, "--gpu -t 0" is accepted and "-t 0 --gpu" is not, as
      // settings.gpu is still gpu_none when -t is handled.
      uint32_t threads = 0;
      int result = parse_u32_arg(&threads, argument, 0, max_threads);
      if (result != arg_accepted) return result;
      if (threads == 0 && settings.gpu == gpu_none) return arg_threads_need_gpu;
      settings.threads = threads;
      return arg_accepted;
    }
    default: return handle_priority(&settings, argument);  // 'z'
  }
}

// arg_accepted and arg_rejected give nullptr, so a caller must test the result before printing it
// as text.
const char* argument_error_kind(int result) {
  switch (result) {
    case arg_invalid: case arg_device_repeated: case arg_device_empty: return "invalid";
    case arg_out_of_range: return "out of range";
    case arg_fractional: return "fractional";
    case arg_threads_need_gpu: return "out of range";
    default: return nullptr;
  }
}

// Gives a text for every result, unlike argument_error_kind, so it can be printed without a test.
// Each note brings its own leading blank.
const char* argument_error_note(int result) {
  switch (result) {
    case arg_fractional: return " (not a whole number)";
    case arg_device_repeated: return " (a device named twice)";
    case arg_device_empty: return " (an empty item)";
    case arg_threads_need_gpu: return " (0 threads, the device alone, needs --gpu or a gpu line before it)";
    default: return "";
  }
}

// *seen must start at 0 for each layer, since it gathers the modes across calls: value 1 for -x, 2
// for -y. Giving -x twice leaves it at 1; -x and then -y makes 3, the conflict.
bool mode_options_conflict(unsigned* seen, int code) {
  if (code != 'x' && code != 'y') return false;
  *seen |= code == 'x' ? 1u : 2u;
  return *seen == 3u;
}

int settings_refused(const char* program) {
  fprintf(stderr, "Try `%s --help' for the options and their defaults.\n", program);
  return 1;
}

void print_help() {
  // The built-in defaults, whatever the file and the command line set.
  const run_settings defaults;
  puts("Usage: corvane [-x|-y] [-n N0] -N N1 [-p P0] [-P P1] [-o FILE] [options]  (a new sieve)");
  puts("   or: corvane -i FILE [-o FILE] [-p P0] [-P P1] [options]  (go on from a sieve file)");
  puts("Numbers: 1000000, 1e6, 1.5e6, 0x10, and the suffixes K M G T P (10^3..10^15),");
  puts("k m g t p (2^10..2^50), eX (times 10^X) and bX (times 2^X): 4K=4000, 4k=4096.");
  puts("-p --pmin=P0       Sieve start: 3 <= P0 <= p (default P0=3)");
  puts("-P --pmax=P1       Sieve end: p < P1 < 2^62 (default P1=P0+10^9)");
  puts("-Q --qmax=Q1       Sieve only with odd primes q < Q1 <= 2^31 (default Q1=sqrt(P1))");
  // Defaults are printed from the fields, so a changed default shows here by itself; limits such
  // as 2^31 are written out in the texts and must be kept in step with handle_option.
  printf("-B --blocksize=N   Block sieve, for Q1 < sqrt(P1): blocks of N bytes (default N=%d)\n",
         static_cast<int>(defaults.blocksize));
  printf("-C --chunksize=N   Block sieve: hand out chunks of N bytes (default N=%d)\n",
         static_cast<int>(defaults.chunksize));
  printf("   --blocks=N      Block sieve: up to N blocks ahead (default N=%d)\n", static_cast<int>(defaults.blocks));
  printf("-c --checkpoint=N  Checkpoint every N seconds, 0: at start and end only (default N=%d)\n",
         static_cast<int>(defaults.checkpoint));
  puts("   --restart       Start over, replacing the checkpoint found here");
  puts("   --estimate      Time a few seconds of this run, print its expected time, factors and survivors, exit");
  printf("-r --report=N      Report status every N seconds, 0: never (default N=%d)\n", static_cast<int>(defaults.report));
  puts("   --status=S      On a terminal, S=live: one line rewritten every second; lines: every N (default live)");
  puts("   --stop-rate=S   Stop as on Ctrl-C once a status interval takes over S seconds per factor");
  printf("-t --threads=N     Start N child threads, 1 <= N <= %u, 0 after --gpu (default N=%d)\n", max_threads,
         static_cast<int>(defaults.threads));
  puts("-z --priority=N    Run at nice level N (0..19) or idle=19, low=10, normal=0 (default: unchanged)");
  puts("   --gpu[=LIST]    Screen on OpenCL devices too: N, N,N,... or all (default: the first GPU, else the first device)");
  puts("   --list-devices  List the OpenCL platforms and devices with their numbers, then exit");
  puts("-h --help          Print this help");
  puts("-V --version       Print the version and build lines");
  search_print_help();
}
