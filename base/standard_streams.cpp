#include "base/standard_streams.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool reopen_closed_standard_descriptors() {
  bool all_open = true;
  for (int descriptor = 0; descriptor <= 2; descriptor++) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, since those below it are open.
    int opened = open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
    if (opened != descriptor) {
      if (opened >= 0) close(opened);
      all_open = false;
    }
  }
  return all_open;
}

void send_to_dev_null(int descriptor) {
  int null_output = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_output < 0) return;
  dup2(null_output, descriptor);
  close(null_output);
}

int silence_standard_error() {
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  if (saved >= 0) send_to_dev_null(STDERR_FILENO);
  return saved;
}

void restore_standard_error(int saved) {
  if (saved < 0) return;
  dup2(saved, STDERR_FILENO);
  close(saved);
}

void standard_output_lost(int error_number) {
  fprintf(stderr, "Cannot write to standard output (%s); the run goes on without it\n", strerror(error_number));
  send_to_dev_null(STDOUT_FILENO);
}

bool stream_is_terminal(int descriptor, unsigned* columns) {
  if (!isatty(descriptor)) return false;
  if (columns) {
    struct winsize size = {};
    *columns = ioctl(descriptor, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  }
  return true;
}

void flush_console() {
  // The stream's own lock makes the check, the message and the switch one
  // step: a second thread that failed too finds the error already cleared.
  flockfile(stdout);
  if (fflush_unlocked(stdout) != 0 || ferror_unlocked(stdout)) {
    standard_output_lost(errno);
    // What stayed in the buffer goes to /dev/null with the rest.
    clearerr_unlocked(stdout);
    fflush_unlocked(stdout);
  }
  funlockfile(stdout);
}
