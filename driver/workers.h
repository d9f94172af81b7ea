// The worker threads: chunks from the pool into batches for the search, and
// the checkpoint barrier at which they all pause.
#pragma once
#include <atomic>
#include <cstdint>

#include "search/batch_test.h"
#include "search/kernels/kernel_choice.h"

struct os_semaphore;
struct checkpoint_session;
struct block_pool;
struct range_pool;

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
// Where the workers' candidates come from, owned by main; one of the two is
// set. sieve_pool: the block sieve, for a qmax below the square root of
// pmax. sieve_ranges: ranges of p, whose primes each worker generates itself.
extern block_pool* sieve_pool;
extern range_pool* sieve_ranges;
// Width limits of the ranges, in numbers. The widths themselves follow
// the generator's restart cost and the measured speed; the floor stays
// low, because with a long range of n a worker tests only some 10^5
// numbers a second, and a wide floor would leave a short span (or its
// end) to a single worker while the others wait.
inline constexpr uint64_t range_min_width = uint64_t{1} << 16;
inline constexpr uint64_t range_max_width = uint64_t{1} << 40;

// Creates the source for the odd candidates from start to pmax, from the
// completed run_settings: sieve_ranges when the block sieve with qmax would
// give exactly the primes, else sieve_pool. The prime table must cover qmax
// for the block sieve (prime_table_size_needed).
void candidate_source_create(uint64_t start);
// Frees the block pool. The ranges' ledger needs no freeing and stays
// readable (position, run_totals) until the next candidate_source_create.
void candidate_source_destroy();
// The limit the prime table must reach for the candidate source.
uint32_t prime_table_size_needed();

// The lowest p not yet taken by a worker: every candidate below it has been
// taken (and tested, while the workers wait at a checkpoint or have ended).
uint64_t candidate_position();

struct checkpoint_mark_record {
  uint64_t wall = 0;
  uint64_t position = 0;
};
extern checkpoint_mark_record checkpoint_mark;

// tally_base plus the tallies of workers 0 .. threads - 1, plus, with
// sieve_ranges, the count and sum below its position (its workers keep their
// tallies in its ledger and publish none of their own).
thread_tally run_totals();

// What one worker collects between calls into the search: up to the chosen
// kernel form's width of candidates.
struct worker_batch_state {
  int thread_index = 0;
  thread_tally tally;
  uint32_t width = chosen_kernel_form().width;  // candidates per call into the search
  uint32_t fill = 0;                            // candidates held between chunks, 0 .. width - 1
  uint64_t batch[max_batch_width];
};
using batch_test_routine = void (*)(int thread_index, const uint64_t* primes, uint32_t count);

// Counts every set bit of a chunk as the candidate base + 2t and hands the
// candidates to test_batch width at a time, in increasing order; the rest
// stay in the batch for the next chunk or the flush.
void scan_chunk(worker_batch_state* state, const uint32_t* words, uint32_t chunk_words, uint64_t base,
                batch_test_routine test_batch);

enum worker_outcome { worker_completed, worker_interrupted, worker_failed_outcome };
// A worker's loop over the ranges of sieve_ranges: generates their primes
// with its own stream, kept across its ranges, and hands each full batch to
// test_batch (and the partial one, at a checkpoint); takes part in
// checkpoints and stops inside a range, after a full batch. Leaves the
// partial batch to its caller.
worker_outcome run_ranges(worker_batch_state* state, batch_test_routine test_batch);

unsigned worker_entry(unsigned thread_index);
int worker_main(unsigned thread_index);
// Main thread: pauses every worker, writes the session's checkpoint for the
// candidates' position, moves checkpoint_mark to (now_wall, position),
// resumes them.
void checkpoint_barrier(uint64_t now_wall, checkpoint_session* session);
