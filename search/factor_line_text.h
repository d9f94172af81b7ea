// The text of a factor line, "p | n!+1" or "p | n#-1": as the factor
// report writes it, read back by a resumed run and by the tools.
#pragma once
#include <cstdint>
#include <string>

#include "search/search_settings.h"


struct factor_term {
  uint64_t p = 0;
  uint32_t n = 0;
  int sign = 0;   // -1 or +1
  char mode = 0;  // factorial_char or primorial_char
};

// Parses one line (without its newline). Blank lines are not factor lines:
// they return 1 and leave *out alone; 0 means parsed; -1 malformed, with the
// reason in *reason. Blanks around the bar and a trailing carriage return
// are accepted; p must be at least 2 and fit 64 bits, n must fit 32 bits.
int parse_factor_text(const char* text, factor_term* out, std::string* reason);
