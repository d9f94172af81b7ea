// A file-size limit for the scope of a test: writes beyond it fail with
// EFBIG (SIGXFSZ ignored meanwhile), for root as for anyone.
#pragma once
#include <sys/resource.h>

struct scoped_file_size_limit {
  explicit scoped_file_size_limit(rlim_t bytes);
  ~scoped_file_size_limit();
  scoped_file_size_limit(const scoped_file_size_limit&) = delete;
  scoped_file_size_limit& operator=(const scoped_file_size_limit&) = delete;
  bool in_force = false;  // false when the limit could not be set

 private:
  rlimit old_limit{};
  void (*old_handler)(int) = nullptr;
};
