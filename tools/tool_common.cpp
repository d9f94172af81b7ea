#include "tools/tool_common.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "base/numeric_args.h"
#include "search/search_settings.h"
#include "tools/factor_lines.h"

bool parse_thread_count(const char* text, unsigned* threads) {
  // The sieve's own number forms, so that -t reads the same everywhere.
  uint32_t value = 0;
  if (parse_u32_arg(&value, text, 1, 1024) != arg_accepted) return false;
  *threads = value;
  return true;
}

bool parse_n_range(const char* text, uint32_t* low, uint32_t* high) {
  const char* colon = strchr(text, ':');
  if (!colon) return false;
  const std::string first(text, colon);
  uint32_t a = 0, b = 0;
  if (first.empty() || colon[1] == '\0') return false;
  if (parse_u32_arg(&a, first.c_str(), 0, largest_term_n) != arg_accepted) return false;
  if (parse_u32_arg(&b, colon + 1, 0, largest_term_n) != arg_accepted || a > b) return false;
  *low = a;
  *high = b;
  return true;
}
