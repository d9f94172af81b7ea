// Helpers for end-to-end tests: the real binary run as a child process
// with its streams captured.
#pragma once
#include "support/temp_files.h"
#include <string>
#include <sys/types.h>
#include <vector>

struct program_result {
  int exit_status = -1;  // exit code, or 128 + signal number
  std::string out;       // standard output
  std::string err;       // standard error
};

struct run_options {
  std::string directory;                 // working directory ("" = current)
  std::vector<std::string> environment;  // extra NAME=VALUE entries
  std::vector<std::string> unset;        // names removed from the environment
  double timeout_seconds = 120;          // then SIGKILL, exit_status 137
};

// Runs program with arguments (argv[0] is the program path itself).
program_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                           const run_options& options = {});
// The pieces of a run that other runners share. drain_streams reads what is
// ready on the two descriptors within wait_ms, closing each one that ended
// and setting it to -1; false once both have ended. finish_child drains both
// to their end, killing pid after timeout_seconds, reaps it and sets
// exit_status (the exit code, or 128 + signal number).
bool drain_streams(int* out_fd, int* err_fd, program_result* into, int wait_ms);
void finish_child(pid_t pid, int* out_fd, int* err_fd, program_result* into, double timeout_seconds);

// Runs the corvane binary under test.
program_result run_corvane(const std::vector<std::string>& arguments, const run_options& options = {});
