// The Windows form of base/standard_streams.h; NUL stands for /dev/null.
#include "base/standard_streams.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool reopen_closed_standard_descriptors() {
  bool all_open = true;
  for (int descriptor = 0; descriptor <= 2; descriptor++) {
    if (_get_osfhandle(descriptor) != -1) continue;
    int opened = _open("NUL", descriptor == 0 ? _O_RDONLY : _O_WRONLY);
    if (opened < 0) {
      all_open = false;
      continue;
    }
    if (opened != descriptor) {
      if (_dup2(opened, descriptor) != 0) all_open = false;
      _close(opened);
    }
  }
  return all_open;
}

void send_to_dev_null(int descriptor) {
  int null_output = _open("NUL", _O_WRONLY);
  if (null_output < 0) return;
  _dup2(null_output, descriptor);
  _close(null_output);
}

int silence_standard_error() {
  fflush(stderr);
  const int saved = _dup(2);
  if (saved >= 0) send_to_dev_null(2);
  return saved;
}

void restore_standard_error(int saved) {
  if (saved < 0) return;
  _dup2(saved, 2);
  _close(saved);
}

void standard_output_lost(int error_number) {
  fprintf(stderr, "Cannot write to standard output (%s); the run goes on without it\n", strerror(error_number));
  send_to_dev_null(1);
}

bool stream_is_terminal(int descriptor, unsigned* columns) {
  // A console, not merely a character device: NUL is one too.
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
  if (columns) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    const bool told = GetConsoleScreenBufferInfo(handle, &info) && info.srWindow.Right > info.srWindow.Left;
    *columns = told ? unsigned(info.srWindow.Right - info.srWindow.Left + 1) : 80;
  }
  return true;
}

void flush_console() {
  // The stream's own lock makes the check, the message and the switch one
  // step: a second thread that failed too finds the error already cleared.
  _lock_file(stdout);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    standard_output_lost(errno);
    clearerr(stdout);
    fflush(stdout);
  }
  _unlock_file(stdout);
}
