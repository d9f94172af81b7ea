// The command-line layer, on getopt_long with glibc's behaviour: its
// permutation, POSIXLY_CORRECT and unique-prefix long options.
#include "driver/command_line.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// A word that --gpu would take after "=": device numbers, a list of them, or all.
bool is_device_number(const char* word) {
  if (!*word) return false;
  if (strcmp(word, "all") == 0) return true;
  for (; *word; word++)
    if ((*word < '0' || *word > '9') && *word != ',') return false;
  return true;
}

// The scanner's rejection of the element text, in glibc's words, printed
// here rather than by the library so that the line is the same on every
// system (Windows's getopt_long words it otherwise, and under its own name
// for the program). short_option is getopt's optopt.
void print_scanner_rejection(const char* program, const char* text, int short_option) {
  if (text[0] == '-' && text[1] == '-') {
    const std::string element = text + 2;
    const std::string name = element.substr(0, element.find('='));
    const bool with_value = element.find('=') != std::string::npos;
    const option* exact = nullptr;
    std::vector<const option*> prefixed;
    for (const option* o = option_table; o->name; o++) {
      if (name == o->name) exact = o;
      if (std::string(o->name).compare(0, name.size(), name) == 0) prefixed.push_back(o);
    }
    const option* chosen = exact ? exact : prefixed.size() == 1 ? prefixed[0] : nullptr;
    if (!chosen && prefixed.size() > 1) {
      fprintf(stderr, "%s: option '%s' is ambiguous; possibilities:", program, text);
      for (const option* o : prefixed) fprintf(stderr, " '--%s'", o->name);
      fprintf(stderr, "\n");
    } else if (!chosen) {
      fprintf(stderr, "%s: unrecognized option '%s'\n", program, text);
    } else if (with_value && chosen->has_arg == no_argument) {
      fprintf(stderr, "%s: option '--%s' doesn't allow an argument\n", program, chosen->name);
    } else {
      fprintf(stderr, "%s: option '--%s' requires an argument\n", program, chosen->name);
    }
    return;
  }
  const char* known = short_option > 0 ? strchr(short_options, short_option) : nullptr;
  if (known && known[1] == ':')
    fprintf(stderr, "%s: option requires an argument -- '%c'\n", program, short_option);
  else
    fprintf(stderr, "%s: invalid option -- '%c'\n", program, short_option);
}

}  // namespace

int command_line_read(run_state* run, int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "";
  // optind = 0 makes glibc start afresh (and look at POSIXLY_CORRECT
  // again), so the loop can be run more than once in a process.
  optind = 0;
  opterr = 0;
  unsigned modes_seen = 0;
  for (;;) {
    int long_index = -1;
    const int element = optind == 0 ? 1 : optind;
    int code = getopt_long(argc, argv, short_options, option_table, &long_index);
    if (code == -1) break;
    if (code == '?' || code == ':') {
      // A rejected long option is the element before optind; a short one
      // is named by optopt.
      const char* text = optind > element && optind - 1 < argc ? argv[optind - 1] : "";
      if (text[0] == '-' && text[1] == '-' && optopt == 0)
        print_scanner_rejection(program, text, 0);
      else if (optopt != 0 && !(text[0] == '-' && text[1] == '-'))
        print_scanner_rejection(program, "", optopt);
      else
        print_scanner_rejection(program, text, optopt);
      return settings_refused(program);
    }
    if (mode_options_conflict(&modes_seen, code)) {
      fprintf(stderr, "%s: -x (factorial) and -y (primorial) given together: choose one mode\n", program);
      return settings_refused(program);
    }
    // --gpu takes its number only after "=": the word after a bare --gpu
    // (the next to be scanned) is no device, and would be refused as a
    // stray word without saying why.
    if (code == option_code_gpu && !optarg && optind < argc && is_device_number(argv[optind])) {
      fprintf(stderr, "%s: --gpu takes its device number after `=': write --gpu=%s\n", program, argv[optind]);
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
