// The one interface between the search and the residue kernels: every form
// screens a batch of candidates and says which lanes hit. The code-path
// choice, made once at search start, picks the form the search calls.
#pragma once
#include <cstdint>

#include "search/kernels/wide_plan.h"

// Screens primes[0 .. count-1] (0 <= count <= the form's width; odd,
// 3 <= p < 2^62, any order, repeats allowed; no alignment needed): each lane
// starts from residue 2 at n = start and is multiplied by n = start+1, ...,
// end (by start+1 alone when end <= start). hit_lanes is a mask of
// hit_words(count) words, lane i at bit i % 64 of word i / 64: the call
// writes every one of them, setting the bit of every lane whose residue was
// 1 or p - 1 after some step; it may set it for a lane that never was (a
// false alarm), never leaves one out, and sets no bit at or past count.
// Returns nonzero when any bit is set.
using factorial_screen_fn = uint32_t (*)(uint32_t start, uint32_t end, const uint64_t* primes, uint32_t count,
                                         uint64_t* hit_lanes);
// The same over the sentinel-ended prime table: residues start at 2 and are
// multiplied by each table entry q <= end from table_position on.
using primorial_screen_fn = uint32_t (*)(const uint32_t* table_position, const uint64_t* primes, uint32_t count,
                                         uint32_t end, uint64_t* hit_lanes);

// The widest form's: the workers' batch buffer. hit_word_lanes, the lanes
// of one word of a hit mask, is wide_plan.h's.
inline constexpr uint32_t max_batch_width = avx512_kernel_width;
inline constexpr uint32_t max_hit_words = max_batch_width / hit_word_lanes;
// The words of the hit mask of count lanes (one, also for none).
constexpr uint32_t hit_words(uint32_t count) {
  return count <= hit_word_lanes ? 1 : (count + hit_word_lanes - 1) / hit_word_lanes;
}
// The bits of lanes 0 .. count - 1 within one word of a hit mask.
constexpr uint64_t lanes_below(uint32_t count) {
  return count >= hit_word_lanes ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
}

struct kernel_form {
  factorial_screen_fn factorial;
  primorial_screen_fn primorial;
  uint32_t width;    // candidates per call, 1 .. max_batch_width
  const char* line;  // the line that names the code path
};

// Four-lane forms widen a hit of their kernel to all four lanes of its call.
// Forms of width 64 or less write one word of hit mask.
extern const kernel_form x87_kernel_form;   // "Using non-SSE2 code path", width 4
extern const kernel_form sse2_kernel_form;  // "Using SSE2 code path", width 4
// Call only where cpu_has_avx2_fma() holds.
extern const kernel_form avx2_kernel_form;  // "Using AVX2 code path", width 64
// Call only where cpu_has_avx512() holds.
extern const kernel_form avx512_kernel_form;  // "Using AVX-512 code path", width 128
// Call only where cpu_has_avx512_ifma() holds.
extern const kernel_form avx512_ifma_kernel_form;  // "Using AVX-512 IFMA code path", width 128
// The OpenCL device as a form of this interface is opencl_kernel_form
// (search/kernels/opencl_screen.h), for tests; the run feeds the device
// asynchronous batches of its own (driver/device_worker.h).

// Chooses the form from kernel_choice (+1 SSE2, 2 AVX2, 3 AVX-512, 4
// AVX-512 IFMA, -1 or any other value x87; 0 asks the processor: AVX-512
// IFMA where it and the operating system support AVX-512 F, DQ, VL and
// IFMA, else AVX-512 where they support F, DQ and VL, else AVX2 where they
// support AVX2 and FMA, else SSE2 where it has it, else x87) and prints the
// line that names it. Returns 0, or nonzero when the chosen form cannot run
// here (its message printed, nothing changed).
int choose_kernels(int32_t kernel_choice);
// True when choose_kernels would succeed; else *refusal is its message.
bool kernel_choice_available(int32_t kernel_choice, const char** refusal);

// The chosen form: x87 until choose_kernels has run. Read without a lock
// by the workers, so set only before they start.
const kernel_form& chosen_kernel_form();
