// The code-path choice, made once at search start: the one place that
// knows every kernel form and how many candidates each takes per call.
#pragma once
#include <cstdint>

// Sets the selected kernels and kernel_batch_width from kernel_choice (+1
// SSE2, 2 AVX2, -1 or any other value x87; 0 asks the processor: AVX2 where
// it and the operating system support AVX2 and FMA, else SSE2 where it has
// it, else x87) and prints
// the line that names the path. Returns 0, or nonzero when the chosen path
// cannot run here (its message printed, nothing changed).
int choose_kernels(int32_t kernel_choice);

// Candidates per call into the search for the chosen form: 4 for the
// four-lane forms (factorial_kernel, primorial_kernel), more for a wide form.
inline constexpr uint32_t four_lane_width = 4;
inline constexpr uint32_t max_batch_width = 64;  // room a worker keeps for a wide batch
extern uint32_t kernel_batch_width;

// The wide form's kernels, set only while a wide form is chosen (null
// otherwise). They screen primes[0 .. count-1], count <= kernel_batch_width,
// each lane from residue 2 at n = start (factorial) or over the table from
// table_position (primorial), and set bit i of *hit_lanes for every lane
// whose residue was 1 or p - 1 after some step; nonzero when any bit is set.
// A bit may be a false alarm, never a miss.
using wide_factorial_kernel_fn = uint32_t (*)(uint32_t start, uint32_t end, const uint64_t* primes,
                                              uint32_t count, uint64_t* hit_lanes);
using wide_primorial_kernel_fn = uint32_t (*)(const uint32_t* table_position, const uint64_t* primes,
                                              uint32_t count, uint32_t end, uint64_t* hit_lanes);
extern wide_factorial_kernel_fn wide_factorial_kernel;
extern wide_primorial_kernel_fn wide_primorial_kernel;
