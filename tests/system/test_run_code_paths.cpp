// Whole runs on every code path: --avx512, --avx2, --sse2, --no-sse2 and
// the default (the fastest the processor has) must remove the same terms
// and leave the same survivors, in both modes, with one worker and with
// several.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "search/kernels/cpu_features.h"
#include "support/prime_reference.h"
#include "support/run_program.h"
#include "support/term_reference.h"

namespace {

enum class feature { none, avx2, avx512, ifma };
bool present(feature f) {
  switch (f) {
    case feature::avx2: return cpu_has_avx2_fma() != 0;
    case feature::avx512: return cpu_has_avx512() != 0;
    case feature::ifma: return cpu_has_avx512_ifma() != 0;
    default: return true;
  }
}

// The line the processor's own choice prints here.
std::string default_line() {
  if (cpu_has_avx512_ifma()) return "Using AVX-512 IFMA code path";
  if (cpu_has_avx512()) return "Using AVX-512 code path";
  return cpu_has_avx2_fma() ? "Using AVX2 code path" : "Using SSE2 code path";
}

struct code_path {
  const char* option;  // empty: none, the processor decides
  std::string line;
  feature needs;
};
const code_path code_paths[] = {
    {"--sse2", "Using SSE2 code path", feature::none},
    {"--no-sse2", "Using non-SSE2 code path", feature::none},
    {"--avx2", "Using AVX2 code path", feature::avx2},
    {"--avx512", "Using AVX-512 code path", feature::avx512},
    {"--ifma", "Using AVX-512 IFMA code path", feature::ifma},
    {"", default_line(), feature::none},
};

struct job {
  const char* what;
  bool primorial;
  uint32_t nmin, nmax;
  uint64_t pmin, pmax;
};
const job jobs[] = {
    // p below nmax, and terms that are primes of the range (3!-1 = 5, 3!+1 = 7, 3#+1 = 7, 5#+1 = 31).
    {"factorial from 3, p from 3", false, 3, 300, 3, 400000},
    {"primorial from 3, p from 3", true, 3, 1000, 3, 600000},
    // Candidates far above nmax, where hits are rare and batches run full.
    {"factorial, p near 10^7", false, 100, 2000, 10000001, 10400000},
    {"primorial, p near 10^7", true, 200, 6000, 10000001, 10600000},
};

// The factor lines of a factors file, as a map from term to p.
std::map<term_key, uint64_t> factors_by_term(const std::string& text, bool primorial) {
  std::map<term_key, uint64_t> factors;
  for (const std::string& line : split_lines(text)) {
    uint64_t p;
    uint32_t n;
    char mode_char, tail;
    int sign;
    EXPECT_EQ(sscanf(line.c_str(), "%" SCNu64 " | %u%c%d%c", &p, &n, &mode_char, &sign, &tail), 4) << line;
    EXPECT_EQ(mode_char, primorial ? '#' : '!') << line;
    EXPECT_TRUE(factors.insert({{n, sign}, p}).second) << "twice: " << line;
  }
  return factors;
}

std::set<term_key> terms_of(const std::map<term_key, uint64_t>& factors) {
  std::set<term_key> terms;
  for (const auto& [term, p] : factors) terms.insert(term);
  return terms;
}

struct run_outcome {
  std::map<term_key, uint64_t> factors;
  std::string survivors;
};

run_outcome run_job(const job& j, const code_path& path, unsigned threads) {
  temp_dir dir;
  run_options options;
  options.directory = dir.path;
  std::vector<std::string> arguments = {
      j.primorial ? "--primorial" : "--factorial", "--nmin", std::to_string(j.nmin), "--nmax", std::to_string(j.nmax),
      "--pmin", std::to_string(j.pmin), "--pmax", std::to_string(j.pmax), "--threads", std::to_string(threads),
      "--output", "out.txt", "--blocksize", "4096", "--chunksize", "64"};
  if (*path.option) arguments.push_back(path.option);
  program_result result = run_corvane(arguments, options);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.err.find("\n" + path.line + "\n"), std::string::npos) << result.err;
  run_outcome outcome;
  std::string factors_file = dir.file("cvfactors.txt");
  outcome.factors = factors_by_term(file_exists(factors_file) ? read_file(factors_file) : "", j.primorial);
  outcome.survivors = read_file(dir.file("out.txt"));
  return outcome;
}

// The SSE2 path with one worker is the yardstick: every line of it a true
// divisor, and every other path and thread count the same outcome.
TEST(code_paths, every_path_removes_the_same_terms_and_leaves_the_same_survivors) {
  for (const job& j : jobs) {
    SCOPED_TRACE(j.what);
    const run_outcome baseline = run_job(j, code_paths[0], 1);
    ASSERT_GE(baseline.factors.size(), 5u);
    for (const auto& [term, p] : baseline.factors)
      EXPECT_TRUE(reference_divides(j.primorial, term.first, term.second, p)) << p << " at n " << term.first;
    for (const code_path& path : code_paths) {
      if (!present(path.needs)) continue;
      for (unsigned threads : {1u, 5u}) {
        if (&path == &code_paths[0] && threads == 1) continue;
        SCOPED_TRACE(std::string(*path.option ? path.option : "default") + ", " + std::to_string(threads) + " threads");
        run_outcome outcome = run_job(j, path, threads);
        // One worker meets the candidates in increasing order, so each term
        // names its smallest factor on every path.
        if (threads == 1)
          EXPECT_EQ(outcome.factors, baseline.factors);
        else
          EXPECT_EQ(terms_of(outcome.factors), terms_of(baseline.factors));
        EXPECT_EQ(outcome.survivors, baseline.survivors);
      }
    }
  }
  if (!present(feature::ifma)) GTEST_SKIP() << "this processor lacks AVX-512 IFMA (or AVX-512, AVX2): those runs were left out";
}

// A line of cvconfig.txt that names a form forces it as the option does,
// the command line overriding it; without either the processor decides.
TEST(code_paths, the_configuration_file_forces_a_form_and_the_command_line_wins) {
  const std::string automatic = default_line();
  struct config_case {
    const char* config;  // contents of cvconfig.txt, or null for none
    const char* option;  // empty: none
    std::string line;
    feature needs;
  } cases[] = {
      {nullptr, "", automatic, feature::none},
      {"sse2\n", "", "Using SSE2 code path", feature::none},
      {"no-sse2\n", "", "Using non-SSE2 code path", feature::none},
      {"avx2\n", "", "Using AVX2 code path", feature::avx2},
      {"sse2\n", "--avx2", "Using AVX2 code path", feature::avx2},
      {"avx2\n", "--sse2", "Using SSE2 code path", feature::none},
      {"avx512\n", "", "Using AVX-512 code path", feature::avx512},
      {"avx512\n", "--avx2", "Using AVX2 code path", feature::avx2},
      {"ifma\n", "", "Using AVX-512 IFMA code path", feature::ifma},
      {"ifma\n", "--avx512", "Using AVX-512 code path", feature::avx512},
      {"# the processor decides\n", "", automatic, feature::none},
  };
  for (const config_case& c : cases) {
    if (!present(c.needs)) continue;
    SCOPED_TRACE(std::string(c.config ? c.config : "no cvconfig.txt") + " / " + c.option);
    temp_dir dir;
    if (c.config) write_file(dir.file("cvconfig.txt"), c.config);
    run_options options;
    options.directory = dir.path;
    std::vector<std::string> arguments = {"-x", "-n", "3", "-N", "100", "-p", "3", "-P", "2000"};
    if (*c.option) arguments.push_back(c.option);
    program_result result = run_corvane(arguments, options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.err.find("\n" + c.line + "\n"), std::string::npos) << result.err;
  }
}

// Large prime factors of terms below 2^62, from factorising n! +- 1 for
// n <= 20 and n# +- 1 for n <= 47 (Pollard's rho, done once while this
// test was written); the test checks each against the reference before use.
// The terms lie at the bottom of the walk, where the default path takes its
// largest groups of fused steps, so these hits are skipped inside groups.
// Three are prime terms themselves (14!-1, 31#+1, 41#-1): the run must keep
// those, with no line.
struct known_factor {
  bool primorial;
  uint32_t n;
  int sign;
  uint64_t p;
};
const known_factor known_factors[] = {
    {false, 14, -1, 87178291199ull},     {false, 16, -1, 6880233439ull},
    {false, 17, -1, 256443711677ull},    {false, 19, +1, 1713311273363831ull},
    {false, 20, -1, 19499250680671ull},  {false, 20, +1, 117876683047ull},
    {true, 31, +1, 200560490131ull},     {true, 41, -1, 304250263527209ull},
    {true, 43, -1, 92608862041ull},      {true, 43, +1, 78339888213593ull},
    {true, 47, +1, 13808181181ull},
};

// The default path over a small window of p around each known factor finds
// it, and every other factor of the window, exactly as the reference does.
TEST(code_paths, the_default_path_finds_the_known_large_factors) {
  const std::string expected_line = default_line();
  for (const known_factor& known : known_factors) {
    ASSERT_TRUE(reference_is_prime(known.p)) << known.p;
    ASSERT_TRUE(reference_divides(known.primorial, known.n, known.sign, known.p)) << known.p;
    const uint64_t low = known.p - 4000, high = known.p + 4000;
    const uint32_t nmax = known.primorial ? 400 : 300;
    std::vector<uint64_t> window;
    for (uint64_t q = low | 1; q < high; q += 2)
      if (reference_is_prime(q)) window.push_back(q);
    const std::map<term_key, uint64_t> expected = reference_factors(known.primorial, 3, nmax, window);
    bool the_term_itself = false;
    for (const auto& [term, value] : reference_prime_terms(known.primorial, uint64_t{1} << 62))
      the_term_itself |= term == term_key(known.n, known.sign) && value == known.p;
    ASSERT_EQ(expected.count({known.n, known.sign}), the_term_itself ? 0u : 1u);

    temp_dir dir;
    run_options options;
    options.directory = dir.path;
    program_result result = run_corvane({known.primorial ? "--primorial" : "--factorial", "--nmin", "3", "--nmax",
                                         std::to_string(nmax), "--pmin", std::to_string(low), "--pmax",
                                         std::to_string(high)},
                                        options);
    SCOPED_TRACE(std::to_string(known.p));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.err.find("\n" + expected_line + "\n"), std::string::npos) << result.err;
    const std::string factors_file = dir.file("cvfactors.txt");
    EXPECT_EQ(factors_by_term(file_exists(factors_file) ? read_file(factors_file) : "", known.primorial), expected);
  }
}

}  // namespace
