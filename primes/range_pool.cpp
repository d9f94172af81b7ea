#include "primes/range_pool.h"

#include <chrono>
#include <cmath>
#include <cstring>

// Why the position and the count stay exact: the records in use tile
// [start of the first, next_start) in order, and a candidate is taken only
// by the worker whose record holds it, below its claim. A split moves the
// unclaimed part [mid, end) of a record to a new record right after it in
// the order, so the tiling and every claim stay as they were. Merging two
// done records that touch, or retiring a done first one, moves only tallies
// of ranges that are taken whole. So every candidate below the first
// record's reached is taken and counted in retired or in that record's
// tally, and none at or above it is: the first record is open, every record
// below it is retired.

namespace {

uint64_t even_down(uint64_t width) { return width & ~uint64_t{1}; }

pool_range& record_of(range_pool* pool, uint32_t position) { return pool->records[pool->order[position]]; }

// The record's place in the order; under lock.
uint32_t position_of(range_pool* pool, const pool_range* record) {
  const uint32_t index = static_cast<uint32_t>(record - pool->records);
  uint32_t position = 0;
  while (pool->order[position] != index) position++;
  return position;
}

// A fresh record at that place in the order, or nullptr when the ledger is
// full; under lock.
pool_range* insert_record(range_pool* pool, uint32_t position, uint64_t start, uint64_t end) {
  if (pool->unused_count == 0) return nullptr;
  const uint32_t index = pool->unused[--pool->unused_count];
  std::memmove(pool->order + position + 1, pool->order + position, (pool->live - position) * sizeof(uint32_t));
  pool->order[position] = index;
  pool->live++;
  pool_range& record = pool->records[index];
  record.start = start;
  record.end = record.handed_end = end;
  record.claimed = start;
  record.reached.store(start, std::memory_order_relaxed);
  record.pace.store(0, std::memory_order_relaxed);
  record.tally = {};
  record.done = false;
  return &record;
}

void remove_record(range_pool* pool, uint32_t position) {
  pool->unused[pool->unused_count++] = pool->order[position];
  pool->live--;
  std::memmove(pool->order + position, pool->order + position + 1, (pool->live - position) * sizeof(uint32_t));
}

// Merges the done record at position with the done record after it; under lock.
void merge_with_next(range_pool* pool, uint32_t position) {
  pool_range& low = record_of(pool, position);
  const pool_range& high = record_of(pool, position + 1);
  low.end = low.claimed = high.end;
  low.reached.store(high.end, std::memory_order_relaxed);
  tally_add(&low.tally, high.tally);
  remove_record(pool, position + 1);
}

// Moves every done record at the bottom into retired; under lock.
void retire_done(range_pool* pool) {
  while (pool->live != 0 && record_of(pool, 0).done) {
    tally_add(&pool->retired, record_of(pool, 0).tally);
    remove_record(pool, 0);
  }
}

// The width of a fresh range: narrower towards the end, so that no worker
// is left with a long range while the others have finished; but never
// below a quarter of the asked width, whose restart would then weigh too
// much. Under lock, with something left.
uint64_t fresh_width(const range_pool* pool, uint64_t width) {
  const uint64_t left = pool->end - pool->next_start;
  const uint64_t share = left / pool->workers;
  if (width > share) width = share > width / 4 ? share : width / 4;
  width = even_down(width);
  if (width < pool->min_width) width = pool->min_width;
  if (width > left) width = left;  // left is even: both ends are odd
  return width;
}

// How much of the record's unclaimed tail the asker should take; under lock.
uint64_t tail_share(const range_pool* pool, const pool_range& record, const range_ask& ask) {
  const uint64_t left = record.end - record.claimed;
  const double owner = static_cast<double>(record.pace.load(std::memory_order_relaxed));
  if (owner > 0 && ask.pace > 0) {
    // The owner ends (left - x) / owner from now, the asker after its
    // restart (a sixteenth of its width's time) and x / pace: equal at x.
    const double pace = static_cast<double>(ask.pace);
    const double restart = static_cast<double>(ask.width) / 16 / pace;
    const double x = (static_cast<double>(left) / owner - restart) / (1 / owner + 1 / pace);
    if (!(x >= static_cast<double>(pool->min_width))) return 0;
    return x >= static_cast<double>(left) ? even_down(left) : even_down(static_cast<uint64_t>(x));
  }
  const uint64_t half = even_down(left / 2);
  const uint64_t least = ask.width / 4 > pool->min_width ? ask.width / 4 : pool->min_width;
  return half >= least ? half : 0;
}

// Splits off the largest share of an open record's unclaimed tail, as
// tail_share weighs it; under lock.
pool_range* split_tail(range_pool* pool, const range_ask& ask) {
  uint32_t best = pool->live;
  uint64_t best_share = 0;
  for (uint32_t position = 0; position < pool->live; position++) {
    const pool_range& record = record_of(pool, position);
    if (record.done) continue;
    const uint64_t share = tail_share(pool, record, ask);
    if (share > best_share) best = position, best_share = share;
  }
  if (best == pool->live) return nullptr;
  pool_range& victim = record_of(pool, best);
  const uint64_t mid = victim.end - best_share;  // odd: the end is odd, the share even
  pool_range* tail = insert_record(pool, best + 1, mid, victim.end);
  if (tail) victim.end = mid;
  return tail;
}

}  // namespace

void range_pool_init(range_pool* pool, uint64_t start, uint64_t end, uint32_t workers, uint64_t min_width,
                     uint64_t max_width) {
  if (start < 3) start = 3;
  start |= 1;
  end |= 1;
  if (end < start) end = start;
  pool->next_start = start;
  pool->end = end;
  pool->min_width = even_down(min_width) < 2 ? 2 : even_down(min_width);
  pool->max_width = even_down(max_width) < pool->min_width ? pool->min_width : even_down(max_width);
  pool->workers = workers == 0 ? 1 : workers;
  pool->live = 0;
  pool->unused_count = 0;
  for (uint32_t index = range_ledger_capacity; index-- > 0;) pool->unused[pool->unused_count++] = index;
  pool->retired = {};
  for (pool_range& record : pool->records) {
    record.start = record.end = record.handed_end = record.claimed = 0;
    record.reached.store(0, std::memory_order_relaxed);
    record.pace.store(0, std::memory_order_relaxed);
    record.tally = {};
    record.done = false;
  }
}

range_take_result range_pool_take(range_pool* pool, range_ask ask, const std::function<bool()>& interrupted,
                                  pool_range** record) {
  if (ask.width > pool->max_width) ask.width = pool->max_width;
  std::unique_lock<std::mutex> hold(pool->lock);
  for (;;) {
    const bool all_handed_out = pool->next_start >= pool->end;
    // Only once the last range is done: until then a worker without a range
    // waits here and still takes part in checkpoints and stops.
    if (all_handed_out && pool->live == 0) return range_pool_exhausted;
    if (!all_handed_out) {
      const uint64_t start = pool->next_start;
      if (pool_range* taken = insert_record(pool, pool->live, start, start + fresh_width(pool, ask.width))) {
        pool->next_start = taken->end;
        *record = taken;
        return range_taken;
      }
    } else if (pool_range* tail = split_tail(pool, ask)) {
      *record = tail;
      return range_taken;
    }
    // Nothing worth taking until a range is done (or the ledger, far past
    // any run's workers, has room again). The worker still busy may itself
    // be stopping or waiting at a checkpoint, which the polling notices.
    if (interrupted && interrupted()) return range_wait_interrupted;
    pool->range_done.wait_for(hold, std::chrono::milliseconds(5));
  }
}

uint64_t range_pool_claim(range_pool* pool, pool_range* record, uint64_t numbers) {
  std::lock_guard<std::mutex> hold(pool->lock);
  numbers = even_down(numbers) < 2 ? 2 : even_down(numbers);
  const uint64_t left = record->end - record->claimed;
  record->claimed += numbers < left ? numbers : left;
  return record->claimed;
}

uint64_t range_pool_share_ahead(range_pool* pool, uint64_t pace) {
  std::lock_guard<std::mutex> hold(pool->lock);
  double unclaimed = static_cast<double>(pool->end - pool->next_start);
  double paces = 0;
  for (uint32_t position = 0; position < pool->live; position++) {
    const pool_range& record = record_of(pool, position);
    if (record.done) continue;
    unclaimed += static_cast<double>(record.end - record.claimed);
    const uint64_t owner = record.pace.load(std::memory_order_relaxed);
    if (owner == 0) return UINT64_MAX;
    paces += static_cast<double>(owner);
  }
  if (pace == 0 || paces == 0) return UINT64_MAX;
  const double share = unclaimed * static_cast<double>(pace) / paces;
  return share >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(share);
}

void range_pool_finish(range_pool* pool, pool_range* record) {
  {
    std::lock_guard<std::mutex> hold(pool->lock);
    record->reached.store(record->end, std::memory_order_relaxed);
    record->done = true;
    uint32_t position = position_of(pool, record);
    if (position + 1 < pool->live && record_of(pool, position + 1).done) merge_with_next(pool, position);
    if (position > 0 && record_of(pool, position - 1).done) merge_with_next(pool, position - 1);
    retire_done(pool);
  }
  pool->range_done.notify_all();
}

uint64_t range_pool_position(range_pool* pool) {
  std::lock_guard<std::mutex> hold(pool->lock);
  if (pool->live != 0) return record_of(pool, 0).reached.load(std::memory_order_relaxed);
  return pool->next_start;
}

candidate_tally range_pool_tally(range_pool* pool) {
  std::lock_guard<std::mutex> hold(pool->lock);
  candidate_tally tally = pool->retired;
  if (pool->live != 0) tally_add(&tally, record_of(pool, 0).tally);
  return tally;
}

uint64_t range_width_for(double jump_seconds, double numbers_per_second, uint64_t min_width, uint64_t max_width) {
  // A range 16 restarts long: the restart is 1/17 of the range's time.
  double width = 16 * jump_seconds * numbers_per_second;
  if (!(width >= static_cast<double>(min_width))) return even_down(min_width);
  if (width >= static_cast<double>(max_width)) return even_down(max_width);
  return even_down(static_cast<uint64_t>(width));
}

double generator_restart_seconds(uint64_t p) { return 0.003 + 1.5e-9 * std::sqrt(static_cast<double>(p)); }
