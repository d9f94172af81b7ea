#include "driver/workers.h"

#include <bit>
#include <cstdio>

#include "driver/checkpoint.h"
#include "driver/os_services.h"
#include "driver/settings.h"
#include "primes/block_pool.h"

std::atomic<bool> stop_requested{false}, checkpoint_requested{false}, worker_finished{false};
os_semaphore* checkpoint_arrived;
os_semaphore* checkpoint_resume;
thread_tally worker_tallies[max_threads];
thread_tally tally_base;
block_pool* sieve_pool;
checkpoint_mark_record checkpoint_mark;

thread_tally run_totals() {
  thread_tally totals = tally_base;
  for (uint32_t i = 0; i < run_settings.threads && i < max_threads; i++) {
    totals.count += worker_tallies[i].count;
    totals.sum += worker_tallies[i].sum;
  }
  return totals;
}

namespace {

// The bit loop, the driver's only per-candidate work: one test skips a zero
// word, one count of trailing zeros finds each set bit. full_batch hands the
// buffer on once it holds width candidates.
template <typename full_batch_fn>
inline void scan_bits(worker_batch_state* state, uint64_t* buffer, uint32_t width, const uint32_t* words,
                      uint32_t chunk_words, uint64_t base, full_batch_fn full_batch) {
  thread_tally tally = state->tally;
  unsigned fill = state->fill;
  for (uint32_t word_index = 0; word_index < chunk_words; word_index++) {
    uint32_t bits = words[word_index];
    while (bits) {
      uint64_t t = 32 * static_cast<uint64_t>(word_index) + static_cast<unsigned>(std::countr_zero(bits));
      bits &= bits - 1;
      uint64_t p = base + 2 * t;
      tally.count++;
      tally.sum += p;
      buffer[fill++] = p;
      if (fill == width) {
        full_batch();
        fill = 0;
      }
    }
  }
  state->tally = tally;
  state->fill = fill;
}

bool wide_form_chosen() { return kernel_batch_width != four_lane_width; }

// The partial batch, at the barrier and at the end.
void flush_batch(worker_batch_state* state) {
  if (wide_form_chosen())
    search_test_wide_batch(state->thread_index, state->wide_batch, state->fill);
  else
    search_flush_batch(state->thread_index, &state->batch, state->fill);
  state->fill = 0;
}

}  // namespace

void scan_chunk(worker_batch_state* state, const uint32_t* words, uint32_t chunk_words, uint64_t base,
                batch_test_routine test_batch) {
  scan_bits(state, state->batch.p, four_lane_width, words, chunk_words, base,
            [state, test_batch] { test_batch(state->thread_index, &state->batch); });
}

void scan_chunk_wide(worker_batch_state* state, const uint32_t* words, uint32_t chunk_words, uint64_t base,
                     uint32_t width, wide_batch_test_routine test_batch) {
  scan_bits(state, state->wide_batch, width, words, chunk_words, base,
            [state, test_batch, width] { test_batch(state->thread_index, state->wide_batch, width); });
}

// A stop signal, or a factor line that could not be written.
static bool run_stopping() {
  return stop_requested.load(std::memory_order_relaxed) || factors_file_failed.load(std::memory_order_relaxed);
}

static void wait_at_barrier(worker_batch_state* state) {
  flush_batch(state);
  worker_tallies[state->thread_index] = state->tally;
  os_semaphore_release(checkpoint_arrived, 1);
  os_semaphore_wait(checkpoint_resume);
}

int worker_main(unsigned thread_index) {
  if (run_settings.priority != 0) os_set_thread_priority(os_priority_level_of(run_settings.priority));
  worker_batch_state state;
  state.thread_index = static_cast<int>(thread_index);
  fprintf(stderr, "Thread %d starting\n", state.thread_index);
  const uint32_t chunk_words = sieve_pool->chunk_words;
  uint64_t base = 0;
  const bool wide = wide_form_chosen();
  search_thread_start(state.thread_index);
  if (!run_stopping()) {
    for (;;) {
      const uint32_t* words = nullptr;
      base = pool_next_chunk(sieve_pool, &words);
      if (base >= run_settings.pmax) break;
      if (wide)
        scan_chunk_wide(&state, words, chunk_words, base, kernel_batch_width, search_test_wide_batch);
      else
        scan_chunk(&state, words, chunk_words, base, search_test_batch);
      pool_release_chunk(sieve_pool, base);
      // The checkpoint first, so that a stop arriving meanwhile still lets it complete.
      if (checkpoint_requested.load(std::memory_order_relaxed)) wait_at_barrier(&state);
      if (run_stopping()) break;
    }
  }
  flush_batch(&state);
  worker_tallies[thread_index] = state.tally;
  search_thread_end(state.thread_index);
  if (base >= run_settings.pmax)
    fprintf(stderr, "Thread %d completed\n", state.thread_index);
  else
    fprintf(stderr, "Thread %d interrupted\n", state.thread_index);
  worker_finished.store(true, std::memory_order_relaxed);
  os_semaphore_release(checkpoint_arrived, 1);
  return 0;
}

// The x86-64 thread start already hands over a 16-byte aligned stack, which
// the aligned batch needs.
unsigned worker_entry(unsigned thread_index) { return static_cast<unsigned>(worker_main(thread_index)); }

void checkpoint_barrier(uint64_t now_wall, checkpoint_session* session) {
  checkpoint_requested.store(true, std::memory_order_relaxed);
  for (uint32_t i = 0; i < run_settings.threads; i++) os_semaphore_wait(checkpoint_arrived);
  uint64_t position = pool_position(sieve_pool);
  checkpoint_write(session, position);
  checkpoint_mark = {now_wall, position};
  // Cleared before the release, so no resumed worker stops at this barrier twice.
  checkpoint_requested.store(false, std::memory_order_relaxed);
  os_semaphore_release(checkpoint_resume, static_cast<int32_t>(run_settings.threads));
}
