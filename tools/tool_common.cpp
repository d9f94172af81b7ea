#include "tools/tool_common.h"

#include <cstdint>

#include "base/numeric_args.h"
#include "tools/factor_lines.h"

const char* mode_name(char mode) { return mode == primorial_char ? "primorial" : "factorial"; }

bool parse_thread_count(const char* text, unsigned* threads) {
  // The sieve's own number forms, so that -t reads the same everywhere.
  uint32_t value = 0;
  if (parse_u32_arg(&value, text, 1, 1024) != arg_accepted) return false;
  *threads = value;
  return true;
}
