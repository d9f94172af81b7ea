// What the sieve and the tools share on their command lines: --version and
// -V, and the one reading of numbers (as corvane-split shows it).
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

// Each row is run in its own empty directory and must give exactly two lines on stdout, nothing on
// stderr and no file. The row with --vers also covers an abbreviated long option.
TEST(version_option, every_program_prints_its_version_and_build_line_and_exits_0) {
  struct program_case {
    const char* path;
    const char* name;
    std::vector<std::string> arguments;
  };
  // Other options around it change nothing; the tools need none of their
  // required arguments for it.
  const program_case cases[] = {
      {CORVANE_BIN, "corvane", {"--version"}},
      {CORVANE_BIN, "corvane", {"-V"}},
      {CORVANE_BIN, "corvane", {"-x", "-N", "100", "--vers"}},
      {CORVANE_VERIFY_BIN, "corvane-verify", {"--version"}},
      {CORVANE_VERIFY_BIN, "corvane-verify", {"-V"}},
      {CORVANE_APPLY_BIN, "corvane-apply", {"--version"}},
      {CORVANE_APPLY_BIN, "corvane-apply", {"-q", "-V"}},
      {CORVANE_SPLIT_BIN, "corvane-split", {"--version"}},
      {CORVANE_SPLIT_BIN, "corvane-split", {"-V"}},
      {CORVANE_REPORT_BIN, "corvane-report", {"--version"}},
      {CORVANE_REPORT_BIN, "corvane-report", {"-V"}},
  };
  for (const program_case& c : cases) {
    // The version option stands last in each row, so back() names the spelling under test; a row
    // needs at least one argument.
    SCOPED_TRACE(std::string(c.name) + " " + c.arguments.back());
    temp_dir directory;
    run_options options;
    options.directory = directory.path;
    program_result result = run_program(c.path, c.arguments, options);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    std::vector<std::string> lines = split_lines(result.out);
    // Fatal, because lines[0] and lines[1] are read below.
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_EQ(lines[0], std::string(c.name) + " version 0.2.4 (testing)");
    // The day takes two columns, padded with a space below 10, as in __DATE__: `Jan  5 2024'
    // matches, `Jan 5 2024' does not.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Built on \w{3} [ \d]\d \d{4}( with .+)?)"))) << lines[1];
    // -A lists dot files too but leaves out . and .., so an untouched directory gives no lines.
    EXPECT_EQ(split_lines(run_program("/bin/ls", {"-A", directory.path}).out).size(), 0u);  // no file made
  }
}

// A fraction in the mantissa is fine while the value is whole: 1.2e9 is 1200000000, and 1e9 to
// 1.2e9 in 4 parts makes steps of 50000000, so part 1 ends at 1050000000. 1.25e0 is 1.25 and is
// refused.
TEST(tool_numbers, split_reads_mantissas_and_names_a_fractional_one) {
  struct split_case {
    std::vector<std::string> arguments;
    int status;
    // The stdout line is given without its newline, the stderr text with it.
    const char* expected;  // a line of stdout, or all of stderr
  } cases[] = {
      {{"1e9", "1.2e9", "4", "--fields"}, 0, "1\t1000000000\t1050000000\tpart-1"},
      {{"1.5e6", "2.5e6", "2", "--fields"}, 0, "2\t2000000\t2500000\tpart-2"},
      {{"1e9", "1.25e0", "4"}, 1, "corvane-split: fractional P1 `1.25e0' (not a whole number)\n"},
      {{"1e9", "2e9", "1.5"}, 1, "corvane-split: invalid COUNT `1.5'\n"},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1] + " " + c.arguments[2]);
    temp_dir directory;
    run_options options;
    options.directory = directory.path;
    program_result result = run_program(CORVANE_SPLIT_BIN, c.arguments, options);
    EXPECT_EQ(result.exit_status, c.status);
    if (c.status == 0) {
      std::vector<std::string> lines = split_lines(result.out);
      // Compares whole lines by content; the other parts' lines are not checked.
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.expected), lines.end()) << result.out;
    } else {
      EXPECT_EQ(result.err, c.expected);
    }
  }
}

}  // namespace
