// corvane-report: from a sieve file, its factors file and its checkpoint,
// a picture (report.svg) and a short summary of how the sieve went: the
// terms removed against p beside what Mertens' theorem expects, the terms
// left, the primes expected among them and, given the time of a test,
// whether sieving deeper still pays.
#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/file_checks.h"
#include "base/file_hash.h"
#include "base/file_names.h"
#include "base/file_replace.h"
#include "base/plural.h"
#include "base/same_file.h"
#include "base/standard_streams.h"
#include "base/version.h"
#include "search/checkpoint_format.h"
#include "search/sieve_expectation.h"
#include "tools/abc_file.h"
#include "tools/factor_lines.h"
#include "tools/prime_cost.h"
#include "tools/report_model.h"
#include "tools/report_svg.h"
#include "tools/tool_common.h"

namespace {

// Printed with fputs, never as a format. Asked for with -h it goes to stdout with status 0; after
// a wrong option or argument count it goes to stderr with status 1.
const char usage_text[] =
    "Usage: corvane-report [options] SIEVE FACTORS_FILE [CHECKPOINT]\n"
    "Reports on a sieve from its sieve file SIEVE, its factors file and its\n"
    "checkpoint (default cvcheckpoint.txt): writes report.svg with the terms\n"
    "removed per bin of p beside what Mertens' theorem expects and the terms left\n"
    "against p, and prints a summary with the primes expected among the survivors.\n"
    "  -o --output=FILE       write the picture to FILE (default report.svg)\n"
    "     --test-seconds=T    a primality test of the largest term takes T seconds:\n"
    "                         also print the p where one more factor costs as long\n"
    "                         as the tests it saves, and whether the sieve is there\n"
    "     --prime-seconds=C   trying one p takes C seconds (default: measured here,\n"
    "                         on one core, with the kernel the sieve would choose)\n"
    "  -h --help              print this help\n"
    "  -V --version           print the version and build lines\n"
    "The model behind the break-even p: a test of a survivor of natural log L takes\n"
    "T (L / L_max)^2 seconds, L_max that of the largest survivor, and a factor saves\n"
    "one test of the survivors' mean time. Each p tried removes each of the S\n"
    "survivors with chance 1/p, so a factor at p costs C p / S(p) seconds, with\n"
    "S(p) = S ln P / ln p (Mertens) from the S survivors at the depth P reached.\n"
    "Break-even is where the two are equal: p ln p = mean test * S ln P / C.\n"
    "Give T and C for the same resources (one core each, say).\n"
    "Exit status 0 when written, 1 on any error (nothing written).\n";

const char program[] = "corvane-report";

// Returns the exit status, so that main can report and leave in one statement, return fail(...).
int fail(const std::string& message) {
  fprintf(stderr, "%s: %s\n", program, message.c_str());
  return 1;
}

std::string in_quotes(const std::string& name) { return "`" + name + "'"; }

// A positive, finite number of seconds; false for anything else.
bool parse_seconds(const char* text, double* seconds) {
  // strtod leaves end at the first character it did not use. An empty text or a word leaves it at
  // the start, and "3s" leaves it on the s; both are refused. errno is cleared first because
  // strtod sets it on a range error but does not reset it on success.
  char* end = nullptr;
  errno = 0;
  const double value = strtod(text, &end);
  // strtod also takes "inf" and "nan", which only the finite test turns away. Zero is refused too,
  // and main relies on that: a time of 0 there means the option was not given.
  if (end == text || *end != '\0' || errno == ERANGE || !std::isfinite(value) || value <= 0) return false;
  *seconds = value;
  return true;
}

// p as the sieve prints it when it is a whole number that fits, else in
// four figures.
std::string p_text(double p) {
  // The bound comes first and keeps the cast within 64 bits. So 1000003 prints in full, while 2.5
  // and 1e18 take the four-figure form below.
  if (p < 1e18 && p == std::floor(p)) return format_text("%" PRIu64, uint64_t(p));
  return format_text("%.4g", p);
}

// "" for a regular file, else why it is not one. Asked before any read: a
// pipe would hang the reader, and its bytes would not be the file's length.
std::string not_regular(const std::string& name) {
  std::error_code failure;
  // status follows symbolic links, so a link to a regular file passes, while a directory, a pipe
  // or a device does not.
  const std::filesystem::file_status status = std::filesystem::status(name, failure);
  if (failure) return failure.message();
  return std::filesystem::is_regular_file(status) ? "" : "not a regular file";
}

}  // namespace

// Works in one pass: the checkpoint picks the position to report on, the position picks the bytes
// of the factors file to read, and the sieve file and those lines together give the terms the
// model works on. The picture is written only after every check and computation is done, and the
// summary is printed only after the picture is in place, so a failure on the way leaves neither.
int main(int argc, char** argv) {
  // Has to come before any file is opened: open takes the lowest free descriptor, so with stdout
  // or stderr closed a file could take its number and receive the messages meant for it.
  reopen_closed_standard_descriptors();
  // Codes for the options without a short letter start at 256, above every character value, so
  // they cannot collide with 'o', 'h' or 'V'.
  enum { test_seconds_code = 256, prime_seconds_code };
  static const option long_options[] = {{"output", required_argument, nullptr, 'o'},
                                        {"test-seconds", required_argument, nullptr, test_seconds_code},
                                        {"prime-seconds", required_argument, nullptr, prime_seconds_code},
                                        {"help", no_argument, nullptr, 'h'},
                                        {"version", no_argument, nullptr, 'V'},
                                        {nullptr, 0, nullptr, 0}};
  std::string output = "report.svg";
  // Zero stands for "not given" in both. Without a test time the break-even part is left out;
  // without a time per prime it is measured, and only when that part needs it.
  double test_seconds = 0, prime_seconds = 0;
  for (int c; (c = getopt_long(argc, argv, "o:hV", long_options, nullptr)) != -1;) {
    switch (c) {
      case 'o': output = optarg; break;
      case test_seconds_code:
        if (!parse_seconds(optarg, &test_seconds)) return fail(format_text("invalid test time `%s' (seconds above 0)", optarg));
        break;
      case prime_seconds_code:
        if (!parse_seconds(optarg, &prime_seconds))
          return fail(format_text("invalid time per prime `%s' (seconds above 0)", optarg));
        break;
      // Help and version return as soon as they are met, so the file arguments need not be there.
      case 'h': fputs(usage_text, stdout); return 0;
      case 'V': print_version_lines(stdout, program); return 0;
      default: fputs(usage_text, stderr); return 1;
    }
  }
  if (argc - optind < 2 || argc - optind > 3) {
    fputs(usage_text, stderr);
    return 1;
  }
  const std::string sieve_name = argv[optind], factors_name = argv[optind + 1];
  const std::string checkpoint_name = argc - optind == 3 ? argv[optind + 2] : checkpoint_file_name;
  if (output.empty()) return fail("empty output file name");
  // Writing the picture replaces the output file, so a name that leads to one of the three inputs
  // would destroy it. The check comes before anything is read or written.
  for (const auto& [what, name] : {std::pair<const char*, const std::string&>{"sieve", sieve_name},
                                   {"factors", factors_name}, {"checkpoint", checkpoint_name}})
    if (same_file(output, name))
      return fail(format_text("output file `%s' and %s file `%s' are the same file", output.c_str(), what, name.c_str()));

  // The checkpoint says how far the run got and which sieve file and part
  // of the factors file go with that position.
  std::string text;
  if (std::string problem = not_regular(checkpoint_name); !problem.empty())
    return fail("Cannot read checkpoint file " + in_quotes(checkpoint_name) + ": " + problem);
  if (int error = read_whole_file(checkpoint_name.c_str(), &text))
    return fail("Cannot read checkpoint file " + in_quotes(checkpoint_name) + ": " + strerror(error));
  checkpoint_contents contents;
  if (checkpoint_parse(text, &contents) != 0) return fail("Invalid checkpoint file " + in_quotes(checkpoint_name));
  // Finding the position below needs the name and hash of a sieve file, which this format does not
  // record.
  if (contents.format == checkpoint_format_two_lines)
    return fail("checkpoint file " + in_quotes(checkpoint_name) +
                " is of the two-line format, which names no sieve file; resume the run once to update it");

  abc_sieve sieve;
  std::string error;
  if (read_abc_file(sieve_name, &sieve, &error) != 0) return fail(error);
  uint64_t hash = 0;
  if (int failure = hash_file(sieve_name.c_str(), &hash))
    return fail("Cannot read sieve file " + in_quotes(sieve_name) + ": " + strerror(failure));
  // The position whose recorded hash equals that of the sieve file given. The latest is tried
  // first and the previous one only when it does not match, so a sieve file that belongs to the
  // previous position is reported as of then, with that position's p and factors length. A
  // position without a sieve file name is passed over, whatever its hash field holds.
  const checkpoint_state* state = nullptr;
  for (const checkpoint_state* s : {&contents.latest, &contents.previous})
    if (!state && !s->terms_file.empty() && s->terms_hash == hash) state = s;
  // Contents decide, not names: a renamed copy of the right sieve file is accepted, and a changed
  // file under the recorded name ends here.
  if (!state)
    return fail("sieve file " + in_quotes(sieve_name) + " is not the one checkpoint file " + in_quotes(checkpoint_name) +
                " names (" + in_quotes(contents.latest.terms_file) + " at p=" + std::to_string(contents.latest.p) +
                "): its contents differ");
  if (mode_of_char(sieve.mode) != contents.run.mode)
    return fail(format_text("mode mismatch: checkpoint file `%s' is %s but sieve file `%s' is %s",
                       checkpoint_name.c_str(), mode_name(contents.run.mode), sieve_name.c_str(),
                       mode_name(sieve.mode)));

  // The run's own lines: from its start to the checkpoint's position.
  // Before them stand other runs' lines, after them lines past the
  // position, which its resume cuts off.
  if (std::string problem = not_regular(factors_name); !problem.empty())
    return fail("Cannot read factors file " + in_quotes(factors_name) + ": " + problem);
  const uint64_t factors_length = regular_file_length(factors_name);
  // A shorter file has to be refused here: read_factor_file would just meet the end of the file
  // early and return fewer lines without an error, and the report would count too few removed
  // terms. A longer file is fine, since the reading stops at the recorded length.
  if (factors_length < state->factors_length)
    return fail(format_text("factors file `%s' holds %" PRIu64 " bytes, fewer than the %" PRIu64
                       " checkpoint file `%s' recorded at p=%" PRIu64 ": not the factors file of this run",
                       factors_name.c_str(), factors_length, state->factors_length, checkpoint_name.c_str(),
                       state->p));
  // With a start at byte 500 and a recorded length of 2000, only lines whole within [500, 2000)
  // are read. The minimum keeps the start from passing the end, which gives an empty range
  // instead. When the start is not known, reading begins at byte 0 and lines of earlier runs are
  // counted too.
  const uint64_t from = contents.run.factors_start_known
                            ? std::min(contents.run.factors_start_length, state->factors_length)
                            : 0;
  factor_file_set set;
  if (read_factor_file(factors_name, &set, &error, from, state->factors_length) != 0) return fail(error);
  // One malformed line stops the report, since leaving it out would miscount the removed terms.
  // Only the first is named.
  if (!set.malformed.empty()) {
    const malformed_line& bad = set.malformed.front();
    return fail(format_text("malformed factor line `%s' on line %" PRIu32 " of factors file `%s': %s", bad.text.c_str(),
                       bad.line, factors_name.c_str(), bad.reason.c_str()));
  }
  // One entry per term, keyed by n and sign, holding its smallest p, the point at which the term
  // left the sieve. With "103 | 6!+1" and "7 | 6!+1", in either order, the term is kept once with
  // 7.
  std::map<abc_term, uint64_t> first_factor;
  for (const factor_line& line : set.lines) {
    if (line.mode != sieve.mode)
      return fail(format_text("mode mismatch: factors file `%s' line %" PRIu32 " is %s but sieve file `%s' is %s",
                         factors_name.c_str(), line.line, mode_name(line.mode), sieve_name.c_str(),
                         mode_name(sieve.mode)));
    // insert leaves an existing entry as it is and returns its position, so a second factor of the
    // same term only lowers the p there.
    auto [at, added] = first_factor.insert({{line.n, line.sign}, line.p});
    if (!added) at->second = std::min(at->second, line.p);
  }

  // Every term the run began with: the sieve file's, less those its lines
  // removed (a run without an output file names its input), and theirs.
  const search_mode mode = mode_of_char(sieve.mode);
  report_input input;
  // The range starts as the part of the run's [pmin, pmax) that is done; a position past pmax is
  // cut back to it.
  uint64_t low_p = contents.run.pmin, high_p = std::min(state->p, contents.run.pmax);
  // Survivors get a factor of 0, which the model reads as "not removed". Terms that also have a
  // factor line are left to the next loop, so that none is counted twice. The logarithm stays 0
  // until it is filled in below.
  for (const abc_term& term : sieve.terms)
    if (!first_factor.count(term)) input.terms.push_back({term.first, 0, 0, wilson_factor(mode, term.first, term.second)});
  for (const auto& [term, p] : first_factor) {
    input.terms.push_back({term.first, p, 0, wilson_factor(mode, term.first, term.second)});
    // Widens the range to hold every factor read. Its upper end is exclusive, hence p + 1: a
    // factor 1009 with the end at 1000 moves the end to 1010.
    low_p = std::min(low_p, p);
    high_p = std::max(high_p, p + 1);
  }
  // The model takes logarithms of both ends and main divides by the lower one, so it must not be
  // 0. The upper end is then raised to at least the lower, which keeps the number of decades from
  // going negative.
  input.p_low = std::max<uint64_t>(low_p, 2);
  input.p_high = std::max(high_p, input.p_low);
  // Each n once and in ascending order: n!+1 and n!-1 share one logarithm, and the binary search
  // below needs the order. Every term's n is in the list, so that search lands on the exact entry.
  std::vector<uint32_t> all_n;
  for (const report_term& term : input.terms) all_n.push_back(term.n);
  std::sort(all_n.begin(), all_n.end());
  all_n.erase(std::unique(all_n.begin(), all_n.end()), all_n.end());
  const std::vector<double> logs = term_logs(mode, all_n);
  for (report_term& term : input.terms)
    term.ln_term = logs[size_t(std::lower_bound(all_n.begin(), all_n.end(), term.n) - all_n.begin())];

  // Four bins a decade, at least four and at most 48.
  const double decades = std::log10(double(input.p_high) / double(input.p_low));
  // From 10^3 to 10^9 are 6 decades, so 24 bins; 14 decades would give 56 and are held to 48. An
  // empty range asks for 4, but compute_report then makes none.
  const unsigned bins = unsigned(std::clamp(std::ceil(decades * 4), 4.0, 48.0));
  const report_figures figures = compute_report(input, bins);

  std::vector<std::string> summary;
  // Judged by the checkpoint's position and not by input.p_high, which a factor line may have
  // raised.
  const bool complete = state->p >= contents.run.pmax;
  summary.push_back(format_text("%s sieve `%s': sieved %s <= p < %s%s", mode == mode_primorial ? "Primorial" : "Factorial",
                           sieve_name.c_str(), p_text(double(input.p_low)).c_str(),
                           p_text(double(input.p_high)).c_str(),
                           complete ? ", complete" : format_text(" of %" PRIu64 " <= p < %" PRIu64,
                                                            contents.run.pmin, contents.run.pmax).c_str()));
  summary.push_back(format_text("Terms: %" PRIu64 " at p=%s, %" PRIu64 " removed, %" PRIu64 " left at p=%s",
                           figures.terms, p_text(double(input.p_low)).c_str(), figures.removed, figures.survivors,
                           p_text(double(input.p_high)).c_str()));
  summary.push_back(format_text("Removed %" PRIu64 " term%s; Mertens' theorem expects %.1f", figures.removed,
                           plural(figures.removed), figures.expected_removed));
  // Without survivors there is no largest n to name. The inner test avoids dividing by an expected
  // count of zero.
  if (figures.survivors) {
    summary.push_back(format_text("Expected primes among the %" PRIu64 " survivor%s: %.4g, of which %.4g (%.3g%%) at the "
                             "largest n, %" PRIu32,
                             figures.survivors, plural(figures.survivors), figures.expected_primes,
                             figures.largest_n_primes,
                             figures.expected_primes > 0 ? 100 * figures.largest_n_primes / figures.expected_primes
                                                         : 0.0,
                             figures.largest_n));
  }
  if (test_seconds > 0 && figures.survivors) {
    const char* measured_with = nullptr;
    // Timed at the upper end of the range, where sieving would go on, and for the largest n still
    // left. It also sets measured_with, which otherwise stays null and makes the summary say "as
    // given".
    if (prime_seconds == 0)
      prime_seconds = measured_prime_seconds(mode, figures.largest_n, input.p_high, &measured_with);
    const break_even point = compute_break_even(input, test_seconds, prime_seconds);
    summary.push_back(format_text("Trying one p takes %.3g s (%s); a test of the largest term %.4g s, of a survivor "
                             "%.4g s on average",
                             prime_seconds, measured_with ? "measured here on one core" : "as given", test_seconds,
                             point.mean_test_seconds));
    summary.push_back(format_text("One more factor at p=%s costs %.4g s", p_text(double(input.p_high)).c_str(),
                             point.factor_seconds_now));
    // Rounded to a whole number because p_text writes all digits only for whole values.
    summary.push_back(format_text("Break-even at p=%s: %s", p_text(std::round(point.p)).c_str(),
                             point.reached ? "reached; sieving deeper costs more than the tests it saves"
                                           : "not reached; sieving on to there saves testing time"));
  } else if (test_seconds > 0) {
    summary.push_back("No survivors: nothing left to test");
  }

  const std::string title = format_text("corvane-report: %s terms of `%s'", mode_name(mode), sieve_name.c_str());
  // The picture carries the summary lines too, the same ones that are printed below.
  const std::string svg = report_svg(title, figures, summary);
  const std::string temporary = output + ".tmp";
  // The data goes to the temporary name first, in the same directory as the output. The writer
  // counts as successful only if fwrite took every byte.
  const file_replace_result written =
      replace_file_atomically(output.c_str(), temporary.c_str(), replace_default_permissions,
                              [&](FILE* file) { return fwrite(svg.data(), 1, svg.size(), file) == svg.size(); });
  if (written.step != file_replace_done)
    return fail("Cannot write " + in_quotes(output) + ": " +
                (written.error_number ? strerror(written.error_number) : "write failed"));
  for (const std::string& line : summary) printf("%s\n", line.c_str());
  printf("Wrote %s\n", in_quotes(output).c_str());
  return 0;
}
