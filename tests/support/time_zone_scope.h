// The calendar's zone, set for a test (and the children it starts) and put
// back at scope exit.
#pragma once
#include <cstdlib>
#include <ctime>
#include <string>

#include "support/temp_files.h"

struct time_zone_scope {
  std::string previous;
  bool had_previous;
  explicit time_zone_scope(const char* zone) : had_previous(getenv("TZ") != nullptr) {
    if (had_previous) previous = getenv("TZ");
    set_environment("TZ", zone);
    tzset();
  }
  ~time_zone_scope() {
    if (had_previous)
      set_environment("TZ", previous.c_str());
    else
      unset_environment("TZ");
    tzset();
  }
};
