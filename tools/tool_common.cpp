#include "tools/tool_common.h"

#include <cstdlib>

#include "tools/factor_lines.h"

const char* mode_name(char mode) { return mode == primorial_char ? "primorial" : "factorial"; }

bool parse_thread_count(const char* text, unsigned* threads) {
  char* end = nullptr;
  unsigned long value = strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value < 1 || value > 1024) return false;
  *threads = unsigned(value);
  return true;
}
