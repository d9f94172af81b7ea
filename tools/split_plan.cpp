#include "tools/split_plan.h"

#include <cctype>

int plan_split(uint64_t p0, uint64_t p1, uint32_t count, std::vector<split_part>* parts, std::string* error) {
  const uint64_t limit = uint64_t(1) << 62;
  if (p0 < 3) return *error = "P0 must be at least 3", -1;
  if (p1 >= limit) return *error = "P1 must be below 2^62", -1;
  if (p1 <= p0) return *error = "P1 must be greater than P0", -1;
  if (count < 1 || count > largest_split_count)
    return *error = "COUNT must be 1 to " + std::to_string(largest_split_count), -1;
  uint64_t width = p1 - p0;
  if (count > width) return *error = "COUNT must not exceed P1 - P0", -1;
  parts->clear();
  // width < 2^62 and k <= 10^5 < 2^17, so width * k < 2^79 fits 128 bits.
  // Consecutive bounds differ by at least floor(width / count) >= 1, so no
  // part is empty, and the last bound is p1 exactly.
  uint64_t low = p0;
  for (uint32_t k = 1; k <= count; k++) {
    uint64_t high = p0 + uint64_t((unsigned __int128)width * k / count);
    parts->push_back({k, low, high});
    low = high;
  }
  return 0;
}

std::string shell_quote(const std::string& text) {
  bool safe = !text.empty();
  for (char c : text)
    if (!(isalnum((unsigned char)c) || c == '-' || c == '_' || c == '.' || c == '/' || c == '=' || c == ',' ||
          c == ':' || c == '+' || c == '@' || c == '%'))
      safe = false;
  if (safe) return text;
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}
