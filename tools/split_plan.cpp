#include "tools/split_plan.h"

#include "search/search_settings.h"

int plan_split(uint64_t p0, uint64_t p1, uint32_t count, std::vector<split_part>* parts, std::string* error) {
  if (p0 < 3) return *error = "P0 must be at least 3", -1;
  if (p1 >= p_limit) return *error = "P1 must be below 2^62", -1;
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
