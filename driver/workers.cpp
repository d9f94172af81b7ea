#include "driver/workers.h"
#include "driver/workers_internal.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <functional>

#include "base/clocks.h"
#include "base/os_services.h"
#include "driver/candidate_source.h"
#include "driver/checkpoint.h"
#include "driver/device_worker.h"
#include "primes/block_pool.h"
#include "primes/prime_stream.h"
#include "primes/range_pool.h"


namespace {

// Counts p and puts it in the batch; once that holds width candidates,
// test_batch tests them. True when it did.
inline bool collect_candidate(uint64_t p, candidate_tally* tally, unsigned* fill, worker_batch_state* state,
                              batch_test_fn test_batch) {
  tally->count++;
  tally->sum += p;
  state->batch[(*fill)++] = p;
  if (*fill != state->width) return false;
  test_batch(state->search, state->thread_index, state->batch, state->width);
  *fill = 0;
  return true;
}

// The partial batch, at the barrier and at the end.
void flush_batch(worker_batch_state* state, batch_test_fn test_batch) {
  if (state->fill != 0) test_batch(state->search, state->thread_index, state->batch, state->fill);
  state->fill = 0;
}

}  // namespace

// The bit loop, the driver's only per-candidate work: one test skips a zero
// word, one count of trailing zeros finds each set bit.
void scan_chunk(worker_batch_state* state, const uint32_t* words, uint32_t chunk_words, uint64_t base,
                batch_test_fn test_batch) {
  candidate_tally tally = state->tally;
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

namespace {

void wait_at_barrier(run_state* run, worker_batch_state* state) {
  flush_batch(state, search_test_batch);
  run->worker_tallies[state->thread_index] = state->tally;
  os_semaphore_release(run->checkpoint_arrived, 1);
  os_semaphore_wait(run->checkpoint_resume);
}

// Takes the range's primes into the batch, testing each full batch and
// storing after it how far the range has got; claims the range a chunk at a
// time, so that its unclaimed tail stays free for a worker with nothing
// left. Returns true once every prime of the range is taken, false as soon
// as a checkpoint or a stop is requested (just after a full batch, so that
// none is held then).
bool take_range_primes(run_state* run, worker_batch_state* state, prime_stream* stream, pool_range* record,
                       uint64_t* claimed, uint64_t chunk, batch_test_fn test_batch) {
  candidate_tally tally = state->tally;
  unsigned fill = state->fill;
  uint64_t end = *claimed;
  bool finished = true;
  for (;;) {
    if (stream->pending >= end) {
      const uint64_t more = range_pool_claim(run->sieve_ranges, record, chunk);
      if (more == end) break;
      end = more;
      continue;
    }
    uint64_t p = prime_stream_take(stream);
    if (collect_candidate(p, &tally, &fill, state, test_batch)) {
      // p is odd and below the odd end, so p + 2 is at most the end.
      record->reached.store(p + 2, std::memory_order_relaxed);
      if (checkpoint_or_stop_requested(run)) {
        finished = false;
        break;
      }
    }
  }
  *claimed = end;
  state->tally = tally;
  state->fill = fill;
  return finished;
}

}  // namespace

// The worker's tally is the current range's; it is stored in the range's
// record at every checkpoint, at a stop and when the range is done.
worker_outcome run_ranges(run_state* run, worker_batch_state* state, batch_test_fn test_batch) {
  range_pool* const ranges = run->sieve_ranges;
  const std::function<bool()> interrupted = [run] { return checkpoint_or_stop_requested(run); };
  prime_stream stream;
  prime_stream_init(&stream);
  pool_range* record = nullptr;
  uint64_t claimed = 0;  // of the record: every candidate below it may be taken
  uint64_t width = range_min_width;  // until a range's speed has been measured
  uint64_t pace = 0;                 // numbers a second, of the last range
  double restart_seconds = 0;
  auto range_begin = std::chrono::steady_clock::now();
  worker_outcome outcome = worker_completed;
  state->tally = {};
  for (;;) {
    if (run->checkpoint_requested.load(std::memory_order_relaxed)) {
      if (record) record->tally = {state->tally.count, state->tally.sum};
      flush_batch(state, test_batch);
      os_semaphore_release(run->checkpoint_arrived, 1);
      os_semaphore_wait(run->checkpoint_resume);
    }
    if (run_stopping(run)) {
      outcome = worker_interrupted;
      break;
    }
    if (!record) {
      range_take_result taken = range_pool_take(ranges, {width, pace}, interrupted, &record);
      if (taken == range_pool_exhausted) break;
      if (taken == range_wait_interrupted) continue;
      record->pace.store(pace, std::memory_order_relaxed);
      auto seek_begin = std::chrono::steady_clock::now();
      // A lone worker's ranges follow each other: its stream goes on through
      // all of them, so the library may plan for the whole span.
      const uint64_t stop = ranges->workers == 1 ? ranges->end : record->handed_end;
      claimed = record->start;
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
    // Some sixteen claims a range: a tail worth splitting off stays unclaimed.
    const uint64_t chunk = std::max(range_claim_width, width / 16);
    bool finished = take_range_primes(run, state, &stream, record, &claimed, chunk, test_batch);
    if (prime_stream_failed(&stream)) {
      outcome = worker_failed_outcome;
      break;
    }
    if (!finished) continue;
    // Nothing more to claim: the range ends at its claim, and stays so.
    prime_stream_passed(&stream, claimed);
    const double numbers = static_cast<double>(claimed - record->start);
    record->tally = {state->tally.count, state->tally.sum};
    range_pool_finish(ranges, record);  // the record is not this worker's any more
    record = nullptr;
    state->tally = {};
    const double seconds = seconds_since(range_begin);
    // A short range is generated almost whole before its first prime comes
    // out, so its speed reads far too high: widths grow at most 64-fold a
    // range until they are long enough to be timed.
    if (seconds > 0) {
      pace = static_cast<uint64_t>(numbers / seconds);
      width = std::min(range_width_for(restart_seconds, numbers / seconds, range_min_width, range_max_width),
                       64 * static_cast<uint64_t>(numbers));
    }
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
worker_outcome run_chunks(run_state* run, worker_batch_state* state) {
  block_pool* const pool = run->sieve_pool;
  const uint32_t chunk_words = pool->chunk_words;
  const uint64_t pmax = run->settings.pmax;
  for (;;) {
    const uint32_t* words = nullptr;
    uint64_t base = pool_next_chunk(pool, &words);
    if (base >= pmax) return worker_completed;
    scan_chunk(state, words, chunk_words, base, search_test_batch);
    pool_release_chunk(pool, base);
    // The checkpoint first, so that a stop arriving meanwhile still lets it complete.
    if (run->checkpoint_requested.load(std::memory_order_relaxed)) wait_at_barrier(run, state);
    if (run_stopping(run)) return worker_interrupted;
  }
}

}  // namespace

int worker_main(run_state* run, unsigned thread_index) {
  const uint32_t priority = run->settings.priority;
  if (priority != 0) os_set_thread_priority(os_nice_of(priority));
  worker_batch_state state;
  state.search = &run->search;
  state.thread_index = static_cast<int>(thread_index);
  // An estimate's samples start and stop the workers twice, unannounced.
  const bool announce = !run->search.measuring;
  if (announce) fprintf(stderr, "Thread %d starting\n", state.thread_index);
  search_thread_start(state.search, state.thread_index);
  worker_outcome outcome = worker_interrupted;
  const bool device = thread_index >= run->settings.threads;
  if (!run_stopping(run)) {
    if (device)
      outcome = run_device_ranges(run, thread_index);
    else
      outcome = run->sieve_ranges ? run_ranges(run, &state, search_test_batch) : run_chunks(run, &state);
  }
  flush_batch(&state, search_test_batch);
  run->worker_tallies[thread_index] = state.tally;
  search_thread_end(state.search, state.thread_index);
  if (announce)
    fprintf(stderr, "Thread %d %s\n", state.thread_index, outcome == worker_completed ? "completed" : "interrupted");
  run->worker_finished.store(true, std::memory_order_relaxed);
  os_semaphore_release(run->checkpoint_arrived, 1);
  if (outcome == worker_failed_outcome) return worker_exit_failed;
  return outcome == worker_device_failed ? worker_exit_device_failed : 0;
}

namespace {

unsigned worker_entry(void* start) {
  const worker_start* worker = static_cast<const worker_start*>(start);
  return static_cast<unsigned>(worker_main(worker->run, worker->thread_index));
}

}  // namespace

os_thread* worker_launch(run_state* run, unsigned thread_index) {
  worker_start* start = &run->worker_starts[thread_index];
  *start = {run, thread_index};
  return os_thread_start(worker_entry, start);
}

void checkpoint_barrier(run_state* run, uint64_t now_wall, checkpoint_session* session) {
  const uint32_t threads = run_worker_count(run);
  run->checkpoint_requested.store(true, std::memory_order_relaxed);
  for (uint32_t i = 0; i < threads; i++) os_semaphore_wait(run->checkpoint_arrived);
  uint64_t position = candidate_position(run);
  checkpoint_write(run, session, position);
  run->last_checkpoint = {now_wall, position};
  // Cleared before the release, so no resumed worker stops at this barrier twice.
  run->checkpoint_requested.store(false, std::memory_order_relaxed);
  os_semaphore_release(run->checkpoint_resume, static_cast<int32_t>(threads));
}
