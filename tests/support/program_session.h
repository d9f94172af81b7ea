// The real binary run as a child process that a test can signal at a moment
// of its choosing: after a text appears on its error stream, or after a
// delay. Its streams are drained all the while, so it never blocks on a
// full pipe.
#pragma once
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "support/run_program.h"

struct session_options {
  std::string directory;        // working directory ("" = current)
  bool ignore_sigint = false;   // start the child with SIGINT ignored
  long file_size_limit = -1;    // bytes, or -1; larger writes then fail with EFBIG
};

struct program_session {
  pid_t pid = -1;
  int out_fd = -1, err_fd = -1;
  program_result result;  // the streams as read so far
};

// Options of run_program for a run in directory.
run_options in_directory(const temp_dir& directory, double timeout_seconds = 120);

// Starts corvane with arguments; false when it could not be started.
bool session_start(program_session* session, const std::vector<std::string>& arguments,
                   const session_options& options = {});
// Waits until text occurs on the error stream at or after offset `from`;
// false when the program ended or the time ran out first.
bool session_wait_for_error(program_session* session, const std::string& text, double timeout_seconds,
                            size_t from = 0);
// Waits until seen holds for the streams read so far; false when the
// program ended or the time ran out first.
bool session_wait_until(program_session* session, const std::function<bool(const program_result&)>& seen,
                        double timeout_seconds);
// Drains the streams for the given time.
void session_pause(program_session* session, double seconds);
void session_signal(program_session* session, int signal_number);
// Reads both streams to their end and reaps the child, killing it after
// timeout_seconds (exit status 137 then).
program_result session_finish(program_session* session, double timeout_seconds = 120);
