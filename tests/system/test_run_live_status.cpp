// The status on a terminal: the real program on a pseudo-terminal that the
// test opens, its output played on a model of the screen (carriage return,
// newline, clear to the end of the line, a wrap at the last column), and
// the screen read back: the live line rewritten in place, never mixed with
// a factor line or a message, kept with a newline at the end; the periodic
// lines with --status=lines and with -q.
#include <gtest/gtest.h>
#include <pty.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/run_program.h"
#include "support/temp_files.h"
#include "support/terminal_screen.h"

namespace {

// What the terminal was sent, and the exit status.
struct terminal_run {
  int exit_status = -1;
  std::string sent;
};

// Runs corvane in directory with both streams on a terminal of the given
// width; interrupts it once stop_when holds for what it has sent.
terminal_run run_on_terminal(const std::vector<std::string>& arguments, const std::string& directory,
                             unsigned short columns, const std::function<bool(const std::string&)>& stop_when) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(CORVANE_BIN));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  winsize size = {};
  size.ws_row = 40;
  size.ws_col = columns;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  terminal_run run;
  if (pid < 0) return run;
  if (pid == 0) {
    if (chdir(directory.c_str()) != 0) _exit(126);
    execv(CORVANE_BIN, argv.data());
    _exit(127);
  }
  program_result streams;
  int none = -1;
  bool interrupted = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The pseudo-terminal reports an error once the program and its
  // descriptors are gone.
  while (drain_streams(&master, &none, &streams, 100)) {
    if (!interrupted && stop_when(streams.out)) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    if (std::chrono::steady_clock::now() > deadline) kill(pid, SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.sent = streams.out;
  return run;
}

size_t count_matches(const std::string& text, const std::regex& pattern) {
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

const std::regex factor_line(R"(\d+ \| \d+!(\+|-)1)");
const std::regex live_drawn(R"(p=\d+ \d+\.\d% )");
const std::regex periodic_line(R"(p=\d+, .*% done, elapsed .*)");

std::vector<std::string> file_lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A run with factors coming all the while, stopped by Ctrl-C.
const std::vector<std::string> job = {"-x", "-n", "1000", "-N", "3000", "-P", "1e11", "-t", "2", "-c", "0"};

TEST(live_status, rewritten_in_place_never_mixed_with_other_lines_and_kept_at_the_end) {
  for (unsigned short columns : {160, 50}) {
    SCOPED_TRACE(testing::Message() << columns << " columns");
    temp_dir directory;
    // Three draws, seconds apart, each with a new position.
    auto three_draws = [](const std::string& sent) {
      static const std::regex position(R"(p=\d+ )");
      std::set<std::string> drawn;
      for (auto it = std::sregex_iterator(sent.begin(), sent.end(), position); it != std::sregex_iterator(); ++it)
        drawn.insert(it->str());
      return drawn.size() >= 3;
    };
    terminal_run run = run_on_terminal(job, directory.path, columns, three_draws);
    ASSERT_EQ(run.exit_status, 0) << run.sent;
    int unknown = 0;
    const std::vector<std::string> screen = screen_after(run.sent, columns, &unknown);
    EXPECT_EQ(unknown, 0);
    std::string shown;
    for (const std::string& line : screen) shown += line + "\n";
    SCOPED_TRACE(shown);

    // The line was drawn over itself: more draws were sent than the screen
    // keeps, one.
    EXPECT_GE(count_matches(run.sent, live_drawn), 3u);
    size_t live_lines = 0, factor_lines = 0, live_row = 0;
    for (size_t row = 0; row < screen.size(); row++) {
      const std::string& line = screen[row];
      if (std::regex_match(line, factor_line)) {
        factor_lines++;
      } else if (line.rfind("p=", 0) == 0) {
        live_lines++;
        live_row = row;
        EXPECT_LT(line.size(), columns);
        EXPECT_TRUE(std::regex_search(line, live_drawn)) << line;
      } else {
        // A message, whole: no piece of a status or a factor line in it.
        EXPECT_EQ(line.find("p="), std::string::npos) << line;
        EXPECT_EQ(line.find(" | "), std::string::npos) << line;
      }
      EXPECT_FALSE(std::regex_match(line, periodic_line)) << line;
    }
    // Every factor found is on the screen, whole.
    const std::vector<std::string> factors = file_lines(directory.file("cvfactors.txt"));
    EXPECT_GT(factors.size(), 100u);
    EXPECT_EQ(factor_lines, factors.size());
    // The last draw stays, as a line of its own, before the end's lines; the
    // screen ends on a fresh line.
    ASSERT_EQ(live_lines, 1u);
    ASSERT_LT(live_row + 1, screen.size());
    EXPECT_EQ(screen[live_row + 1].rfind("Waiting for threads to exit", 0), 0u);
    EXPECT_EQ(screen.back(), "");
    if (columns >= 120) {
      EXPECT_TRUE(
          std::regex_search(screen[live_row], std::regex(R"( p/sec \d+ factors .* ETA (\d+:\d\d:\d\d|unknown)$)")));
    }
  }
}

// --status=lines keeps the periodic lines on a terminal, and so does -q,
// which also keeps the factor lines off it.
TEST(live_status, status_lines_and_quiet_print_periodic_lines_on_a_terminal) {
  for (const char* option : {"--status=lines", "-q"}) {
    SCOPED_TRACE(option);
    temp_dir directory;
    std::vector<std::string> arguments = job;
    arguments.insert(arguments.end(), {option, "-r", "1"});
    auto two_lines = [](const std::string& sent) { return count_matches(sent, std::regex(R"(% done, elapsed)")) >= 2; };
    terminal_run run = run_on_terminal(arguments, directory.path, 160, two_lines);
    ASSERT_EQ(run.exit_status, 0) << run.sent;
    EXPECT_EQ(run.sent.find('\033'), std::string::npos) << run.sent;
    int unknown = 0;
    const std::vector<std::string> screen = screen_after(run.sent, 160, &unknown);
    EXPECT_EQ(unknown, 0);
    size_t periodic = 0, factor_lines = 0;
    for (const std::string& line : screen) {
      periodic += std::regex_match(line, periodic_line);
      factor_lines += std::regex_match(line, factor_line);
    }
    EXPECT_GE(periodic, 2u);
    if (strcmp(option, "-q") == 0)
      EXPECT_EQ(factor_lines, 0u);
    else
      EXPECT_EQ(factor_lines, file_lines(directory.file("cvfactors.txt")).size());
  }
}

}  // namespace
