// Settings through the real program: a bad setting on the command line or
// in the configuration file, and the help asked for by a configuration line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/expected_help.h"
#include "support/run_program.h"

namespace {

size_t count_entries(const std::string& path) {
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path)) entries++;
  return entries;
}

TEST(settings_end_to_end, a_bad_setting_gives_one_line_and_a_hint_status_1_and_no_file) {
  struct bad_case {
    const char* config;  // nullptr: no cvconfig.txt
    std::vector<std::string> arguments;
    const char* message;  // after the program name on the command line; nullptr: the scanner's wording
  };
  const bad_case cases[] = {
      {nullptr, {"-t", "0", "-h"}, "out of range argument -t 0 (0 threads, the device alone, needs --gpu or a gpu line before it)\n"},
      {nullptr, {"--thr=33"}, "out of range argument --threads 33\n"},
      {nullptr, {"-x", "--pmax=2^62"}, "invalid argument --pmax 2^62\n"},
      {nullptr, {"--p=5"}, nullptr},
      {nullptr, {"-x", "-w"}, nullptr},
      {nullptr, {"-x", "-N", "100", "-P", "1e6", "stray"}, "invalid non-option argument stray\n"},
      {nullptr, {"-x", "-N", "100", "-P", "1.2345e3"}, "fractional argument -P 1.2345e3 (not a whole number)\n"},
      {"pmin 5\nPMIN 6\n", {"-h"}, "cvconfig.txt:2: unrecognised option `PMIN'\n"},
      {"factorial extra\n", {}, "cvconfig.txt:1: option `factorial' doesn't allow an argument\n"},
      {"threads 4 8\n", {}, "cvconfig.txt:1: unexpected `8' after the value of `threads'\n"},
  };
  for (const bad_case& c : cases) {
    temp_dir directory;
    if (c.config) write_file(directory.file("cvconfig.txt"), c.config);
    run_options options;
    options.directory = directory.path;
    options.unset = {"POSIXLY_CORRECT"};
    program_result result = run_corvane(c.arguments, options);
    SCOPED_TRACE(c.arguments.empty() ? std::string(c.config) : c.arguments[0]);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");  // not even the banner
    // On the command line, messages start with argv[0], here the binary's
    // path; a file's message starts with the file and its line. The hint to
    // the help follows either.
    std::string program_prefix = std::string(CORVANE_BIN) + ": ";
    std::string hint = "Try `" + std::string(CORVANE_BIN) + " --help' for the options and their defaults.";
    std::vector<std::string> lines = split_lines(result.err);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    EXPECT_EQ(lines[1], hint);
    if (!c.message)
      EXPECT_EQ(result.err.rfind(program_prefix, 0), 0u) << result.err;
    else
      EXPECT_EQ(lines[0] + "\n", c.config ? c.message : program_prefix + c.message);
    EXPECT_EQ(count_entries(directory.path), c.config ? 1u : 0u);
  }
}

TEST(settings_end_to_end, help_from_a_config_line_prints_the_help_and_exits_0) {
  temp_dir directory;
  write_file(directory.file("cvconfig.txt"), "# every run shows the help\nthreads 8\nhelp\n");
  run_options options;
  options.directory = directory.path;
  program_result result = run_corvane({"-t", "2"}, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  // The help alone, byte for byte, without the banner.
  EXPECT_EQ(result.out, expected_help);
  EXPECT_EQ(count_entries(directory.path), 1u);
}

// -B, -C and --blocks act only on the block sieve (-Q below the square root
// of pmax): without it, one warning line for all three, and the run goes on.
TEST(settings_end_to_end, block_options_without_the_block_sieve_warn_once) {
  const std::string warning =
      "Warning: -B, -C and --blocks have no effect without the block sieve (-Q below the square root of pmax)";
  struct block_case {
    std::vector<std::string> extra;
    size_t warnings;
  } cases[] = {
      {{"-B", "4096", "-C", "64", "--blocks", "3"}, 1},
      {{"-C", "64"}, 1},
      {{"-B", "4096", "-Q", "100", "-P", "1e6"}, 0},  // 100 < sqrt(10^6): the block sieve runs
      {{}, 0},
  };
  for (const block_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.extra.size()) + " options");
    temp_dir directory;
    std::vector<std::string> arguments = {"-x", "-N", "10", "-P", "1000", "-r", "0"};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    run_options options;
    options.directory = directory.path;
    program_result result = run_corvane(arguments, options);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    size_t seen = 0;
    for (const std::string& line : split_lines(result.err)) seen += line == warning;
    EXPECT_EQ(seen, c.warnings) << result.err;
    EXPECT_NE(result.err.find("Sieve complete: 3 <= p < "), std::string::npos) << result.err;
  }
}

}  // namespace
