// corvane-verify end to end: reports, summary and exit status, by file
// and line, and the sieve's own factors.
#include <gtest/gtest.h>

#include <cinttypes>
#include <random>
#include <string>
#include <vector>

#include "support/run_program.h"
#include "support/term_reference.h"

namespace {

// The program end to end: reports, summary and exit status.
class verify_program : public ::testing::Test {
 protected:
  temp_dir dir;
  program_result verify(const std::vector<std::string>& arguments) {
    return run_program(CORVANE_VERIFY_BIN, arguments, {dir.path, {}, {}, 60});
  }
};

TEST_F(verify_program, each_kind_of_line_gets_its_report_and_status) {
  // 5!-1 = 7 * 17, 5!+1 = 11^2, 4!+1 = 5^2, 6!+1 = 7 * 103, 9!+1 = 19 * 71 * 269.
  const std::string good = "7 | 5!-1\n11 | 5!+1\n5 | 4!+1\n103 | 6!+1\n";
  struct scenario {
    const char* name;
    std::string contents;
    std::vector<std::string> options;
    // A composite divisor still divides its term and leaves the status at 0; a false, malformed or
    // wrong-mode line, or one that names the term itself, makes it 1.
    int status;
    // Compared only as a prefix of the first output line, so a case may leave out the end of a
    // longer report, as the first two for the term itself do.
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
      {"composite", good + "1349 | 9!+1\n", {}, 0, "f.txt:5: composite divisor: 1349 | 9!+1",
       "5 factors verified, 0 wrong, 1 composite"},
      // 7 = 3!+1, 30029 = 13#-1, and 121 = 5!+1 composite: each the whole term.
      {"the term itself", good + "7 | 3!+1\n", {}, 1, "f.txt:5: the term itself: 7 | 3!+1",
       "4 factors verified, 1 wrong, 0 composite"},
      {"the term itself, primorial", good + "30029 | 13#-1\n", {}, 1, "f.txt:5: the term itself: 30029 | 13#-1",
       "4 factors verified, 1 wrong, 0 composite"},
      {"the term itself, composite", good + "121 | 5!+1\n", {}, 1,
       "f.txt:5: the term itself: 121 | 5!+1 names the term as its own factor",
       "4 factors verified, 1 wrong, 0 composite"},
      {"malformed", good + "719 | 6!\n", {}, 1, "f.txt:5: malformed factor line `719 | 6!'",
       "4 factors verified, 1 wrong, 0 composite"},
      {"empty", "", {}, 0, "", "0 factors verified, 0 wrong, 0 composite"},
      {"other mode", "11 | 7#-1\n19 | 7#-1\n", {"-x"}, 1,
       "f.txt:1: wrong mode: 11 | 7#-1 is primorial, not factorial", "0 factors verified, 2 wrong, 0 composite"},
      {"mixed modes", good + "11 | 7#-1\n", {}, 0, "", "5 factors verified, 0 wrong, 0 composite"},
      {"one", "7 | 5!-1", {"-t", "1"}, 0, "", "1 factor verified, 0 wrong, 0 composite"},
  };
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("f.txt"), c.contents);
    std::vector<std::string> arguments = c.options;
    arguments.push_back("f.txt");
    program_result result = verify(arguments);
    EXPECT_EQ(result.exit_status, c.status) << result.out << result.err;
    std::vector<std::string> lines = split_lines(result.out);
    // lines.back() and lines[0] below are undefined on an empty vector, so a run that printed
    // nothing must stop the test here.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.summary);
    if (c.report.empty())
      EXPECT_EQ(lines.size(), 1u) << result.out;
    else
      EXPECT_EQ(lines[0].substr(0, c.report.size()), c.report) << result.out;
  }
  // The last scenario left a factor in f.txt, so the file is emptied again; the notice goes to the
  // error stream, apart from the summary.
  write_file(dir.file("f.txt"), "");
  EXPECT_NE(verify({"f.txt"}).err.find("`f.txt' holds no factor lines"), std::string::npos);
}

TEST_F(verify_program, several_files_are_reported_by_name_and_line_in_order) {
  write_file(dir.file("a.txt"), "7 | 5!-1\n7 | 5!+1\n");
  write_file(dir.file("b.txt"), "oops\n\n11 | 5!-1\n5 | 3!-1\n11 | 5!+1\n");
  program_result result = verify({"a.txt", "b.txt"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out,
            "a.txt:2: wrong factor: 7 | 5!+1 is false\n"
            "b.txt:1: malformed factor line `oops': no divisor p at the start\n"
            "b.txt:3: wrong factor: 11 | 5!-1 is false\n"
            "b.txt:4: the term itself: 5 | 3!-1 names the term as its own factor\n"
            "2 factors verified, 4 wrong, 0 composite\n");
  EXPECT_EQ(verify({}).exit_status, 1);
}

// A file that cannot be read is an error and the only output: no summary
// that would read as if the others were all there is.
TEST_F(verify_program, a_missing_file_prints_only_its_error) {
  write_file(dir.file("a.txt"), "7 | 5!-1\n");
  // In the second list a good file comes first, so the empty output below shows that its result is
  // held back when a later file cannot be opened.
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"missing.txt"}, std::vector<std::string>{"a.txt", "missing.txt"}}) {
    SCOPED_TRACE(arguments.back() + " after " + arguments.front());
    program_result result = verify(arguments);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    std::vector<std::string> lines = split_lines(result.err);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_NE(lines[0].find("Cannot open factors file `missing.txt'"), std::string::npos) << result.err;
  }
}

TEST_F(verify_program, the_sieve_s_own_factors_all_verify) {
  program_result sieve = run_corvane({"-x", "-n", "3", "-N", "300", "-p", "3", "-P", "200000", "-t", "2"},
                                     {dir.path, {}, {}, 120});
  ASSERT_EQ(sieve.exit_status, 0) << sieve.err;
  // The sieve writes one factor to a line, so the number of lines is the count the summary must
  // give.
  size_t factors = split_lines(read_file(dir.file("cvfactors.txt"))).size();
  // Guards against a pass that proves little: if the sieve found next to nothing, the counts below
  // would still agree.
  ASSERT_GT(factors, 100u);
  program_result result = verify({"cvfactors.txt"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, std::to_string(factors) + " factors verified, 0 wrong, 0 composite\n");
}

}  // namespace
