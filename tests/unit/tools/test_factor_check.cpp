// The GMP factor check behind corvane-verify, against slow direct
// arithmetic and against known small factorisations, and the reading of
// factor lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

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

// A mix of true lines (found by running products) and random ones, both
// modes, with p prime or composite, below or above n, and repeated p.
std::vector<factor_line> mixed_lines(uint64_t seed) {
  // The generator is seeded by the caller and also drives the shuffle, so one seed gives the same
  // list again on the same standard library.
  std::mt19937_64 random(seed);
  std::vector<factor_line> lines;
  for (uint64_t p = 3; p < 1500; p += 2) {
    for (int primorial = 0; primorial < 2; primorial++) {
      unsigned __int128 product = 1;
      // Stopping below p loses no true line: from n = p on, the product shares a factor with p, so
      // its residue can be neither 1 nor p - 1.
      for (uint32_t n = 2; n <= 400 && n < p; n++) {
        if (primorial && !reference_is_prime(n)) continue;
        // Reducing at each step keeps the residue of n! or n# without big numbers. For p = 7 in
        // factorial mode the residues for n = 2 to 6 are 2, 6, 3, 1, 6, which gives 7 | 3!+1, 7 |
        // 5!-1 and 7 | 6!+1.
        product = product * n % p;
        char mode = primorial ? primorial_char : factorial_char;
        // A residue of 1 means p divides the product minus 1, and p - 1 means it divides the
        // product plus 1. As p is at least 3 the two differ, so one product adds at most one line.
        if (product == 1) lines.push_back(make_line(p, n, -1, mode));
        if (product == p - 1) lines.push_back(make_line(p, n, +1, mode));
      }
    }
  }
  for (int i = 0; i < 1500; i++) {
    // Every third line draws p from 2 to 101, which gives repeats and p at or below n; the others
    // reach up to 1000000008. With n from 0 to 599, the cases n = 0, n = 1 and a composite n in
    // primorial mode can occur too.
    uint64_t p = 2 + random() % (i % 3 == 0 ? 100 : 1000000007);
    uint32_t n = uint32_t(random() % 600);
    lines.push_back(make_line(p, n, random() & 1 ? 1 : -1, random() & 1 ? primorial_char : factorial_char));
  }
  // Mixing modes, n and p means that the checker gets no sorted input, yet must still give verdict
  // i for line i.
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
    // The expected answers are worked out once, without the checker, and every path below is held
    // to the same list.
    expected.push_back(reference_divides(line.mode == primorial_char, line.n, line.sign, line.p));
    dividing += expected.back();
  }
  // Both outcomes must be well represented, or the comparison would prove little. The subtraction
  // cannot wrap, since mixed_lines always adds 1500 random lines.
  ASSERT_GT(dividing, 300u);
  ASSERT_LT(dividing, lines.size() - 300);
  // One thread, many threads (the tree forks at its top levels), and every
  // line through the running product instead of the tree.
  struct path {
    unsigned threads;
    uint32_t tree_n_limit;
    // 1 << 20 is more than mixed_lines can produce (749 values of p, two modes and 399 values of n
    // give under 600000, plus 1500), so those paths never fill a batch. 37 and 1 force many
    // batches and a short last one or single lines.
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
      // Primality is a property of p alone, so it is checked for lines that do not divide as well.
      ASSERT_EQ(verdicts[i].probable_prime, reference_is_prime(lines[i].p)) << lines[i].p;
    }
  }
}

TEST(factor_check, known_factorisations) {
  // Worked out by hand: 3!-1 = 5, 3!+1 = 7, 5!+1 = 121 = 11^2, 6!-1 = 719,
  // 7#-1 = 209 = 11 * 19, 13#+1 = 30031 = 59 * 509, 4! + 1 = 25.
  // A p equal to its term is the term itself, prime or not; 14!-1 and
  // 41#-1 are the largest prime terms of either mode below 2^62.
  struct known {
    const char* line;
    // The three answers are independent, and prime speaks of p, not of the term: 121 | 5!+1
    // divides and is the whole term, yet 121 = 11^2 is not prime.
    bool divides, prime, term_itself;
  } cases[] = {
      {"5 | 3!-1", true, true, true},
      {"7 | 3!+1", true, true, true},
      {"11 | 5!+1", true, true, false},
      {"121 | 5!+1", true, false, true},
      {"719 | 6!-1", true, true, true},
      {"209 | 7#-1", true, false, true},
      {"19 | 7#-1", true, true, false},
      {"59 | 13#+1", true, true, false},
      {"30031 | 13#+1", true, false, true},
      {"25 | 4!+1", true, false, true},
      {"7 | 3!-1", false, true, false},
      {"59 | 13#-1", false, true, false},
      {"11 | 6!+1", false, true, false},
      {"13 | 12!+1", true, true, false},
      {"4611686018427387847 | 3!+1", false, true, false},
      {"3 | 3!+1", false, true, false},
      {"2 | 1!+1", true, true, true},
      {"87178291199 | 14!-1", true, true, true},
      {"304250263527209 | 41#-1", true, true, true},
      {"304250263527211 | 41#-1", false, false, false},
      {"2432902008176640001 | 20!+1", true, false, true},
  };
  std::vector<factor_line> lines;
  for (const known& k : cases) {
    factor_line line;
    std::string reason;
    // A line that does not parse ends the test here, because a skipped one would shift the
    // verdicts against the cases.
    ASSERT_EQ(parse_factor_text(k.line, &line, &reason), 0) << k.line << ": " << reason;
    lines.push_back(line);
  }
  check_options options;
  options.threads = 2;
  std::vector<factor_verdict> verdicts = check_factor_lines(lines, options);
  for (size_t i = 0; i < lines.size(); i++) {
    EXPECT_EQ(verdicts[i].divides, cases[i].divides) << cases[i].line;
    EXPECT_EQ(verdicts[i].probable_prime, cases[i].prime) << cases[i].line;
    EXPECT_EQ(verdicts[i].term_itself, cases[i].term_itself) << cases[i].line;
    // The separate question must agree with the verdict, as corvane-apply asks it before any line
    // is checked.
    EXPECT_EQ(factor_line_is_term(lines[i]), cases[i].term_itself) << cases[i].line;
  }
}

TEST(factor_lines, parse_accepts_the_sieve_format_and_refuses_the_rest) {
  struct parsed {
    const char* text;
    // 0 is a parsed line, 1 a blank one and -1 a refused one. Numbers one above the largest p or n
    // must be refused, not wrapped: 4294967296 would become 0 in 32 bits.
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
    EXPECT_EQ(parse_factor_text(c.text, &line, &reason), c.result) << "`" << c.text << "'";
    // The zeros in the other rows are only fillers: what the parser leaves in line after a blank
    // or refused text is not tested.
    if (c.result != 0) continue;
    EXPECT_EQ(line.p, c.p);
    EXPECT_EQ(line.n, c.n);
    EXPECT_EQ(line.sign, c.sign);
    EXPECT_EQ(line.mode, c.mode);
  }
}

}  // namespace
