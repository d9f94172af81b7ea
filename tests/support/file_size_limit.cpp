/*
 * Lowers only the soft limit, since an unprivileged process cannot raise a lowered hard limit
 * again; the destructor puts back limit and handler.
 */
#include "support/file_size_limit.h"

#include <csignal>

scoped_file_size_limit::scoped_file_size_limit(rlim_t bytes) {
  if (getrlimit(RLIMIT_FSIZE, &old_limit) != 0) return;
  rlimit small = old_limit;
  small.rlim_cur = bytes;
  old_handler = signal(SIGXFSZ, SIG_IGN);
  in_force = setrlimit(RLIMIT_FSIZE, &small) == 0;
}

scoped_file_size_limit::~scoped_file_size_limit() {
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
}
