// The whole program on small jobs: its lines in order, its exit status and
// the files it leaves, for complete, stopped and refused runs.
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "support/program_session.h"
#include "support/run_program.h"
#include "support/term_reference.h"

namespace {

std::string count_line_of(uint64_t low, uint64_t high) {
  uint64_t count = 0, sum = 0;
  for (uint64_t p : reference_odd_primes(low, high)) {
    count++;
    sum += p;
  }
  char line[100];
  snprintf(line, sizeof line, "count=%llu,sum=0x%016llx", static_cast<unsigned long long>(count),
           static_cast<unsigned long long>(sum));
  return line;
}

// The lines of text that match, in order.
std::vector<std::string> lines_matching(const std::string& text, const std::regex& pattern) {
  std::vector<std::string> found;
  for (const std::string& line : split_lines(text))
    if (std::regex_match(line, pattern)) found.push_back(line);
  return found;
}

void expect_timing_lines(const std::string& err) {
  static const std::regex timing(
      "(Elapsed time|Processor time): [0-9]+\\.[0-9]{2} sec\\. \\([0-9]+\\.[0-9]{2} init \\+ [0-9]+\\.[0-9]{2} "
      "sieve\\) at [0-9]+ p/sec\\.|Average processor utilization: [0-9]+\\.[0-9]{2} \\(init\\), [0-9]+\\.[0-9]{2} "
      "\\(sieve\\)");
  std::vector<std::string> lines = split_lines(err);
  ASSERT_GE(lines.size(), 3u);
  for (size_t i = lines.size() - 3; i < lines.size(); i++) EXPECT_TRUE(std::regex_match(lines[i], timing)) << lines[i];
  EXPECT_EQ(lines[lines.size() - 3].compare(0, 14, "Elapsed time: "), 0);
  EXPECT_EQ(lines[lines.size() - 2].compare(0, 16, "Processor time: "), 0);
}

TEST(complete_run, prints_its_lines_in_order_and_counts_every_prime_of_the_range) {
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    temp_dir directory;
    program_result result = run_corvane(
        {"-x", "-n", "3", "-N", "60", "-p", "1000", "-P", "300000", "-t", std::to_string(threads)}, in_directory(directory));
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // The stream rule: the standard output holds the factor lines and
    // nothing else; the banner and every other line go to stderr.
    static const std::regex factor_line("[0-9]+ \\| [0-9]+!-1|[0-9]+ \\| [0-9]+!\\+1");
    std::vector<std::string> out = split_lines(result.out);
    EXPECT_FALSE(out.empty());
    for (const std::string& line : out) EXPECT_TRUE(std::regex_match(line, factor_line)) << line;
    EXPECT_EQ(result.out, read_file(directory.file("cvfactors.txt")));
    std::vector<std::string> err = split_lines(result.err);
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(err[0], "corvane version 0.2.4 (testing)");
    EXPECT_EQ(err[1].compare(0, 9, "Built on "), 0) << err[1];

    // With several workers the main loop may end (the first worker done)
    // before another has even started: only one worker must start first.
    std::vector<std::string> expected_order = {"Sieve started: 1000 <= p < 300000\n", "Thread 0 starting\n",
                                               "Waiting for threads to exit\n", "Sieve complete: 1000 <= p < 300000\n",
                                               count_line_of(1000, 300000) + "\n", "Elapsed time: "};
    if (threads > 1) expected_order.erase(expected_order.begin() + 1);
    size_t at = 0;
    for (const std::string& line : expected_order) {
      size_t found = result.err.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << result.err;
      at = found + line.size();
    }
    for (unsigned i = 0; i < threads; i++) {
      EXPECT_NE(result.err.find("Thread " + std::to_string(i) + " starting\n"), std::string::npos);
      size_t completed = result.err.find("Thread " + std::to_string(i) + " completed\n");
      EXPECT_LT(completed, result.err.find("Sieve complete"));
    }
    expect_timing_lines(result.err);
    EXPECT_NE(read_file(directory.file("cvcheckpoint.txt")).find("\ncomplete=1\n"), std::string::npos);
    EXPECT_FALSE(file_exists(directory.file("cvcheckpoint.txt.tmp")));
  }
}

TEST(complete_run, with_report_0_prints_no_status_line_and_still_ends) {
  temp_dir directory;
  program_result result =
      run_corvane({"-x", "-n", "3", "-N", "40", "-p", "3", "-P", "200000", "-r", "0", "-t", "2"}, in_directory(directory, 60));
  ASSERT_EQ(result.exit_status, 0) << result.err.substr(0, 2000);
  EXPECT_NE(result.err.find("Sieve complete: 3 <= p < 200000\n"), std::string::npos);
  EXPECT_TRUE(lines_matching(result.out, std::regex("p=.*")).empty()) << result.out;
}

// Whatever the command line can be refused for is refused before anything
// else is printed: one line, the hint to the help, status 1, no file made.
TEST(refused_settings, each_is_one_line_and_the_hint_before_anything_else) {
  const std::string hint = "Try `" + std::string(CORVANE_BIN) + " --help' for the options and their defaults.\n";
  const std::string pmax_error = "Option out of range: pmax must be greater than pmin\n";
  struct refused_case {
    const char* config;  // cvconfig.txt, or nullptr
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {nullptr, {"-x", "-N", "10", "-p", "4611686017427387904"}, pmax_error},
      {nullptr, {"-x", "-N", "10", "-p", "1000", "-P", "1000"}, pmax_error},
      {nullptr, {"-x", "-N", "10", "-p", "1e9", "-P", "1e6"}, pmax_error},
      {nullptr, {"-n", "200", "-N", "100"}, "nmax must not be less than nmin\n"},
      {nullptr, {"-x", "-y", "-N", "100"},
       CORVANE_BIN + std::string(": -x (factorial) and -y (primorial) given together: choose one mode\n")},
      {nullptr, {"-i", "in.txt", "-n", "5000", "-N", "6000"},
       "-n and -N begin a new sieve, but the input file (-i) holds the terms: give one or the other "
       "(corvane-apply --n-range cuts a file by n)\n"},
      {nullptr, {"-y", "-n", "24", "-N", "28", "-P", "1e6"},
       "No prime n in 24 <= n <= 28: primorial terms n#-1 and n#+1 exist only for prime n, so there is nothing to "
       "sieve\n"},
      {nullptr, {"-N", "100", "--stop-rate", "2", "-r", "0"},
       "--stop-rate is checked at every status line: it needs a report period (-r) above 0\n"},
      {"pmax = 1e7 junk\n", {"-N", "100"}, "cvconfig.txt:1: unexpected `junk' after the value of `pmax'\n"},
      // Found once the settings are completed, still before anything else.
      {nullptr, {"-N", "10", "--gpu", "-Q", "100", "-P", "1e6"},
       "Option conflict: --gpu needs qmax at its default (at least the square root of pmax)\n"},
  };
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.message);
    temp_dir directory;
    if (c.config) write_file(directory.file("cvconfig.txt"), c.config);
    program_result result = run_corvane(c.arguments, in_directory(directory));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.message + hint);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path), {}), c.config ? 1 : 0);
  }
}

struct stopped_run {
  program_result result;
  temp_dir directory;
};

// Starts a long job and sends it a signal once its first worker is running.
void run_and_signal(stopped_run* run, const std::vector<std::string>& arguments, int signal_number,
                    bool sigint_ignored = false, double delay = 0.05) {
  program_session session;
  session_options options;
  options.directory = run->directory.path;
  options.ignore_sigint = sigint_ignored;
  ASSERT_TRUE(session_start(&session, arguments, options));
  ASSERT_TRUE(session_wait_for_error(&session, "Thread 0 starting\n", 60)) << session.result.err;
  session_pause(&session, delay);
  session_signal(&session, signal_number);
  run->result = session_finish(&session);
}

TEST(stop_signal, sigint_sigterm_and_sighup_stop_cleanly_with_a_final_checkpoint) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    stopped_run run;
    run_and_signal(&run, {"-x", "-n", "3", "-N", "2000", "-p", "3", "-P", "50000000", "-t", "2"}, signal_number);
    const program_result& result = run.result;
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.err.find("Thread 0 interrupted\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Thread 1 interrupted\n"), std::string::npos) << result.err;
    std::smatch position;
    ASSERT_TRUE(std::regex_search(result.err, position, std::regex("Sieve incomplete: 3 <= p < ([0-9]+)\n")))
        << result.err;
    uint64_t stopped_at = std::stoull(position[1]);
    EXPECT_LT(stopped_at, 50000000u);
    // Everything below the final position was counted, and the checkpoint
    // claims exactly that.
    std::string count_line = count_line_of(3, stopped_at);
    EXPECT_NE(result.err.find(count_line + "\n"), std::string::npos) << result.err;
    std::string checkpoint = read_file(run.directory.file("cvcheckpoint.txt"));
    const std::string claimed = "pmin=3,p=" + std::string(position[1]) + ",count=";
    EXPECT_EQ(checkpoint.compare(0, claimed.size(), claimed), 0) << checkpoint;
    expect_timing_lines(result.err);

    // Another command is refused with the one that resumes the run, and
    // the checkpoint is left alone; --restart starts over.
    const std::vector<std::string> other = {"-x", "-n", "3", "-N", "10", "-p", "3", "-P", "100000"};
    program_result refused = run_corvane(other, in_directory(run.directory));
    EXPECT_EQ(refused.exit_status, 1);
    EXPECT_NE(refused.err.find("Checkpoint in cvcheckpoint.txt is of another run (factorial 3 <= n <= 2000, 3 <= p < "
                               "50000000, no output, at p=" + std::string(position[1]) +
                               "); this command differs in range of n. Resume it with `corvane -x -n 3 -N 2000 "
                               "-p 3 -P 50000000', or start over with --restart\n"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("Sieve started"), std::string::npos) << refused.err;
    EXPECT_EQ(read_file(run.directory.file("cvcheckpoint.txt")), checkpoint);
    std::vector<std::string> restart = other;
    restart.push_back("--restart");
    program_result again = run_corvane(restart, in_directory(run.directory));
    EXPECT_EQ(again.exit_status, 0);
    // Said first, before the lines of the search it starts.
    const size_t starting_over = again.err.find("Starting over: the checkpoint in cvcheckpoint.txt will be replaced\n");
    EXPECT_NE(starting_over, std::string::npos) << again.err;
    EXPECT_LT(starting_over, again.err.find("factorial sieve initialized")) << again.err;
    EXPECT_NE(again.err.find(count_line_of(3, 100000)), std::string::npos) << again.err;
    EXPECT_NE(read_file(run.directory.file("cvcheckpoint.txt")).find("\ncomplete=1\n"), std::string::npos);
  }
}

TEST(stop_signal, sigint_ignored_at_start_stays_ignored) {
  stopped_run run;
  run_and_signal(&run, {"-x", "-n", "3", "-N", "300", "-p", "3", "-P", "3000000", "-t", "2"}, SIGINT, true, 0);
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_NE(run.result.err.find("Sieve complete: 3 <= p < 3000000\n"), std::string::npos) << run.result.err;
  EXPECT_EQ(run.result.err.find("interrupted"), std::string::npos) << run.result.err;
}

// Once the first worker has run out of work the main loop ends while the
// others may still sieve: a stop then must still end them with the final
// checkpoint. The signal comes as soon as the loop's end is reported; the
// handlers stay until the end is saved and every queued line shown, so only
// a signal that comes after that may end the program as it ends any other,
// and then with every worker's last line out.
TEST(stop_signal, a_stop_while_the_last_workers_finish_is_clean) {
  const unsigned threads = 4;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    temp_dir directory;
    program_session session;
    session_options options;
    options.directory = directory.path;
    ASSERT_TRUE(session_start(&session, {"-x", "-n", "3", "-N", "2000", "-p", "3", "-P", "20000000", "-t",
                                         std::to_string(threads)},
                              options));
    EXPECT_TRUE(session_wait_for_error(&session, "Waiting for threads to exit\n", 120)) << session.result.err;
    session_signal(&session, SIGINT);
    program_result result = session_finish(&session);
    unsigned completed = 0;
    for (unsigned i = 0; i < threads; i++)
      completed += result.err.find("Thread " + std::to_string(i) + " completed\n") != std::string::npos;
    if (result.exit_status == 128 + SIGINT) {
      EXPECT_EQ(completed, threads) << "the stop ended the program while a worker sieved\n" << result.err;
      continue;
    }
    // Complete, or stopped where the count says, whether or not a worker
    // still had work when it was interrupted.
    ASSERT_EQ(result.exit_status, 0) << result.err;
    std::smatch position;
    ASSERT_TRUE(std::regex_search(result.err, position,
                                  std::regex("Sieve (complete|incomplete): 3 <= p < ([0-9]+)\n")))
        << result.err;
    if (completed < threads) {
      EXPECT_NE(result.err.find(" interrupted\n"), std::string::npos) << result.err;
    }
    EXPECT_NE(result.err.find(count_line_of(3, std::stoull(position[2])) + "\n"), std::string::npos) << result.err;
  }
}

// Nice values of the main thread and of the last `workers` threads that a
// running process started (a sanitizer may run a thread of its own, started
// before them), from /proc.
std::vector<int> thread_nice_values(pid_t pid, unsigned workers) {
  std::map<long, int> nice_by_thread;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::string stat = read_file(task.path().string() + "/stat");
    // Fields after the parenthesised name: state is field 3, nice field 19.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; i++)
      if (i == 19) nice_by_thread[std::stol(task.path().filename().string())] = std::stoi(field);
  }
  std::vector<int> values = {nice_by_thread.count(pid) ? nice_by_thread[pid] : -100};
  auto last = nice_by_thread.rbegin();
  for (unsigned i = 0; i < workers && last != nice_by_thread.rend(); i++, ++last) values.push_back(last->second);
  return values;
}

TEST(priority, every_thread_runs_at_the_nice_level_given) {
  struct priority_case {
    const char* option;
    int nice;
  } cases[] = {{"1", 1}, {"6", 6}, {"13", 13}, {"low", 10}, {"idle", 19}};
  for (const priority_case& c : cases) {
    SCOPED_TRACE(std::string("-z ") + c.option);
    temp_dir directory;
    program_session session;
    session_options options;
    options.directory = directory.path;
    ASSERT_TRUE(session_start(&session, {"-x", "-n", "3", "-N", "10", "-p", "1e12", "-t", "3", "-z", c.option}, options));
    ASSERT_TRUE(session_wait_for_error(&session, "Thread 2 starting\n", 60)) << session.result.err;
    std::vector<int> nice_values = thread_nice_values(session.pid, 3);
    session_signal(&session, SIGINT);
    program_result result = session_finish(&session);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(nice_values, std::vector<int>(4, c.nice));
  }
}

TEST(stop_signal, default_pmax_is_announced_before_the_start) {
  stopped_run run;
  // The forced path names the same line on every processor.
  run_and_signal(&run, {"-x", "-n", "3", "-N", "10", "-p", "1e12", "--sse2"}, SIGINT);
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  const std::string beginning =
      "corvane version 0.2.4 (testing)\n"
      "pmax not specified, using default pmax = pmin + 1e9\n"
      "Warning: no output file (-o): the surviving terms will not be saved\n"
      "Using SSE2 code path\n"
      "factorial sieve initialized: 3 <= n <= 10\n"
      "Sieve started: 1000000000000 <= p < 1001000000000\n"
      "Thread 0 starting\n";
  // The banner's build line varies.
  std::string err = run.result.err;
  size_t built = err.find("Built on ");
  ASSERT_NE(built, std::string::npos) << err;
  err.erase(built, err.find('\n', built) + 1 - built);
  EXPECT_EQ(err.compare(0, beginning.size(), beginning), 0) << run.result.err;
  EXPECT_NE(run.result.err.find("Sieve incomplete: 1000000000000 <= p < "), std::string::npos) << run.result.err;
}

}  // namespace
