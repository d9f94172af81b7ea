// The calendar's zone, set for a test (and the children it starts) and put
// back at scope exit.
#pragma once
#include <cstdlib>
#include <ctime>
#include <string>

struct time_zone_scope {
  std::string previous;
  bool had_previous;
  explicit time_zone_scope(const char* zone) : had_previous(getenv("TZ") != nullptr) {
    if (had_previous) previous = getenv("TZ");
    setenv("TZ", zone, 1);
    tzset();
  }
  ~time_zone_scope() {
    if (had_previous)
      setenv("TZ", previous.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
};
