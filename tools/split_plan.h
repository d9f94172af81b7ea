// One range of p cut into independent sub-ranges, one per machine or task.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct split_part {
  uint32_t index = 0;  // 1 to count
  uint64_t pmin = 0;   // pmin <= p < pmax
  uint64_t pmax = 0;
};

inline constexpr uint32_t largest_split_count = 100000;

// Cuts [p0, p1) into count adjacent sub-ranges of equal width (to within
// one); every p of the range lies in exactly one. Needs 3 <= p0 < p1 < 2^62
// and 1 <= count <= min(p1 - p0, largest_split_count). Returns 0, or -1
// with a message in *error.
int plan_split(uint64_t p0, uint64_t p1, uint32_t count, std::vector<split_part>* parts, std::string* error);
