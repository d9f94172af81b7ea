// --version and -V on the sieve and on every tool: the version and build
// lines on stdout, nothing else, exit status 0.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/run_program.h"

namespace {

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
  };
  for (const program_case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.arguments.back());
    temp_dir directory;
    run_options options;
    options.directory = directory.path;
    program_result result = run_program(c.path, c.arguments, options);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
    std::vector<std::string> lines = split_lines(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_EQ(lines[0], std::string(c.name) + " version 0.2.4 (testing)");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(Built on \w{3} [ \d]\d \d{4}( with .+)?)"))) << lines[1];
    EXPECT_EQ(split_lines(run_program("/bin/ls", {"-A", directory.path}).out).size(), 0u);  // no file made
  }
}

}  // namespace
