// The worker threads: chunks from the pool into batches for the search, and
// the checkpoint barrier at which they all pause.
#pragma once
#include <cstdint>

#include "driver/run_state.h"
#include "driver/worker_signals.h"
#include "search/batch_test.h"
#include "search/kernels/kernel_choice.h"

struct os_thread;
struct checkpoint_session;

// What one worker collects between calls into the search: up to the chosen
// kernel form's width of candidates.
struct worker_batch_state {
  search_state_record* search = nullptr;
  int thread_index = 0;
  candidate_tally tally;
  uint32_t width = chosen_kernel_form().width;  // candidates per call into the search
  uint32_t fill = 0;                            // candidates held between chunks, 0 .. width - 1
  uint64_t batch[max_batch_width];
};
using batch_test_routine = void (*)(search_state_record* search, int thread_index, const uint64_t* primes,
                                    uint32_t count);

// Counts every set bit of a chunk as the candidate base + 2t and hands the
// candidates to test_batch width at a time, in increasing order; the rest
// stay in the batch for the next chunk or the flush.
void scan_chunk(worker_batch_state* state, const uint32_t* words, uint32_t chunk_words, uint64_t base,
                batch_test_routine test_batch);


// A worker's loop over the ranges of run->sieve_ranges: generates their
// primes with its own stream, kept across its ranges, and hands each full
// batch to test_batch (and the partial one, at a checkpoint); takes part in
// checkpoints and stops inside a range, after a full batch. Leaves the
// partial batch to its caller.
worker_outcome run_ranges(run_state_record* run, worker_batch_state* state, batch_test_routine test_batch);

// The barrier's protocol: the main thread raises checkpoint_requested;
// every worker, after its current chunk, tests its partial batch, publishes
// its tally in worker_tallies, releases checkpoint_arrived once and waits
// on checkpoint_resume. A worker that ends sets worker_finished and
// releases checkpoint_arrived too. Workers stop at stop_requested, or once
// the search's factors file has failed.

// Starts worker thread_index of the run (its start record is kept in the
// run); nullptr with errno set when the thread cannot be created.
os_thread* worker_start(run_state_record* run, unsigned thread_index);
// A worker's whole life on its thread; returns its exit code.
int worker_main(run_state_record* run, unsigned thread_index);
// Main thread: pauses every worker, writes the session's checkpoint for the
// candidates' position, moves checkpoint_mark to (now_wall, position),
// resumes them.
void checkpoint_barrier(run_state_record* run, uint64_t now_wall, checkpoint_session* session);
