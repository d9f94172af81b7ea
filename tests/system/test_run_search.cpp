// The real program on whole sieves, against a brute-force reference:
// removed terms, factor lines, the output sieve file and the summary, and
// the search's start-up messages and failures.
#include <gtest/gtest.h>

#include <cinttypes>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/directory_entries.h"
#include "support/run_program.h"
#include "support/term_reference.h"

namespace {

run_options in_directory(const temp_dir& dir) {
  run_options options;
  options.directory = dir.path;
  return options;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& candidate : split_lines(text))
    if (candidate == line) return true;
  return false;
}

std::string summary_line(size_t factors, size_t remaining) {
  return "Found factors for " + std::to_string(factors) + (factors == 1 ? " term, " : " terms, ") +
         std::to_string(remaining) + (remaining == 1 ? " remains" : " remain");
}

struct factor_line {
  uint64_t p;
  uint32_t n;
  char mode_char;
  int sign;
};

// The factor lines of a text, in order; other lines are left out.
std::vector<factor_line> factor_lines(const std::string& text) {
  std::vector<factor_line> lines;
  for (const std::string& line : split_lines(text)) {
    factor_line parsed;
    char tail;
    if (sscanf(line.c_str(), "%" SCNu64 " | %u%c%d%c", &parsed.p, &parsed.n, &parsed.mode_char, &parsed.sign,
               &tail) == 4)
      lines.push_back(parsed);
  }
  return lines;
}

struct sieve_job {
  bool primorial;
  uint32_t nmin, nmax;
  uint64_t pmin, pmax;
};

// What a complete run over the job must leave behind, for the given live
// terms at its start.
struct expected_run {
  std::map<term_key, uint64_t> factors;  // removed term -> smallest p of the range
  std::vector<term_key> survivors;
};

expected_run reference_run(const sieve_job& job, const std::vector<term_key>& start_terms) {
  std::map<term_key, uint64_t> all =
      reference_factors(job.primorial, job.nmin, job.nmax, reference_odd_primes(job.pmin, job.pmax));
  expected_run expected;
  for (const term_key& term : start_terms) {
    auto found = all.find(term);
    if (found != all.end())
      expected.factors.insert(*found);
    else
      expected.survivors.push_back(term);
  }
  return expected;
}

std::vector<std::string> job_arguments(const sieve_job& job) {
  return {job.primorial ? "--primorial" : "--factorial", "--pmin", std::to_string(job.pmin),
          "--pmax", std::to_string(job.pmax), "--output", "out.txt"};
}

// Checks one finished run against the reference: exit status, removed terms
// (each line a true divisor, one per term, the smallest p with one thread),
// the factor lines on stdout, the output file and the summary.
void expect_run_matches(const program_result& result, const temp_dir& dir, const sieve_job& job,
                        const expected_run& expected, unsigned threads, size_t earlier_factors = 0) {
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::string factors_text = file_exists(dir.file("cvfactors.txt")) ? read_file(dir.file("cvfactors.txt")) : "";
  std::vector<factor_line> lines = factor_lines(factors_text);
  EXPECT_EQ(lines.size(), split_lines(factors_text).size()) << "only factor lines in the factors file";
  std::map<term_key, uint64_t> reported;
  for (const factor_line& line : lines) {
    EXPECT_EQ(line.mode_char, job.primorial ? '#' : '!');
    EXPECT_TRUE(line.p >= job.pmin && line.p < job.pmax) << line.p;
    EXPECT_TRUE(reference_divides(job.primorial, line.n, line.sign, line.p))
        << line.p << " does not divide " << line.n << (job.primorial ? '#' : '!') << line.sign;
    EXPECT_TRUE(reported.insert({{line.n, line.sign}, line.p}).second) << "reported twice: " << line.n;
  }
  std::set<term_key> expected_removed, removed;
  for (const auto& [term, p] : expected.factors) expected_removed.insert(term);
  for (const auto& [term, p] : reported) removed.insert(term);
  EXPECT_EQ(removed, expected_removed);
  if (threads == 1) {
    EXPECT_EQ(reported, expected.factors);
  }

  std::multiset<std::string> file_lines, out_lines;
  for (const std::string& line : split_lines(factors_text)) file_lines.insert(line);
  for (const std::string& line : split_lines(result.out))
    if (line.find(" | ") != std::string::npos) out_lines.insert(line);
  EXPECT_EQ(out_lines, file_lines);

  EXPECT_EQ(read_file(dir.file("out.txt")), reference_abc_file(job.primorial, expected.survivors));
  size_t remaining = expected.survivors.size();
  EXPECT_TRUE(has_line(result.err, "Wrote " + std::to_string(remaining) + (remaining == 1 ? " term" : " terms") +
                                       " to output file `out.txt'"))
      << result.err;
  EXPECT_TRUE(has_line(result.err, summary_line(earlier_factors + expected.factors.size(), remaining)))
      << result.err;
  // The standard output holds the factor lines alone.
  EXPECT_EQ(out_lines.size(), split_lines(result.out).size()) << result.out;
}

const sieve_job reference_jobs[] = {
    // p below nmax, and terms that are primes of the range (3!-1 = 5, 3!+1 = 7), which stay.
    {false, 3, 60, 3, 5000},
    {false, 25, 120, 1000, 100000},
    {true, 3, 150, 3, 20000},
    {true, 40, 300, 500, 100000},
};

TEST(run_search, whole_sieves_match_the_reference_with_any_number_of_threads) {
  for (const sieve_job& job : reference_jobs) {
    expected_run expected = reference_run(job, reference_terms(job.primorial, job.nmin, job.nmax));
    ASSERT_FALSE(expected.factors.empty());
    if (job.pmin == 3 && job.nmin == 3) {
      // Terms that are primes of the range are no factors of themselves.
      EXPECT_FALSE(expected.factors.count(term_key(3, -1)));  // 3! - 1 = 3# - 1 = 5
      EXPECT_FALSE(expected.factors.count(term_key(3, +1)));  // 3! + 1 = 3# + 1 = 7
    }
    for (unsigned threads : {1u, 3u, 8u}) {
      SCOPED_TRACE((job.primorial ? "primorial " : "factorial ") + std::to_string(job.nmin) + ".." +
                   std::to_string(job.nmax) + ", p " + std::to_string(job.pmin) + ".." + std::to_string(job.pmax) +
                   ", threads " + std::to_string(threads));
      temp_dir dir;
      std::vector<std::string> arguments = job_arguments(job);
      for (const std::string& extra : {std::string("--nmin"), std::to_string(job.nmin), std::string("--nmax"),
                                       std::to_string(job.nmax), std::string("--threads"), std::to_string(threads),
                                       std::string("--blocksize"), std::string("1024"), std::string("--chunksize"),
                                       std::string("32")})
        arguments.push_back(extra);
      program_result result = run_corvane(arguments, in_directory(dir));
      expect_run_matches(result, dir, job, expected, threads);
      EXPECT_TRUE(has_line(result.err, std::string(job.primorial ? "primorial" : "factorial") +
                                           " sieve initialized: " + std::to_string(job.nmin) +
                                           " <= n <= " + std::to_string(job.nmax)))
          << result.err;
    }
  }
}

// Every prime term below pmax survives a sieve through it, in both modes,
// with one thread and with several; `-N 3` leaves both its terms.
TEST(run_search, prime_terms_are_never_removed_by_themselves) {
  const sieve_job jobs[] = {{false, 3, 3, 3, 1000000}, {false, 3, 20, 3, 1000000}, {true, 3, 47, 3, 1000000}};
  for (const sieve_job& job : jobs) {
    std::vector<term_key> prime_terms;
    for (const auto& [term, value] : reference_prime_terms(job.primorial, job.pmax))
      if (term.first <= job.nmax) prime_terms.push_back(term);
    ASSERT_FALSE(prime_terms.empty());
    const expected_run expected = reference_run(job, reference_terms(job.primorial, job.nmin, job.nmax));
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE((job.primorial ? "primorial to " : "factorial to ") + std::to_string(job.nmax) + ", threads " +
                   std::to_string(threads));
      temp_dir dir;
      std::vector<std::string> arguments = job_arguments(job);
      for (const std::string& extra : {std::string("-N"), std::to_string(job.nmax), std::string("-t"),
                                       std::to_string(threads)})
        arguments.push_back(extra);
      program_result result = run_corvane(arguments, in_directory(dir));
      expect_run_matches(result, dir, job, expected, threads);
      const std::string survivors = read_file(dir.file("out.txt"));
      for (const term_key& term : prime_terms)
        EXPECT_TRUE(has_line(survivors, std::to_string(term.first) + (term.second < 0 ? " -1" : " +1")))
            << term.first << (job.primorial ? "#" : "!") << term.second;
    }
  }
}

// A sieve continued over a higher range of p from its own output file,
// written back over the same file: the result equals one run over both.
TEST(run_search, a_sieve_continues_from_its_output_file_written_in_place) {
  temp_dir dir;
  sieve_job first = {false, 3, 80, 3, 2000};
  program_result result = run_corvane({"--factorial", "--nmax", "80", "--pmax", "2000", "--output", "sieve.txt"},
                                      in_directory(dir));
  ASSERT_EQ(result.exit_status, 0) << result.err;
  expected_run after_first = reference_run(first, reference_terms(false, 3, 80));
  ASSERT_EQ(read_file(dir.file("sieve.txt")), reference_abc_file(false, after_first.survivors));

  result = run_corvane({"--input", "sieve.txt", "--output", "sieve.txt", "--pmin", "2000", "--pmax", "50000", "-t", "3"},
                       in_directory(dir));
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(has_line(result.err, "Read " + std::to_string(after_first.survivors.size()) +
                                       " terms from input file `sieve.txt'"));
  sieve_job both = {false, 3, 80, 3, 50000};
  expected_run after_both = reference_run(both, reference_terms(false, 3, 80));
  EXPECT_EQ(read_file(dir.file("sieve.txt")), reference_abc_file(false, after_both.survivors));
  EXPECT_TRUE(has_line(result.err, summary_line(after_first.survivors.size() - after_both.survivors.size(),
                                                after_both.survivors.size())));
}

// The terms of an input file as read: unsorted, repeated, n below 3.
TEST(run_search, an_input_file_gives_exactly_its_terms_back_less_the_factored_ones) {
  temp_dir dir;
  write_file(dir.file("in.txt"),
             "ABC $a!+$b\r\n40 +1\n7 -1\n2 +1\n12 -1\n7 -1\n12 +1\n1 -1\n33 -1\n7 +1\n");
  program_result result = run_corvane({"-i", "in.txt", "-o", "out.txt", "-P", "3000"}, in_directory(dir));
  sieve_job job = {false, 1, 40, 3, 3000};
  std::vector<term_key> file_terms = {{1, -1}, {2, +1}, {7, -1}, {7, +1}, {12, -1}, {12, +1}, {33, -1}, {40, +1}};
  expected_run expected = reference_run(job, file_terms);
  // n below 3 stays live; some of the others fall.
  ASSERT_EQ(expected.survivors[0], term_key(1, -1));
  ASSERT_EQ(expected.survivors[1], term_key(2, +1));
  ASSERT_LT(expected.survivors.size(), file_terms.size());
  expect_run_matches(result, dir, job, expected, 1);
  EXPECT_TRUE(has_line(result.err, "Read 8 terms from input file `in.txt'")) << result.err;
  EXPECT_TRUE(has_line(result.err, "factorial sieve initialized: 1 <= n <= 40")) << result.err;
}

// Primorial terms exist only for prime n: a range without one has nothing
// to sieve, and nothing is written.
// Every p at or below the smallest n divides n! and n#, so none can divide
// a term: a range of p wholly below it is counted, every candidate in the
// count and sum line, and walked by nobody (a walk of 2^31 steps for each
// p would take hours).
TEST(run_search, primes_at_or_below_the_smallest_n_are_counted_and_not_walked) {
  const std::vector<std::string> cases[] = {{"-x", "-n", "2147483000", "-N", "2147483647"},
                                            {"-y", "-n", "1000000", "-N", "1000500"}};
  for (std::vector<std::string> arguments : cases) {
    SCOPED_TRACE(arguments[0]);
    temp_dir dir;
    arguments.insert(arguments.end(), {"-P", "1e4", "-t", "2"});
    program_result result = run_corvane(arguments, in_directory(dir));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(has_line(result.err, "count=1228,sum=0x00000000005787ca")) << result.err;  // the odd primes below 10^4
    EXPECT_NE(result.err.find("Found factors for 0 terms"), std::string::npos) << result.err;
  }
}

TEST(run_search, a_primorial_range_without_a_prime_is_refused_and_writes_nothing) {
  temp_dir dir;
  program_result result =
      run_corvane({"--primorial", "-n", "24", "-N", "28", "-P", "1000", "-o", "out.txt"}, in_directory(dir));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("No prime n in 24 <= n <= 28: "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("so there is nothing to sieve\n"), std::string::npos) << result.err;
  EXPECT_FALSE(file_exists(dir.file("out.txt")));
  EXPECT_FALSE(file_exists(dir.file("cvfactors.txt")));
}

// Its own output of no terms reads back as a sieve of nothing: said on the
// error stream, status 0, and nothing written, not even the output or the
// factors file; a resume's checkpoint stays as it was.
TEST(run_search, a_sieve_of_no_terms_reads_back_as_nothing_to_sieve) {
  temp_dir dir;
  program_result first = run_corvane({"-x", "-n", "5", "-N", "5", "-P", "30", "-o", "e.txt"}, in_directory(dir));  // 5! - 1 = 7 * 17, 5! + 1 = 11^2
  ASSERT_EQ(first.exit_status, 0) << first.err;
  ASSERT_TRUE(has_line(first.err, "Wrote 0 terms to output file `e.txt'")) << first.err;
  ASSERT_EQ(read_file(dir.file("e.txt")), "ABC $a!+$b\n");
  const std::string factors = read_file(dir.file("cvfactors.txt"));
  const std::string checkpoint = read_file(dir.file("cvcheckpoint.txt"));
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-i", "e.txt", "-p", "1e6", "-P", "2e6"},
        std::vector<std::string>{"-i", "e.txt", "-o", "e.txt", "-p", "1e6", "-P", "2e6", "-t", "2"},
        std::vector<std::string>{"-i", "e.txt", "-o", "f.txt", "-P", "100"}}) {
    SCOPED_TRACE(arguments[3]);
    program_result again = run_corvane(arguments, in_directory(dir));
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_TRUE(has_line(again.err, "Input file `e.txt' holds no terms: nothing to sieve")) << again.err;
    EXPECT_EQ(again.err.find("Sieve started"), std::string::npos) << again.err;
    EXPECT_EQ(read_file(dir.file("e.txt")), "ABC $a!+$b\n");
    EXPECT_EQ(read_file(dir.file("cvfactors.txt")), factors);
    // The first run's checkpoint, which says it is complete, stays as it was.
    EXPECT_EQ(read_file(dir.file("cvcheckpoint.txt")), checkpoint);
    EXPECT_EQ(directory_entries(dir.path), (std::set<std::string>{"cvcheckpoint.txt", "cvfactors.txt", "e.txt"}));
  }
}

TEST(run_search, without_a_mode_the_sieve_is_factorial_and_says_so) {
  temp_dir dir;
  program_result result = run_corvane({"-N", "5", "-P", "100", "-o", "out.txt"}, in_directory(dir));
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(has_line(result.err, "No mode selected, using factorial"));
  EXPECT_TRUE(has_line(result.err, "factorial sieve initialized: 3 <= n <= 5"));
  expect_run_matches(result, dir, {false, 3, 5, 3, 100}, reference_run({false, 3, 5, 3, 100}, reference_terms(false, 3, 5)), 1);
}

struct failing_start {
  const char* what;
  const char* input_text;  // written to in.txt when not nullptr
  std::vector<std::string> arguments;
  const char* message;
};

TEST(run_search, each_start_up_failure_prints_its_line_and_ends_with_status_1) {
  const failing_start cases[] = {
      {"pmax 2^62", nullptr, {"-N", "10", "-P", "4611686018427387904", "-Q", "1000"},
       CORVANE_BIN ": out of range argument -P 4611686018427387904"},
      {"no nmax", nullptr, {"-n", "10", "-P", "1000"},
       "Specify an input file, or a range N0 <= n <= N1 to begin a new sieve."},
      {"nmax below nmin", nullptr, {"-n", "10", "-N", "9", "-P", "1000"}, "nmax must not be less than nmin"},
      {"no input file", nullptr, {"-i", "in.txt", "-P", "1000"}, "Cannot open input file `in.txt': No such file or directory"},
      {"bad header", "ABC $a!+$c\n5 +1\n", {"-i", "in.txt", "-P", "1000"}, "Invalid header in input file `in.txt'"},
      {"factorial file, primorial chosen", "ABC $a!+$b\n5 +1\n", {"-i", "in.txt", "-y", "-P", "1000"},
       "Primorial mode selected but input file `in.txt' is factorial"},
      {"primorial file, factorial chosen", "ABC $a#+$b\n5 +1\n", {"-i", "in.txt", "-x", "-P", "1000"},
       "Factorial mode selected but input file `in.txt' is primorial"},
      {"no term above 0", "ABC $a!+$b\n0 +1\n", {"-i", "in.txt", "-P", "1000"}, "Invalid input file `in.txt'"},
      {"invalid line", "ABC $a!+$b\n5 +1\n6 +2\n", {"-i", "in.txt", "-P", "1000"}, "Invalid line 3 in `in.txt': `6 +2'"},
      {"non-prime", "ABC $a#+$b\n5 +1\n15 -1\n", {"-i", "in.txt", "-P", "1000"},
       "non-prime 15 in input file `in.txt' on line 3"},
      {"huge n", "ABC $a!+$b\n5 +1\n3000000000 -1\n", {"-i", "in.txt", "-P", "1000"},
       "Invalid line 3 in `in.txt': `3000000000 -1'"},
      {"negative n", "ABC $a!+$b\n5 +1\n-1 -1\n", {"-i", "in.txt", "-P", "1000"},
       "Invalid line 3 in `in.txt': `-1 -1'"},
  };
  for (const failing_start& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    if (c.input_text) write_file(dir.file("in.txt"), c.input_text);
    program_result result = run_corvane(c.arguments, in_directory(dir));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_TRUE(has_line(result.err, c.message)) << result.err;
    EXPECT_FALSE(has_line(result.out, c.message));
    EXPECT_EQ(result.err.find("Sieve started"), std::string::npos) << result.err;
    EXPECT_FALSE(file_exists(dir.file("cvcheckpoint.txt")));
  }
}

// A missing input is refused like a setting: its line alone, before the
// banner, nothing made.
TEST(run_search, a_missing_input_file_is_the_only_line) {
  temp_dir dir;
  program_result result = run_corvane({"-i", "in.txt", "-o", "out.txt", "-P", "1000"}, in_directory(dir));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "Cannot open input file `in.txt': No such file or directory\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(directory_entries(dir.path), std::set<std::string>{});
}

// Root writes anywhere, so the files are made impossible with a path
// through a regular file: found at start, before anything is sieved or
// written.
TEST(run_search, factors_or_output_files_that_cannot_be_made_are_refused_at_start) {
  struct unmakeable {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"-f", "plain/factors.txt", "-o", "out.txt"}, "Cannot write factors file `plain/factors.txt': Not a directory"},
      {{"-o", "plain/out.txt"}, "Cannot write output file `plain/out.txt': Not a directory"},
  };
  for (const unmakeable& c : cases) {
    SCOPED_TRACE(c.message);
    temp_dir dir;
    write_file(dir.file("plain"), "x");
    std::vector<std::string> arguments = {"-N", "12", "-x", "-P", "200"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    program_result result = run_corvane(arguments, in_directory(dir));
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(split_lines(result.err), std::vector<std::string>{c.message});
    EXPECT_EQ(factor_lines(result.out).size(), 0u);
    EXPECT_EQ(read_file(dir.file("plain")), "x");
    EXPECT_EQ(directory_entries(dir.path), std::set<std::string>{"plain"});
  }
}

// A file-size limit (with SIGXFSZ ignored) makes the writes of the output
// file fail for root too; the output is the input file, which must survive.
TEST(run_search, an_output_file_that_cannot_be_written_keeps_the_old_one) {
  temp_dir dir;
  std::string sieve = reference_abc_file(false, reference_terms(false, 3, 4000));
  write_file(dir.file("sieve.txt"), sieve);
  program_result result = run_program(
      "/bin/sh",
      {"-c", "ulimit -f 8 && trap '' XFSZ && exec \"$0\" \"$@\"", CORVANE_BIN, "-i", "sieve.txt", "-o", "sieve.txt",
       "-p", "1000000000", "-P", "1000000400"},
      in_directory(dir));
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_TRUE(has_line(result.err, "Cannot write output file `sieve.txt': File too large")) << result.err;
  EXPECT_EQ(result.err.find("Wrote "), std::string::npos);
  EXPECT_EQ(read_file(dir.file("sieve.txt")), sieve);
}

// A checkpoint carries the factor count on, but only for a sieve read from
// a file: one begun from a range of n never resumes.
TEST(run_search, a_checkpoint_resumes_the_factor_count_of_an_input_sieve_only) {
  std::vector<uint64_t> below = reference_odd_primes(3, 1001);
  uint64_t count = below.size(), sum = 0;
  for (uint64_t p : below) sum += p;
  char line[256];
  snprintf(line, sizeof line, "pmin=3,p=1001,count=%" PRIu64 ",sum=0x%016" PRIx64 ",checksum=0x%016" PRIx64
           "\nfactor_count=5\n", count, sum, uint64_t(3 + 1001 + count + sum));
  std::vector<term_key> terms = reference_terms(false, 30, 60);

  temp_dir dir;
  write_file(dir.file("cvcheckpoint.txt"), line);
  write_file(dir.file("in.txt"), reference_abc_file(false, terms));
  program_result result = run_corvane({"-i", "in.txt", "-o", "out.txt", "-P", "20000"}, in_directory(dir));
  sieve_job resumed = {false, 30, 60, 1001, 20000};
  expected_run expected = reference_run(resumed, terms);
  EXPECT_TRUE(has_line(result.err, "Resuming from checkpoint p=1001 in cvcheckpoint.txt")) << result.err;
  expect_run_matches(result, dir, resumed, expected, 1, 5);

  temp_dir fresh;
  write_file(fresh.file("cvcheckpoint.txt"), line);
  result = run_corvane({"-n", "30", "-N", "60", "-o", "out.txt", "-P", "20000"}, in_directory(fresh));
  EXPECT_TRUE(has_line(result.err, "Ignoring invalid checkpoint in cvcheckpoint.txt")) << result.err;
  sieve_job whole = {false, 30, 60, 3, 20000};
  expect_run_matches(result, fresh, whole, reference_run(whole, terms), 1);
}

}  // namespace
