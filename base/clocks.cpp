#include "base/clocks.h"

#include <ctime>
#include <x86intrin.h>

uint64_t wall_clock_usec() {
  // Only differences are used, and a monotonic clock keeps them right when
  // the system time is stepped during a run of days: a step back would
  // otherwise hold up every status line and checkpoint until it is made up.
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

uint64_t process_cpu_usec() {
  // Kernel plus user time of every thread of the process since it started.
  timespec used;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  return static_cast<uint64_t>(used.tv_sec) * 1000000u + static_cast<uint64_t>(used.tv_nsec) / 1000u;
}

uint64_t read_cycle_counter() { return __rdtsc(); }

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

bool local_time_of(time_t when, tm* local) { return localtime_r(&when, local) != nullptr; }
