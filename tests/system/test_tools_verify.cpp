// corvane-verify and the GMP factor check behind it, against slow direct
// arithmetic and against known small factorisations.
#include <gtest/gtest.h>

#include <cinttypes>
#include <random>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/term_reference.h"
#include "tools/factor_check.h"
#include "tools/factor_lines.h"

namespace {

factor_line make_line(uint64_t p, uint32_t n, int sign, char mode) {
  factor_line line;
  line.p = p;
  line.n = n;
  line.sign = sign;
  line.mode = mode;
  return line;
}

bool is_prime_by_trial(uint64_t x) {
  if (x < 2) return false;
  for (uint64_t d = 2; d * d <= x; d++)
    if (x % d == 0) return false;
  return true;
}

// A mix of true lines (found by running products) and random ones, both
// modes, with p prime or composite, below or above n, and repeated p.
std::vector<factor_line> mixed_lines(uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<factor_line> lines;
  for (uint64_t p = 3; p < 1500; p += 2) {
    for (int primorial = 0; primorial < 2; primorial++) {
      unsigned __int128 product = 1;
      for (uint32_t n = 2; n <= 400 && n < p; n++) {
        if (primorial && !is_prime_by_trial(n)) continue;
        product = product * n % p;
        char mode = primorial ? primorial_char : factorial_char;
        if (product == 1) lines.push_back(make_line(p, n, -1, mode));
        if (product == p - 1) lines.push_back(make_line(p, n, +1, mode));
      }
    }
  }
  for (int i = 0; i < 1500; i++) {
    uint64_t p = 2 + random() % (i % 3 == 0 ? 100 : 1000000007);
    uint32_t n = uint32_t(random() % 600);
    lines.push_back(make_line(p, n, random() & 1 ? 1 : -1, random() & 1 ? primorial_char : factorial_char));
  }
  std::shuffle(lines.begin(), lines.end(), random);
  return lines;
}

TEST(factor_check, agrees_with_direct_arithmetic_on_every_path) {
  const uint64_t seed = 9001;
  std::printf("seed %" PRIu64 "\n", seed);
  std::vector<factor_line> lines = mixed_lines(seed);
  size_t dividing = 0;
  std::vector<bool> expected;
  for (const factor_line& line : lines) {
    expected.push_back(reference_divides(line.mode == primorial_char, line.n, line.sign, line.p));
    dividing += expected.back();
  }
  ASSERT_GT(dividing, 300u);
  ASSERT_LT(dividing, lines.size() - 300);
  // One thread, many threads (the tree forks at its top levels), and every
  // line through the running product instead of the tree.
  struct path {
    unsigned threads;
    uint32_t tree_n_limit;
    size_t batch_lines;
  } paths[] = {{1, tree_n_limit, 1 << 20}, {7, tree_n_limit, 1 << 20}, {3, 0, 1 << 20}, {2, 200, 1 << 20},
               {4, tree_n_limit, 37}, {1, tree_n_limit, 1}};
  for (const path& way : paths) {
    check_options options;
    options.threads = way.threads;
    options.tree_n_limit = way.tree_n_limit;
    options.batch_lines = way.batch_lines;
    std::vector<factor_verdict> verdicts = check_factor_lines(lines, options);
    ASSERT_EQ(verdicts.size(), lines.size());
    for (size_t i = 0; i < lines.size(); i++) {
      ASSERT_EQ(verdicts[i].divides, expected[i])
          << format_factor_line(lines[i]) << " with " << way.threads << " threads, limit " << way.tree_n_limit
          << ", batches of " << way.batch_lines;
      ASSERT_EQ(verdicts[i].probable_prime, is_prime_by_trial(lines[i].p)) << lines[i].p;
    }
  }
}

TEST(factor_check, known_factorisations) {
  // Worked out by hand: 3!-1 = 5, 3!+1 = 7, 5!+1 = 121 = 11^2, 6!-1 = 719,
  // 7#-1 = 209 = 11 * 19, 13#+1 = 30031 = 59 * 509, 4! + 1 = 25.
  struct known {
    const char* line;
    bool divides, prime;
  } cases[] = {
      {"5 | 3!-1", true, true},     {"7 | 3!+1", true, true},       {"11 | 5!+1", true, true},
      {"121 | 5!+1", true, false},  {"719 | 6!-1", true, true},     {"209 | 7#-1", true, false},
      {"19 | 7#-1", true, true},    {"59 | 13#+1", true, true},     {"30031 | 13#+1", true, false},
      {"25 | 4!+1", true, false},   {"7 | 3!-1", false, true},      {"59 | 13#-1", false, true},
      {"11 | 6!+1", false, true},   {"13 | 12!+1", true, true},     {"4611686018427387847 | 3!+1", false, true},
      {"3 | 3!+1", false, true},    {"2 | 1!+1", true, true},
  };
  std::vector<factor_line> lines;
  for (const known& k : cases) {
    factor_line line;
    std::string reason;
    ASSERT_EQ(parse_factor_line(k.line, &line, &reason), 0) << k.line << ": " << reason;
    lines.push_back(line);
  }
  check_options options;
  options.threads = 2;
  std::vector<factor_verdict> verdicts = check_factor_lines(lines, options);
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(verdicts[i].divides, cases[i].divides) << cases[i].line;
    EXPECT_EQ(verdicts[i].probable_prime, cases[i].prime) << cases[i].line;
  }
}

TEST(factor_lines, parse_accepts_the_sieve_format_and_refuses_the_rest) {
  struct parsed {
    const char* text;
    int result;
    uint64_t p;
    uint32_t n;
    int sign;
    char mode;
  } cases[] = {
      {"1000000007 | 1234!+1", 0, 1000000007, 1234, 1, '!'},
      {"11 | 7#-1", 0, 11, 7, -1, '#'},
      {"  5|3!-1 \r", 0, 5, 3, -1, '!'},
      {"18446744073709551615 | 4294967295!+1", 0, UINT64_MAX, UINT32_MAX, 1, '!'},
      {"", 1, 0, 0, 0, 0},
      {" \t\r", 1, 0, 0, 0, 0},
      {"18446744073709551616 | 3!+1", -1, 0, 0, 0, 0},
      {"5 | 4294967296!+1", -1, 0, 0, 0, 0},
      {"0 | 3!+1", -1, 0, 0, 0, 0},
      {"1 | 3!+1", -1, 0, 0, 0, 0},
      {"5 3!-1", -1, 0, 0, 0, 0},
      {"5 | 3!-2", -1, 0, 0, 0, 0},
      {"5 | 3!+10", -1, 0, 0, 0, 0},
      {"5 | 3?-1", -1, 0, 0, 0, 0},
      {"5 | 3!-1 x", -1, 0, 0, 0, 0},
      {"-5 | 3!-1", -1, 0, 0, 0, 0},
      {"5 | -3!-1", -1, 0, 0, 0, 0},
      {"5 | 3 !-1", -1, 0, 0, 0, 0},
  };
  for (const parsed& c : cases) {
    factor_line line;
    std::string reason;
    EXPECT_EQ(parse_factor_line(c.text, &line, &reason), c.result) << "`" << c.text << "'";
    if (c.result != 0) continue;
    EXPECT_EQ(line.p, c.p);
    EXPECT_EQ(line.n, c.n);
    EXPECT_EQ(line.sign, c.sign);
    EXPECT_EQ(line.mode, c.mode);
  }
}

// The program end to end: reports, summary and exit status.
class verify_program : public ::testing::Test {
 protected:
  temp_dir dir;
  program_result verify(const std::vector<std::string>& arguments) {
    return run_program(CORVANE_VERIFY_BIN, arguments, {dir.path, {}, {}, 60});
  }
};

TEST_F(verify_program, each_kind_of_line_gets_its_report_and_status) {
  const std::string good = "5 | 3!-1\n7 | 3!+1\n11 | 5!+1\n719 | 6!-1\n";
  struct scenario {
    const char* name;
    std::string contents;
    std::vector<std::string> options;
    int status;
    std::string report;   // "" for none
    std::string summary;
  } cases[] = {
      {"correct", good, {}, 0, "", "4 factors verified, 0 wrong, 0 composite"},
      {"wrong p", good + "13 | 5!+1\n", {}, 1, "f.txt:5: wrong factor: 13 | 5!+1 is false",
       "4 factors verified, 1 wrong, 0 composite"},
      {"wrong n", good + "719 | 7!-1\n", {}, 1, "f.txt:5: wrong factor: 719 | 7!-1 is false",
       "4 factors verified, 1 wrong, 0 composite"},
      {"wrong sign", good + "719 | 6!+1\n", {}, 1, "f.txt:5: wrong factor: 719 | 6!+1 is false",
       "4 factors verified, 1 wrong, 0 composite"},
      {"composite", good + "121 | 5!+1\n", {}, 0, "f.txt:5: composite divisor: 121 | 5!+1",
       "5 factors verified, 0 wrong, 1 composite"},
      {"malformed", good + "719 | 6!\n", {}, 1, "f.txt:5: malformed factor line `719 | 6!'",
       "4 factors verified, 1 wrong, 0 composite"},
      {"empty", "", {}, 0, "", "0 factors verified, 0 wrong, 0 composite"},
      {"other mode", "29 | 5#-1\n31 | 5#+1\n", {"-x"}, 1,
       "f.txt:1: wrong mode: 29 | 5#-1 is primorial, not factorial", "0 factors verified, 2 wrong, 0 composite"},
      {"mixed modes", good + "29 | 5#-1\n", {}, 0, "", "5 factors verified, 0 wrong, 0 composite"},
      {"one", "5 | 3!-1", {"-t", "1"}, 0, "", "1 factor verified, 0 wrong, 0 composite"},
  };
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("f.txt"), c.contents);
    std::vector<std::string> arguments = c.options;
    arguments.push_back("f.txt");
    program_result result = verify(arguments);
    EXPECT_EQ(result.exit_status, c.status) << result.out << result.err;
    std::vector<std::string> lines = split_lines(result.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.summary);
    if (c.report.empty())
      EXPECT_EQ(lines.size(), 1u) << result.out;
    else
      EXPECT_EQ(lines[0].substr(0, c.report.size()), c.report) << result.out;
  }
  write_file(dir.file("f.txt"), "");
  EXPECT_NE(verify({"f.txt"}).err.find("`f.txt' holds no factor lines"), std::string::npos);
}

TEST_F(verify_program, several_files_are_reported_by_name_and_line_in_order) {
  write_file(dir.file("a.txt"), "7 | 3!+1\n7 | 3!-1\n");
  write_file(dir.file("b.txt"), "oops\n\n5 | 3!+1\n5 | 3!-1\n");
  program_result result = verify({"a.txt", "b.txt", "missing.txt"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out,
            "a.txt:2: wrong factor: 7 | 3!-1 is false\n"
            "b.txt:1: malformed factor line `oops': no divisor p at the start\n"
            "b.txt:3: wrong factor: 5 | 3!+1 is false\n"
            "2 factors verified, 3 wrong, 0 composite\n");
  EXPECT_NE(result.err.find("Cannot open factors file `missing.txt'"), std::string::npos) << result.err;
  EXPECT_EQ(verify({}).exit_status, 1);
}

TEST_F(verify_program, the_sieve_s_own_factors_all_verify) {
  program_result sieve = run_corvane({"-x", "-n", "3", "-N", "300", "-p", "3", "-P", "200000", "-t", "2"},
                                     {dir.path, {}, {}, 120});
  ASSERT_EQ(sieve.exit_status, 0) << sieve.err;
  size_t factors = split_lines(read_file(dir.file("cvfactors.txt"))).size();
  ASSERT_GT(factors, 100u);
  program_result result = verify({"cvfactors.txt"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, std::to_string(factors) + " factors verified, 0 wrong, 0 composite\n");
}

}  // namespace
