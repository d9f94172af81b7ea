/*
 * Runs a program to its end with both output streams captured through pipes. run_program forks and
 * executes it, then hands the pid and the read ends to finish_child, which loops over
 * drain_streams until both streams close and turns the wait status into one number. Polling both
 * pipes together keeps the child from blocking on a full one while the parent waits on the other.
 */
#include "support/run_program.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

bool drain_streams(int* out_fd, int* err_fd, program_result* into, int wait_ms) {
  // poll skips negative descriptors, so a stream that already ended can stay in the array.
  pollfd fds[2] = {{*out_fd, POLLIN, 0}, {*err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&into->out, &into->err};
  int* descriptors[2] = {out_fd, err_fd};
  if (fds[0].fd < 0 && fds[1].fd < 0) return false;
  int ready = poll(fds, 2, wait_ms);
  // An interrupted poll counts as nothing ready, and the caller tries again.
  if (ready < 0) return errno == EINTR;
  for (int i = 0; i < 2 && ready > 0; i++) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[65536];
    ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      sinks[i]->append(buffer, static_cast<size_t>(got));
    } else {
      // A read of 0 bytes is end of file; the -1 stored next keeps this descriptor from being
      // polled or closed again.
      close(fds[i].fd);
      *descriptors[i] = -1;
    }
  }
  return true;
}

void finish_child(pid_t pid, int* out_fd, int* err_fd, program_result* into, double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<long>(timeout_seconds * 1000));
  bool killed = false;
  while (drain_streams(out_fd, err_fd, into, 100)) {
    // SIGKILL is sent once; the loop goes on to collect what is left in the pipes. waitpid then
    // reports signal 9, giving 128+9=137.
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status))
    into->exit_status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    into->exit_status = 128 + WTERMSIG(status);
}

program_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                           const run_options& options) {
  program_result result;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, 0);
    if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
    for (const std::string& name : options.unset) unsetenv(name.c_str());
    // putenv keeps the pointer it is given, hence the copy. Removals come first, so a name in both
    // lists ends up set.
    for (const std::string& entry : options.environment) putenv(strdup(entry.c_str()));
    // The child starts with the default dispositions, whatever the test runner set.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  finish_child(pid, &out_fd, &err_fd, &result, options.timeout_seconds);
  return result;
}

program_result run_corvane(const std::vector<std::string>& arguments, const run_options& options) {
  return run_program(CORVANE_BIN, arguments, options);
}
