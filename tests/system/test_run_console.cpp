// The run against its console: descriptors 0 to 2 closed at start, and a
// standard output whose reader has gone. The sieve must finish with the
// right files either way, and no console text may land in them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/directory_entries.h"
#include "support/run_program.h"
#include "support/term_reference.h"

namespace {

constexpr uint32_t job_nmax = 300;
constexpr uint64_t job_pmax = 200000;

struct console_setup {
  const char* what;
  std::vector<int> closed;  // descriptors closed before the program starts
  bool broken_stdout;       // standard output a pipe without a reader
  const char* stdout_path = "/dev/null";  // otherwise, what standard output opens
  const char* failure = nullptr;          // the one line that says it failed
  int stdout_descriptor = -1;             // or this descriptor of the test, when not -1
};

// Starts the program in dir with its console set up so; standard error
// goes to err_path unless descriptor 2 is closed. The job is the short one
// unless the arguments are given.
pid_t start_with_console(const temp_dir& dir, const console_setup& setup, const std::string& err_path,
                         std::vector<std::string> arguments = {}) {
  if (arguments.empty())
    arguments = {"-x", "-n", "3", "-N", std::to_string(job_nmax), "-P", std::to_string(job_pmax), "-t", "1", "-o",
                 "out.txt", "-r", "1", "-c", "1"};
  arguments.insert(arguments.begin(), CORVANE_BIN);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path.c_str()) != 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    close(err);
    int null_input = open("/dev/null", O_RDONLY);
    dup2(null_input, 0);
    close(null_input);
    if (setup.stdout_descriptor >= 0) {
      dup2(setup.stdout_descriptor, 1);
    } else if (setup.broken_stdout) {
      int ends[2];
      if (pipe(ends) != 0) _exit(126);
      close(ends[0]);
      dup2(ends[1], 1);
      close(ends[1]);
    } else {
      int null_output = open(setup.stdout_path, O_WRONLY);
      dup2(null_output, 1);
      close(null_output);
    }
    for (int descriptor : setup.closed) close(descriptor);
    execv(CORVANE_BIN, argv.data());
    _exit(127);
  }
  return pid;
}

int wait_status_of(pid_t pid) {
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

std::string factor_line(const term_key& term, uint64_t p) {
  return std::to_string(p) + " | " + std::to_string(term.first) + "!" + (term.second < 0 ? "-1" : "+1");
}

TEST(console, closed_descriptors_and_a_broken_output_change_nothing_but_the_echo) {
  // One thread reports the smallest p of each term, as the reference does.
  std::map<term_key, uint64_t> factors = reference_factors(false, 3, job_nmax, reference_odd_primes(3, job_pmax));
  std::set<std::string> expected_lines;
  std::vector<term_key> survivors;
  for (const term_key& term : reference_terms(false, 3, job_nmax)) {
    auto found = factors.find(term);
    if (found == factors.end())
      survivors.push_back(term);
    else
      expected_lines.insert(factor_line(term, found->second));
  }
  ASSERT_GT(expected_lines.size(), 100u);

  const console_setup setups[] = {
      {"standard input closed", {0}, false},
      {"standard output closed", {1}, false},
      {"standard error closed", {2}, false},
      {"all three closed", {0, 1, 2}, false},
      {"standard output a pipe without a reader", {}, true, "/dev/null",
       "Cannot write to standard output (Broken pipe); the run goes on without it"},
      {"standard output on a full device", {}, false, "/dev/full",
       "Cannot write to standard output (No space left on device); the run goes on without it"},
  };
  for (const console_setup& setup : setups) {
    SCOPED_TRACE(setup.what);
    temp_dir dir, streams;
    const std::string err_path = streams.file("err.txt");
    int status = wait_status_of(start_with_console(dir, setup, err_path));
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_file(err_path);
    EXPECT_EQ(read_file(dir.file("out.txt")), reference_abc_file(false, survivors));
    std::vector<std::string> lines = split_lines(read_file(dir.file("cvfactors.txt")));
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected_lines);
    EXPECT_EQ(lines.size(), expected_lines.size());
    EXPECT_EQ(directory_entries(dir.path), (std::set<std::string>{"cvcheckpoint.txt", "cvfactors.txt", "out.txt"}));
    const std::string err = read_file(err_path);
    bool closed_err = false;
    for (int descriptor : setup.closed) closed_err |= descriptor == 2;
    if (closed_err) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find("Sieve complete: 3 <= p < " + std::to_string(job_pmax) + "\n"), std::string::npos) << err;
      // Said once, however many lines were lost after it.
      size_t said = 0;
      for (const std::string& line : split_lines(err)) said += line.starts_with("Cannot write to standard output");
      EXPECT_EQ(said, setup.failure ? 1u : 0u) << err;
      if (setup.failure) {
        EXPECT_NE(err.find(std::string(setup.failure) + "\n"), std::string::npos) << err;
      }
    }
  }
}

// Polls until done() holds, for at most seconds; whether it did.
bool wait_until(const std::function<bool()>& done, double seconds) {
  for (int wait = 0; wait < int(seconds * 100); wait++) {
    if (done()) return true;
    usleep(10000);
  }
  return done();
}

// Standard output a pipe that takes one page and that nobody reads: once
// it is full, checkpoints still come, and a termination still ends the run
// with its checkpoint, its files whole and one line that counts what the
// console did not get.
TEST(console, a_console_nobody_reads_never_holds_up_the_sieve) {
  temp_dir dir, streams;
  const std::string err_path = streams.file("err.txt");
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  ASSERT_GE(fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096), 4096);
  fcntl(pipe_ends[0], F_SETFD, FD_CLOEXEC);
  console_setup setup = {"standard output a pipe nobody reads", {}, false};
  setup.stdout_descriptor = pipe_ends[1];
  const uint32_t nmax = 3000;
  pid_t pid = start_with_console(dir, setup, err_path,
                                 {"-x", "-n", "3", "-N", std::to_string(nmax), "-P", "1e12", "-t", "2", "-c", "1",
                                  "-r", "1", "-o", "out.txt"});
  ASSERT_GT(pid, 0);
  close(pipe_ends[1]);
  const std::string factors = dir.file("cvfactors.txt"), checkpoint = dir.file("cvcheckpoint.txt");
  // A thousand factor lines are far more than the pipe holds.
  EXPECT_TRUE(wait_until([&] { return file_exists(factors) && split_lines(read_file(factors)).size() >= 1000; }, 120));
  const std::string stuck_checkpoint = file_exists(checkpoint) ? read_file(checkpoint) : "";
  EXPECT_TRUE(wait_until([&] { return file_exists(checkpoint) && read_file(checkpoint) != stuck_checkpoint; }, 120))
      << "no checkpoint while the console was stuck";
  kill(pid, SIGTERM);
  int status = -1;
  const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 120);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(pipe_ends[0]);
  ASSERT_TRUE(ended) << "a termination was not acted on while the console was stuck";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string err = read_file(err_path);
  EXPECT_NE(err.find("Sieve incomplete: 3 <= p < "), std::string::npos) << err;
  size_t counted = 0;
  for (const std::string& line : split_lines(err))
    counted += line.find(" not shown: the console was not read; the factors file holds every factor") != std::string::npos;
  EXPECT_EQ(counted, 1u) << err;
  EXPECT_TRUE(file_exists(checkpoint));
  // Every term is in the output or has one true factor line, never both.
  std::set<term_key> left;
  for (const std::string& line : split_lines(read_file(dir.file("out.txt")))) {
    uint32_t n;
    int sign;
    if (sscanf(line.c_str(), "%u %d", &n, &sign) == 2) left.insert({n, sign});
  }
  std::set<term_key> accounted = left;
  for (const std::string& line : split_lines(read_file(factors))) {
    uint64_t p;
    uint32_t n;
    int sign;
    ASSERT_EQ(sscanf(line.c_str(), "%" SCNu64 " | %u!%d", &p, &n, &sign), 3) << line;
    EXPECT_TRUE(reference_divides(false, n, sign, p)) << line;
    EXPECT_TRUE(accounted.insert({n, sign}).second) << "twice: " << line;
  }
  const std::vector<term_key> all = reference_terms(false, 3, nmax);
  EXPECT_EQ(accounted, std::set<term_key>(all.begin(), all.end()));
}

// Whether the process at proc (a /proc/PID path) has a handler for signal.
bool catches_signal(const std::string& proc, int signal_number) {
  for (const std::string& line : split_lines(read_file(proc + "/status")))
    if (line.starts_with("SigCgt:"))
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1)) & 1;
  return false;
}

// While the run goes on, each descriptor that was closed at start is held
// by /dev/null, so that no file the run opens can have taken its number.
TEST(console, descriptors_closed_at_start_are_held_by_dev_null) {
  temp_dir dir, streams;
  const console_setup setup = {"all three closed", {0, 1, 2}, false};
  pid_t pid = start_with_console(dir, setup, streams.file("err.txt"),
                                 {"-x", "-n", "3", "-N", "50", "-p", "1e12", "-t", "1", "-o", "out.txt"});
  ASSERT_GT(pid, 0);
  // Once the stop handler is in place, every file of the start has been
  // opened and a SIGINT stops the run cleanly. A thread count would not
  // tell: a sanitizer's runtime starts a thread of its own at once.
  const std::string proc = "/proc/" + std::to_string(pid);
  ASSERT_TRUE(wait_until([&] { return catches_signal(proc, SIGINT); }, 120)) << "no stop handler in 120 s";
  std::vector<std::string> targets;
  for (int descriptor = 0; descriptor <= 2; descriptor++) {
    char target[256] = {0};
    ssize_t length = readlink((proc + "/fd/" + std::to_string(descriptor)).c_str(), target, sizeof target - 1);
    targets.push_back(length > 0 ? std::string(target, size_t(length)) : "(closed)");
  }
  kill(pid, SIGINT);
  int status = wait_status_of(pid);
  EXPECT_EQ(targets, std::vector<std::string>(3, "/dev/null"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(read_file(dir.file("out.txt")).find("ABC $a!+$b\n"), std::string::npos);
}

}  // namespace
