// The device screen's plan of a walk, offered for its tests.
#pragma once
#include <cstdint>
#include <vector>


struct opencl_walk;  // search/kernels/opencl_screen.h

// The walk's multipliers in fused groups, as the kernel reads them: per
// group its product M < 2^64 and the later products S_1 >= S_2 >= S_3
// (1 where the group is shorter), with S_1 <= later_limit.
struct walk_plan {
  std::vector<uint64_t> groups;  // four entries a group
  uint32_t group_count = 0;
  uint32_t checked_group = 0;  // the first group holding a multiplier at or past checked_from
  uint64_t later_limit = 0;
  uint64_t largest_later = 1;  // the largest S_1 of any group
  uint64_t steps = 0;          // multipliers walked
  uint64_t walk_version = 0;
};

// The number of multipliers of the walk.
uint32_t walk_length(const opencl_walk& walk);
void plan_walk(const opencl_walk& walk, uint64_t later_limit, walk_plan* plan);
