#include "driver/workers.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cstdio>

#include "driver/checkpoint.h"
#include "base/os_services.h"
#include "driver/settings.h"
#include "primes/block_pool.h"
#include "primes/prime_stream.h"
#include "primes/range_pool.h"
#include "primes/sieve_cursor.h"

std::atomic<bool> stop_requested{false}, checkpoint_requested{false}, worker_finished{false};
os_semaphore* checkpoint_arrived;
os_semaphore* checkpoint_resume;
thread_tally worker_tallies[max_threads];
thread_tally tally_base;
block_pool* sieve_pool;
range_pool* sieve_ranges;
checkpoint_mark_record checkpoint_mark;

// A stop signal, or a factor line that could not be written.
static bool run_stopping() {
  return stop_requested.load(std::memory_order_relaxed) || factors_file_failed.load(std::memory_order_relaxed);
}

thread_tally run_totals() {
  thread_tally totals = tally_base;
  for (uint32_t i = 0; i < run_settings.threads && i < max_threads; i++) {
    totals.count += worker_tallies[i].count;
    totals.sum += worker_tallies[i].sum;
  }
  if (sieve_ranges) {
    range_tally below = range_pool_tally(sieve_ranges);
    totals.count += below.count;
    totals.sum += below.sum;
  }
  return totals;
}

static bool ranges_serve() { return sieve_cursor_gives_primes(run_settings.pmax, run_settings.qmax); }

uint32_t prime_table_size_needed() { return ranges_serve() ? 0 : run_settings.qmax; }

void candidate_source_create(uint64_t start) {
  const run_settings_record& s = run_settings;
  sieve_pool = nullptr;
  sieve_ranges = nullptr;
  if (!ranges_serve()) {
    sieve_pool = pool_create(start, s.pmax, s.qmax, s.chunksize, s.blocksize, s.blocks);
    return;
  }
  // One run at a time: the ranges live in static storage, reset here, so
  // that their ledger stays readable after the source is destroyed.
  static range_pool ranges;
  sieve_ranges = &ranges;
  // Four ranges open per worker: a worker lagging further behind makes the
  // others wait rather than leave more tested ranges above the position.
  range_pool_init(sieve_ranges, start, s.pmax, s.threads, 4 * s.threads, range_min_width, range_max_width);
}

void candidate_source_destroy() {
  pool_destroy(sieve_pool);
  sieve_pool = nullptr;
}

uint64_t candidate_position() {
  return sieve_ranges ? range_pool_position(sieve_ranges) : pool_position(sieve_pool);
}

namespace {

// Counts p and puts it in the batch; once that holds width candidates,
// test_batch tests them. True when it did.
inline bool collect_candidate(uint64_t p, thread_tally* tally, unsigned* fill, worker_batch_state* state,
                              batch_test_routine test_batch) {
  tally->count++;
  tally->sum += p;
  state->batch[(*fill)++] = p;
  if (*fill != state->width) return false;
  test_batch(state->thread_index, state->batch, state->width);
  *fill = 0;
  return true;
}

// The partial batch, at the barrier and at the end.
void flush_batch(worker_batch_state* state, batch_test_routine test_batch) {
  if (state->fill != 0) test_batch(state->thread_index, state->batch, state->fill);
  state->fill = 0;
}

}  // namespace

// The bit loop, the driver's only per-candidate work: one test skips a zero
// word, one count of trailing zeros finds each set bit.
void scan_chunk(worker_batch_state* state, const uint32_t* words, uint32_t chunk_words, uint64_t base,
                batch_test_routine test_batch) {
  thread_tally tally = state->tally;
  unsigned fill = state->fill;
  for (uint32_t word_index = 0; word_index < chunk_words; word_index++) {
    uint32_t bits = words[word_index];
    while (bits) {
      uint64_t t = 32 * static_cast<uint64_t>(word_index) + static_cast<unsigned>(std::countr_zero(bits));
      bits &= bits - 1;
      collect_candidate(base + 2 * t, &tally, &fill, state, test_batch);
    }
  }
  state->tally = tally;
  state->fill = fill;
}

static void wait_at_barrier(worker_batch_state* state) {
  flush_batch(state, search_test_batch);
  worker_tallies[state->thread_index] = state->tally;
  os_semaphore_release(checkpoint_arrived, 1);
  os_semaphore_wait(checkpoint_resume);
}

namespace {

bool checkpoint_or_stop_requested() {
  return checkpoint_requested.load(std::memory_order_relaxed) || run_stopping();
}

// Takes the range's primes into the batch, testing each full batch and
// storing after it how far the range has got. Returns true once every prime
// of the range is taken, false as soon as a checkpoint or a stop is
// requested (just after a full batch, so that none is held then).
bool take_range_primes(worker_batch_state* state, prime_stream* stream, range_record* record,
                       batch_test_routine test_batch) {
  thread_tally tally = state->tally;
  unsigned fill = state->fill;
  const uint64_t end = record->end;
  bool finished = true;
  while (stream->pending < end) {
    uint64_t p = prime_stream_take(stream);
    if (collect_candidate(p, &tally, &fill, state, test_batch)) {
      // p is odd and below the odd end, so p + 2 is at most the end.
      record->reached.store(p + 2, std::memory_order_relaxed);
      if (checkpoint_or_stop_requested()) {
        finished = false;
        break;
      }
    }
  }
  state->tally = tally;
  state->fill = fill;
  return finished;
}

double seconds_since(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace

// The worker's tally is the current range's; it is stored in the range's
// record at every checkpoint, at a stop and when the range is done.
worker_outcome run_ranges(worker_batch_state* state, batch_test_routine test_batch) {
  prime_stream stream;
  prime_stream_init(&stream);
  range_record* record = nullptr;
  uint64_t width = range_min_width;  // until a range's speed has been measured
  double restart_seconds = 0;
  auto range_begin = std::chrono::steady_clock::now();
  worker_outcome outcome = worker_completed;
  state->tally = {};
  for (;;) {
    if (checkpoint_requested.load(std::memory_order_relaxed)) {
      if (record) record->tally = {state->tally.count, state->tally.sum};
      flush_batch(state, test_batch);
      os_semaphore_release(checkpoint_arrived, 1);
      os_semaphore_wait(checkpoint_resume);
    }
    if (run_stopping()) {
      outcome = worker_interrupted;
      break;
    }
    if (!record) {
      range_take_result taken = range_pool_take(sieve_ranges, width, checkpoint_or_stop_requested, &record);
      if (taken == range_pool_exhausted) break;
      if (taken == range_wait_interrupted) continue;
      auto seek_begin = std::chrono::steady_clock::now();
      // A lone worker's ranges follow each other: its stream goes on through
      // all of them, so the library may plan for the whole span.
      const uint64_t stop = sieve_ranges->workers == 1 ? sieve_ranges->end : record->end;
      int seek = prime_stream_seek(&stream, record->start, stop);
      if (seek < 0) {
        outcome = worker_failed_outcome;
        break;
      }
      // The time to the first prime is only part of a restart, whose
      // generator then takes a while to reach full speed: at least the cost
      // that the model from p gives.
      if (seek == 1) restart_seconds = std::max(seconds_since(seek_begin), generator_restart_seconds(record->start));
      range_begin = std::chrono::steady_clock::now();
    }
    bool finished = take_range_primes(state, &stream, record, test_batch);
    if (prime_stream_failed(&stream)) {
      outcome = worker_failed_outcome;
      break;
    }
    if (!finished) continue;
    prime_stream_passed(&stream, record->end);
    const double numbers = static_cast<double>(record->end - record->start);
    record->tally = {state->tally.count, state->tally.sum};
    range_pool_finish(sieve_ranges, record);  // the record is not this worker's any more
    record = nullptr;
    state->tally = {};
    const double seconds = seconds_since(range_begin);
    // A short range is generated almost whole before its first prime comes
    // out, so its speed reads far too high: widths grow at most 64-fold a
    // range until they are long enough to be timed.
    if (seconds > 0)
      width = std::min(range_width_for(restart_seconds, numbers / seconds, range_min_width, range_max_width),
                       64 * static_cast<uint64_t>(numbers));
  }
  if (outcome == worker_failed_outcome)
    fprintf(stderr, "Thread %d: the prime generator failed at p=%" PRIu64 "\n", state->thread_index,
            record ? record->reached.load(std::memory_order_relaxed) : uint64_t{0});
  if (record) record->tally = {state->tally.count, state->tally.sum};
  state->tally = {};  // in the ledger, not in worker_tallies
  prime_stream_free(&stream);
  return outcome;
}

namespace {

// The worker's loop over the block pool's chunks.
worker_outcome run_chunks(worker_batch_state* state) {
  const uint32_t chunk_words = sieve_pool->chunk_words;
  for (;;) {
    const uint32_t* words = nullptr;
    uint64_t base = pool_next_chunk(sieve_pool, &words);
    if (base >= run_settings.pmax) return worker_completed;
    scan_chunk(state, words, chunk_words, base, search_test_batch);
    pool_release_chunk(sieve_pool, base);
    // The checkpoint first, so that a stop arriving meanwhile still lets it complete.
    if (checkpoint_requested.load(std::memory_order_relaxed)) wait_at_barrier(state);
    if (run_stopping()) return worker_interrupted;
  }
}

}  // namespace

int worker_main(unsigned thread_index) {
  if (run_settings.priority != 0) os_set_thread_priority(os_priority_level_of(run_settings.priority));
  worker_batch_state state;
  state.thread_index = static_cast<int>(thread_index);
  fprintf(stderr, "Thread %d starting\n", state.thread_index);
  search_thread_start(state.thread_index);
  worker_outcome outcome = worker_interrupted;
  if (!run_stopping())
    outcome = sieve_ranges ? run_ranges(&state, search_test_batch) : run_chunks(&state);
  flush_batch(&state, search_test_batch);
  worker_tallies[thread_index] = state.tally;
  search_thread_end(state.thread_index);
  if (outcome == worker_completed)
    fprintf(stderr, "Thread %d completed\n", state.thread_index);
  else
    fprintf(stderr, "Thread %d interrupted\n", state.thread_index);
  worker_finished.store(true, std::memory_order_relaxed);
  os_semaphore_release(checkpoint_arrived, 1);
  // A failed generator leaves its range untested: the run must not claim it.
  return outcome == worker_failed_outcome ? 1 : 0;
}

unsigned worker_entry(unsigned thread_index) { return static_cast<unsigned>(worker_main(thread_index)); }

void checkpoint_barrier(uint64_t now_wall, checkpoint_session* session) {
  checkpoint_requested.store(true, std::memory_order_relaxed);
  for (uint32_t i = 0; i < run_settings.threads; i++) os_semaphore_wait(checkpoint_arrived);
  uint64_t position = candidate_position();
  checkpoint_write(session, position);
  checkpoint_mark = {now_wall, position};
  // Cleared before the release, so no resumed worker stops at this barrier twice.
  checkpoint_requested.store(false, std::memory_order_relaxed);
  os_semaphore_release(checkpoint_resume, static_cast<int32_t>(run_settings.threads));
}
