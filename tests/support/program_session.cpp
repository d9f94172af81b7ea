/*
 * Starts the program with its output and error streams on pipes and lets a test steer it through a
 * program_session, which holds the pid, the two read ends and the text so far. A session begins
 * with session_start; waiting, pausing and signalling may then come in any order, and
 * session_finish ends it by reaping the child. The waits all go through drain_streams, so output
 * is collected whatever the test is waiting for.
 */
#include "support/program_session.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using session_clock = std::chrono::steady_clock;

session_clock::time_point after(double seconds) {
  return session_clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

// Reads what is ready within up to wait_ms; false once both streams ended.
bool drain(program_session* session, int wait_ms) {
  return drain_streams(&session->out_fd, &session->err_fd, &session->result, wait_ms);
}

// At most 100 ms at a time, so that a waiting loop looks at its condition and the clock again at
// least that often; a deadline already past gives 0, a poll that does not block.
int remaining_ms(session_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - session_clock::now()).count();
  return left < 0 ? 0 : left > 100 ? 100 : static_cast<int>(left);
}

}  // namespace

run_options in_directory(const temp_dir& directory, double timeout_seconds) {
  run_options options;
  options.directory = directory.path;
  options.timeout_seconds = timeout_seconds;
  return options;
}

bool session_start(program_session* session, const std::vector<std::string>& arguments,
                   const session_options& options) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0) return false;
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, 0);
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
    // Default and ignored dispositions both survive execv, so what is set here holds when the
    // program starts.
    signal(SIGINT, options.ignore_sigint ? SIG_IGN : SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (options.file_size_limit >= 0) {
      // Ignored, so that a write past the limit fails instead of killing.
      signal(SIGXFSZ, SIG_IGN);
      rlimit limit = {static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(CORVANE_BIN));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(CORVANE_BIN, argv.data());
    _exit(127);
  }
  // While the parent held a write end, the read end would never report end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  session->pid = pid;
  session->out_fd = out_pipe[0];
  session->err_fd = err_pipe[0];
  session->result = {};
  return true;
}

bool session_wait_until(program_session* session, const std::function<bool(const program_result&)>& seen,
                        double timeout_seconds) {
  auto deadline = after(timeout_seconds);
  for (;;) {
    if (seen(session->result)) return true;
    if (session_clock::now() >= deadline) return false;
    // Once both streams have ended no more text can come, so this last answer is final.
    if (!drain(session, remaining_ms(deadline))) return seen(session->result);
  }
}

bool session_wait_for_error(program_session* session, const std::string& text, double timeout_seconds,
                            size_t from) {
  return session_wait_until(
      session,
      [&](const program_result& result) {
        return result.err.size() > from && result.err.find(text, from) != std::string::npos;
      },
      timeout_seconds);
}

void session_pause(program_session* session, double seconds) {
  auto deadline = after(seconds);
  // After both streams have ended drain returns at once; the empty poll then sleeps, so that the
  // loop does not spin.
  while (session_clock::now() < deadline)
    if (!drain(session, remaining_ms(deadline))) poll(nullptr, 0, remaining_ms(deadline));
}

void session_signal(program_session* session, int signal_number) {
  if (session->pid > 0) kill(session->pid, signal_number);
}

program_result session_finish(program_session* session, double timeout_seconds) {
  finish_child(session->pid, &session->out_fd, &session->err_fd, &session->result, timeout_seconds);
  // session_signal ignores a pid of -1, so a late signal cannot reach a process that reused the
  // number.
  session->pid = -1;
  return session->result;
}
