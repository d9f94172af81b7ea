// corvane-apply: removes from an ABC sieve file every term that a checked
// factor line divides, and writes the result atomically.
#include <getopt.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/os_files.h"
#include "base/same_file.h"
#include "base/standard_streams.h"
#include "base/plural.h"
#include "base/version.h"
#include "tools/abc_file.h"
#include "tools/factor_check.h"
#include "tools/factor_lines.h"
#include "tools/tool_common.h"

namespace {

const char usage_text[] =
    "Usage: corvane-apply [options] SIEVE FACTORS_FILE... [-o OUT]\n"
    "   or: corvane-apply [options] SIEVE [FACTORS_FILE...] --n-range=A:B -o OUT\n"
    "Removes from the ABC sieve file SIEVE every term that a factor line divides;\n"
    "each line is checked with GMP first, and a wrong line is reported and not\n"
    "applied. Writes the result to OUT, or replaces SIEVE, atomically.\n"
    "  -o --output=OUT    write the result to OUT (default: replace SIEVE)\n"
    "     --n-range=A:B   keep only the terms with A <= n <= B: a valid ABC file of\n"
    "                     that part of SIEVE, for testing in batches (needs -o)\n"
    "  -t --threads=N     use N threads for the checks (default: all cores)\n"
    "  -q --quiet         no progress lines\n"
    "  -h --help          print this help\n"
    "  -V --version       print the version and build lines\n"
    "Exit status 0 when written, 2 when written but some lines were wrong and not\n"
    "applied, 1 on any error (nothing written).\n";

}  // namespace

int main(int argc, char** argv) {
  os_utf8_arguments(&argc, &argv);
  // Before any file is opened, so that the new sieve file never takes the
  // number of a console stream that was closed.
  reopen_closed_standard_descriptors();
  // A file size limit then fails the write, which keeps the input, instead
  // of killing the program.
#ifdef SIGXFSZ
  signal(SIGXFSZ, SIG_IGN);
#endif
  enum { n_range_code = 256 };
  static const option long_options[] = {{"output", required_argument, nullptr, 'o'},
                                        {"n-range", required_argument, nullptr, n_range_code},
                                        {"threads", required_argument, nullptr, 't'},
                                        {"quiet", no_argument, nullptr, 'q'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {"version", no_argument, nullptr, 'V'},
                                        {nullptr, 0, nullptr, 0}};
  std::string output;
  unsigned threads = 0;
  bool quiet = false;
  bool cut = false;
  uint32_t n_low = 0, n_high = 0;
  for (int c; (c = getopt_long(argc, argv, "o:t:qhV", long_options, nullptr)) != -1;) {
    switch (c) {
      case 'o': output = optarg; break;
      case 't':
        if (!parse_thread_count(optarg, &threads)) {
          fprintf(stderr, "corvane-apply: invalid thread count `%s'\n", optarg);
          return 1;
        }
        break;
      case 'q': quiet = true; break;
      case n_range_code:
        if (!parse_n_range(optarg, &n_low, &n_high)) {
          fprintf(stderr, "corvane-apply: invalid n range `%s' (A:B with A <= B < 2^31)\n", optarg);
          return 1;
        }
        cut = true;
        break;
      case 'h': fputs(usage_text, stdout); return 0;
      case 'V': print_version_lines(stdout, "corvane-apply"); return 0;
      default: fputs(usage_text, stderr); return 1;
    }
  }
  // A cut needs no factors file, but an output: written over SIEVE, it
  // would drop the terms outside the range for good.
  if (argc - optind < (cut ? 1 : 2)) {
    fputs(usage_text, stderr);
    return 1;
  }
  if (cut && output.empty()) {
    fprintf(stderr, "corvane-apply: --n-range needs -o OUT, so that `%s' keeps its other terms\n", argv[optind]);
    return 1;
  }
  std::string sieve_name = argv[optind];
  if (output.empty()) output = sieve_name;
  // Each file stands for itself alone, but for the output that replaces
  // the sieve: a result written over a factors file would lose it.
  std::vector<std::pair<std::string, std::string>> files = {{"sieve", sieve_name}, {"output", output}};
  for (int i = optind + 1; i < argc; i++) files.push_back({"factors", argv[i]});
  for (size_t i = 0; i < files.size(); i++) {
    for (size_t j = i + 1; j < files.size(); j++) {
      if ((i == 0 && j == 1) || !same_file(files[i].second, files[j].second)) continue;
      fprintf(stderr, "corvane-apply: %s file `%s' and %s file `%s' are the same file; `%s' left unchanged\n",
              files[i].first.c_str(), files[i].second.c_str(), files[j].first.c_str(), files[j].second.c_str(),
              sieve_name.c_str());
      return 1;
    }
  }

  abc_sieve sieve;
  std::string error;
  if (read_abc_file(sieve_name, &sieve, &error) != 0) {
    fprintf(stderr, "corvane-apply: %s\n", error.c_str());
    return 1;
  }
  factor_file_set set;
  for (int i = optind + 1; i < argc; i++) {
    if (read_factor_file(argv[i], &set, &error) != 0) {
      fprintf(stderr, "corvane-apply: %s; `%s' left unchanged\n", error.c_str(), sieve_name.c_str());
      return 1;
    }
  }
  if (!set.malformed.empty()) {
    for (const malformed_line& bad : set.malformed)
      fprintf(stderr, "%s:%" PRIu32 ": malformed factor line `%s': %s\n", set.names[bad.file].c_str(), bad.line,
              bad.text.c_str(), bad.reason.c_str());
    fprintf(stderr, "corvane-apply: malformed factors file; `%s' left unchanged\n", sieve_name.c_str());
    return 1;
  }
  for (const factor_line& line : set.lines) {
    if (line.mode != sieve.mode) {
      fprintf(stderr, "corvane-apply: mode mismatch: factors file `%s' line %" PRIu32
                      " is %s but sieve file `%s' is %s; `%s' left unchanged\n",
              set.names[line.file].c_str(), line.line, mode_name(line.mode), sieve_name.c_str(),
              mode_name(sieve.mode), sieve_name.c_str());
      return 1;
    }
  }

  // A prime term named as its own factor would remove a prime: the file is
  // refused whole, whether the term is in this sieve or not.
  for (const factor_line& line : set.lines) {
    if (!factor_line_is_term(line)) continue;
    fprintf(stderr, "corvane-apply: the term itself: factors file `%s' line %" PRIu32
                    " `%s' names the term as its own factor; `%s' left unchanged\n",
            set.names[line.file].c_str(), line.line, format_factor_line(line).c_str(), sieve_name.c_str());
    return 1;
  }

  // The cut first, so that only the lines of its terms are checked.
  const size_t terms_before_cut = sieve.terms.size();
  if (cut)
    sieve.terms.erase(std::remove_if(sieve.terms.begin(), sieve.terms.end(),
                                     [&](const abc_term& term) { return term.first < n_low || term.first > n_high; }),
                      sieve.terms.end());

  // Only lines whose term is still in the sieve can change it, so only they
  // are checked: applying a file again checks nothing.
  std::vector<factor_line> candidates;
  std::vector<size_t> term_of;
  for (const factor_line& line : set.lines) {
    abc_term term{line.n, line.sign};
    auto found = std::lower_bound(sieve.terms.begin(), sieve.terms.end(), term);
    if (found == sieve.terms.end() || *found != term) continue;
    candidates.push_back(line);
    term_of.push_back(size_t(found - sieve.terms.begin()));
  }
  check_options options;
  options.threads = threads;
  options.progress = !quiet;
  options.program = "corvane-apply";
  std::vector<factor_verdict> verdicts = check_factor_lines(candidates, options);

  std::vector<bool> removed(sieve.terms.size(), false);
  uint32_t verified = 0, wrong = 0, composite = 0;
  for (size_t i = 0; i < candidates.size(); i++) {
    if (!verdicts[i].divides) {
      wrong++;
      fprintf(stderr, "%s:%" PRIu32 ": wrong factor: %s is false; not applied\n",
              set.names[candidates[i].file].c_str(), candidates[i].line, format_factor_line(candidates[i]).c_str());
      continue;
    }
    verified++;
    if (!verdicts[i].probable_prime) composite++;
    removed[term_of[i]] = true;
  }
  abc_sieve result;
  result.mode = sieve.mode;
  for (size_t j = 0; j < sieve.terms.size(); j++)
    if (!removed[j]) result.terms.push_back(sieve.terms[j]);
  size_t removed_count = sieve.terms.size() - result.terms.size();

  if (write_abc_file_atomically(output, result, &error) != 0) {
    fprintf(stderr, "corvane-apply: %s\n", error.c_str());
    return 1;
  }
  if (cut)
    printf("Kept %zu of %zu term%s with %" PRIu32 " <= n <= %" PRIu32 "\n", sieve.terms.size(), terms_before_cut,
           plural(terms_before_cut), n_low, n_high);
  if (optind + 1 < argc) {
    printf("%" PRIu32 " factor%s verified, %" PRIu32 " wrong, %" PRIu32 " composite\n", verified, plural(verified),
           wrong, composite);
    printf("Removed %zu term%s, %zu remain%s\n", removed_count, plural(removed_count), result.terms.size(),
           result.terms.size() == 1 ? "s" : "");
  }
  printf("Wrote %zu term%s to `%s'\n", result.terms.size(), plural(result.terms.size()), output.c_str());
  return wrong ? 2 : 0;
}
