// The worker threads: chunks from the pool into batches for the search, and
// the checkpoint barrier at which they all pause.
#pragma once
#include <atomic>
#include <cstdint>

#include "search/batch_test.h"
#include "search/kernels/kernel_choice.h"

struct os_semaphore;
struct block_pool;
struct checkpoint_session;

struct thread_tally {
  uint64_t count = 0;  // both wrap around modulo 2^64
  uint64_t sum = 0;
};

inline constexpr unsigned max_threads = 32;

extern std::atomic<bool> stop_requested;
extern std::atomic<bool> checkpoint_requested;
extern std::atomic<bool> worker_finished;
extern os_semaphore* checkpoint_arrived;
extern os_semaphore* checkpoint_resume;
extern thread_tally worker_tallies[max_threads];
extern thread_tally tally_base;
// The pool the workers draw from, owned by main.
extern block_pool* sieve_pool;

struct checkpoint_mark_record {
  uint64_t wall = 0;
  uint64_t position = 0;
};
extern checkpoint_mark_record checkpoint_mark;

// tally_base plus the tallies of workers 0 .. threads - 1.
thread_tally run_totals();

// What one worker collects between calls into the search: a batch of four
// for the four-lane forms, or up to max_batch_width candidates for a wide
// form; a worker uses one of the two for the whole run.
struct worker_batch_state {
  int thread_index = 0;
  thread_tally tally;
  prime_batch batch{};
  unsigned fill = 0;  // candidates held between chunks: 0..3, or 0..width-1 in wide_batch
  uint64_t wide_batch[max_batch_width];
};
using batch_test_routine = void (*)(int thread_index, const prime_batch* batch);
using wide_batch_test_routine = void (*)(int thread_index, const uint64_t* primes, uint32_t count);

// Counts every set bit of a chunk as the candidate base + 2t and hands the
// candidates to test_batch in fours, in increasing order.
void scan_chunk(worker_batch_state* state, const uint32_t* words, uint32_t chunk_words, uint64_t base,
                batch_test_routine test_batch);
// The same into wide_batch, handing test_batch width candidates at a time
// (1 <= width <= max_batch_width).
void scan_chunk_wide(worker_batch_state* state, const uint32_t* words, uint32_t chunk_words, uint64_t base,
                     uint32_t width, wide_batch_test_routine test_batch);

unsigned worker_entry(unsigned thread_index);
int worker_main(unsigned thread_index);
// Main thread: pauses every worker, writes the session's checkpoint for the
// pool's position, moves checkpoint_mark to (now_wall, position), resumes
// them.
void checkpoint_barrier(uint64_t now_wall, checkpoint_session* session);
