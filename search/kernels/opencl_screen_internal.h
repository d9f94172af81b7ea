// The device screen's plan of a walk, offered for its tests.
#pragma once
#include <cstdint>
#include <vector>


struct opencl_walk;    // search/kernels/opencl_screen.h
struct opencl_screen;  // search/kernels/opencl_screen.h

// The walk's multipliers in fused groups of k <= 4, in segments of equal k,
// as the kernel reads them (opencl_screen.cl). A direct segment's group
// records hold the product M < 2^62 and the later products S_1 > .. >
// S_(k-1), k entries; a difference segment (factorial) holds only the S_j,
// k - 1 entries, and its record the finite differences Delta^j M(0) < 2^62
// of its groups' products. Every S_1 <= later_limit.
constexpr uint32_t walk_segment_words = 8;  // k | difference << 8 | wanted << 9, groups, offset, Delta^0..4
constexpr uint32_t segment_difference = 256, segment_wanted = 512;
constexpr uint32_t max_segment_groups = 1u << 28;  // keeps the kernel's match count below 2^31

struct walk_plan {
  std::vector<uint64_t> groups;
  std::vector<uint64_t> segments;  // walk_segment_words entries a segment
  uint32_t segment_count = 0;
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

// The plan of the slot's last batch (nullptr before its first).
const walk_plan* opencl_screen_plan(const opencl_screen* screen, uint32_t slot);
