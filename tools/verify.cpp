// corvane-verify: checks the lines of factors files with GMP.
#include <getopt.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/os_files.h"
#include "base/version.h"
#include "tools/factor_check.h"
#include "tools/factor_lines.h"
#include "tools/tool_common.h"

namespace {

const char usage_text[] =
    "Usage: corvane-verify [options] FACTORS_FILE...\n"
    "Checks every factor line `p | n!+-1' or `p | n#+-1' with GMP: that p divides\n"
    "the term, and whether p is a probable prime.\n"
    "  -x --factorial    every line must be factorial (n!)\n"
    "  -y --primorial    every line must be primorial (n#)\n"
    "  -t --threads=N    use N threads (default: all cores)\n"
    "  -q --quiet        no progress lines and no line per composite divisor\n"
    "  -h --help         print this help\n"
    "  -V --version      print the version and build lines\n"
    "Exit status 0 when every line divides its term, 1 otherwise.\n";

// A message held back until all checks are done; file is an index into the set's names.
struct report {
  uint32_t file, line;
  std::string text;
};

}  // namespace

// Reads all files into one set, checks the lines of the wanted mode in a single batch, and
// collects every complaint as a report, so that the output can be sorted by position before the
// summary.
int main(int argc, char** argv) {
  os_utf8_arguments(&argc, &argv);
  static const option long_options[] = {
      {"factorial", no_argument, nullptr, 'x'}, {"primorial", no_argument, nullptr, 'y'},
      {"threads", required_argument, nullptr, 't'}, {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, 'h'},       {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0}};
  // 0 accepts both modes; when -x and -y are both given, the last one wins.
  char wanted_mode = 0;
  // Stays 0 without -t; parse_thread_count refuses 0, so the two cases can't be confused.
  unsigned threads = 0;
  bool quiet = false;
  for (int c; (c = getopt_long(argc, argv, "xyt:qhV", long_options, nullptr)) != -1;) {
    switch (c) {
      case 'x': wanted_mode = factorial_char; break;
      case 'y': wanted_mode = primorial_char; break;
      case 't':
        if (!parse_thread_count(optarg, &threads)) {
          fprintf(stderr, "corvane-verify: invalid thread count `%s'\n", optarg);
          return 1;
        }
        break;
      case 'q': quiet = true; break;
      case 'h': fputs(usage_text, stdout); return 0;
      case 'V': print_version_lines(stdout, "corvane-verify"); return 0;
      default: fputs(usage_text, stderr); return 1;
    }
  }
  if (optind >= argc) {
    fputs(usage_text, stderr);
    return 1;
  }

  int status = 0;
  factor_file_set set;
  for (int i = optind; i < argc; i++) {
    std::string error;
    // Malformed lines count too, so a file holding nothing else isn't called empty. An empty file
    // gets a message but leaves the status alone.
    size_t before = set.lines.size() + set.malformed.size();
    if (read_factor_file(argv[i], &set, &error) != 0) {
      fprintf(stderr, "corvane-verify: %s\n", error.c_str());
      // The loop goes on, so that each unreadable file is named before the exit below.
      status = 1;
    } else if (set.lines.size() + set.malformed.size() == before) {
      fprintf(stderr, "corvane-verify: `%s' holds no factor lines\n", argv[i]);
    }
  }
  // A file that cannot be read leaves nothing to vouch for: a summary of
  // the others would read as the whole.
  if (status != 0) return status;

  std::vector<report> reports;
  for (const malformed_line& bad : set.malformed)
    reports.push_back({bad.file, bad.line, "malformed factor line `" + bad.text + "': " + bad.reason});

  // Lines of the other mode are reported, not checked.
  std::vector<factor_line> checked;
  for (const factor_line& line : set.lines) {
    if (wanted_mode && line.mode != wanted_mode)
      reports.push_back({line.file, line.line,
                         "wrong mode: " + format_factor_line(line) + " is " + mode_name(line.mode) + ", not " +
                             mode_name(wanted_mode)});
    else
      checked.push_back(line);
  }
  check_options options;
  options.threads = threads;
  options.progress = !quiet;
  options.program = "corvane-verify";
  // verdicts[i] belongs to checked[i]; the loop below relies on the two having the same order.
  std::vector<factor_verdict> verdicts = check_factor_lines(checked, options);

  uint32_t verified = 0, composite = 0;
  for (size_t i = 0; i < checked.size(); i++) {
    const factor_line& line = checked[i];
    // A line counts as verified only after passing both this test and the next; each failure
    // leaves one report and skips the counters.
    if (!verdicts[i].divides) {
      reports.push_back({line.file, line.line, "wrong factor: " + format_factor_line(line) + " is false"});
      continue;
    }
    if (verdicts[i].term_itself) {
      reports.push_back({line.file, line.line,
                         "the term itself: " + format_factor_line(line) + " names the term as its own factor"});
      continue;
    }
    verified++;
    // A composite divisor still divides its term, so it stays verified and doesn't affect the exit
    // status. With -q its line is dropped, but the summary still counts it.
    if (!verdicts[i].probable_prime) {
      composite++;
      if (!quiet) reports.push_back({line.file, line.line, "composite divisor: " + format_factor_line(line)});
    }
  }
  // Reports were gathered by kind: malformed, wrong mode, then check results. Sorting puts them in
  // file and line order, and reports for the same line keep the order they were added in.
  std::stable_sort(reports.begin(), reports.end(), [](const report& a, const report& b) {
    return a.file != b.file ? a.file < b.file : a.line < b.line;
  });
  for (const report& r : reports) printf("%s:%" PRIu32 ": %s\n", set.names[r.file].c_str(), r.line, r.text.c_str());
  // Whatever wasn't verified is wrong: malformed lines, lines of the other mode, false factors and
  // terms naming themselves. With 10 parsed lines, 1 malformed and 8 verified, this gives 3.
  uint32_t wrong = uint32_t(set.lines.size() + set.malformed.size()) - verified;
  printf("%" PRIu32 " factor%s verified, %" PRIu32 " wrong, %" PRIu32 " composite\n", verified,
         verified == 1 ? "" : "s", wrong, composite);
  if (wrong) status = 1;
  return status;
}
