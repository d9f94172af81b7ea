// The Windows form of base/clocks.h.
#include "base/clocks.h"

#include <windows.h>
#include <intrin.h>

uint64_t wall_clock_usec() {
  // Monotonic, as on Linux: a stepped system time moves no status line.
  static const uint64_t frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return uint64_t(value.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const uint64_t ticks = uint64_t(now.QuadPart);
  // In two steps, so that ticks * 10^6 cannot overflow after weeks.
  return ticks / frequency * 1000000u + ticks % frequency * 1000000u / frequency;
}

uint64_t process_cpu_usec() {
  // Kernel plus user time of every thread of the process, 100 ns units.
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& time) { return (uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime; };
  return (ticks(kernel) + ticks(user)) / 10u;
}

uint64_t read_cycle_counter() { return __rdtsc(); }

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

bool local_time_of(time_t when, tm* local) { return localtime_s(local, &when) == 0; }
