// A lower file size limit for the calling process while in scope, with
// SIGXFSZ ignored: writes past it then fail with EFBIG, for root too.
#pragma once
#include <csignal>
#include <sys/resource.h>

struct file_size_limit {
  rlimit old_limit = {};
  void (*old_handler)(int) = SIG_DFL;
  bool in_force = false;

  explicit file_size_limit(rlim_t bytes) {
    if (getrlimit(RLIMIT_FSIZE, &old_limit) != 0) return;
    rlimit small = old_limit;
    small.rlim_cur = bytes;
    old_handler = signal(SIGXFSZ, SIG_IGN);
    in_force = setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~file_size_limit() { lift(); }
  // Back to the old limit before the scope ends.
  void lift() {
    if (!in_force) return;
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    in_force = false;
  }
  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;
};
