// The parts of a worker that tests and benchmarks drive on their own: its
// batch, the scan of a chunk, the loop over ranges, its whole life.
#pragma once
#include <cstdint>

#include "driver/workers.h"
#include "search/kernels/kernel_choice.h"

// What one worker collects between calls into the search: up to the chosen
// kernel form's width of candidates.
struct worker_batch_state {
  search_state* search = nullptr;
  int thread_index = 0;
  candidate_tally tally;
  uint32_t width = chosen_kernel_form().width;  // candidates per call into the search
  uint32_t fill = 0;                            // candidates held between chunks, 0 .. width - 1
  uint64_t batch[max_batch_width];
};
using batch_test_fn = void (*)(search_state* search, int thread_index, const uint64_t* primes,
                                    uint32_t count);

// Counts every set bit of a chunk as the candidate base + 2t and hands the
// candidates to test_batch width at a time, in increasing order; the rest
// stay in the batch for the next chunk or the flush.
void scan_chunk(worker_batch_state* state, const uint32_t* words, uint32_t chunk_words, uint64_t base,
                batch_test_fn test_batch);

// A worker's loop over the ranges of run->sieve_ranges: generates their
// primes with its own stream, kept across its ranges, and hands each full
// batch to test_batch (and the partial one, at a checkpoint); takes part in
// checkpoints and stops inside a range, after a full batch. Leaves the
// partial batch to its caller.
worker_outcome run_ranges(run_state* run, worker_batch_state* state, batch_test_fn test_batch);

// A worker's whole life on its thread; returns its exit code.
int worker_main(run_state* run, unsigned thread_index);
