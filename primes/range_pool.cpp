#include "primes/range_pool.h"

#include <chrono>
#include <cmath>

namespace {

uint64_t even_down(uint64_t width) { return width & ~uint64_t{1}; }

pool_range& record_at(range_pool* pool, uint64_t index) {
  return pool->records[index % range_ledger_capacity];
}

// Moves first_open past every done range at the bottom; under lock.
void retire_done(range_pool* pool) {
  while (pool->first_open < pool->next_index) {
    pool_range& record = record_at(pool, pool->first_open);
    if (!record.done) break;
    tally_add(&pool->retired, record.tally);
    pool->first_open++;
  }
}

}  // namespace

void range_pool_init(range_pool* pool, uint64_t start, uint64_t end, uint32_t workers, uint32_t window,
                     uint64_t min_width, uint64_t max_width) {
  if (start < 3) start = 3;
  start |= 1;
  end |= 1;
  if (end < start) end = start;
  pool->next_start = start;
  pool->end = end;
  pool->min_width = even_down(min_width) < 2 ? 2 : even_down(min_width);
  pool->max_width = even_down(max_width) < pool->min_width ? pool->min_width : even_down(max_width);
  pool->workers = workers == 0 ? 1 : workers;
  pool->window = window == 0 ? 1 : window > range_ledger_capacity ? range_ledger_capacity : window;
  pool->first_open = pool->next_index = 0;
  pool->retired = {};
  for (pool_range& record : pool->records) {
    record.start = record.end = 0;
    record.reached.store(0, std::memory_order_relaxed);
    record.tally = {};
    record.done = false;
  }
}

range_take_result range_pool_take(range_pool* pool, uint64_t width, const std::function<bool()>& interrupted,
                                  pool_range** record) {
  std::unique_lock<std::mutex> hold(pool->lock);
  for (;;) {
    const bool all_handed_out = pool->next_start >= pool->end;
    // Only once the last range is done: until then a worker without a range
    // waits here and still takes part in checkpoints and stops.
    if (all_handed_out && pool->first_open == pool->next_index) return range_pool_exhausted;
    if (!all_handed_out && pool->next_index - pool->first_open < pool->window) break;
    // A full window means one range lags far behind. Its worker, or the
    // one still busy at the end, may itself be stopping or waiting at a
    // checkpoint, which the polling notices.
    if (interrupted && interrupted()) return range_wait_interrupted;
    pool->range_done.wait_for(hold, std::chrono::milliseconds(5));
  }
  // Narrower towards the end, so that no worker is left with a long range
  // while the others have finished; but never below a quarter of the asked
  // width, whose restart would then weigh too much.
  const uint64_t left = pool->end - pool->next_start;
  if (width > pool->max_width) width = pool->max_width;
  const uint64_t share = left / pool->workers;
  if (width > share) width = share > width / 4 ? share : width / 4;
  width = even_down(width);
  if (width < pool->min_width) width = pool->min_width;
  if (width > left) width = left;  // left is even: both ends are odd

  pool_range& taken = record_at(pool, pool->next_index++);
  taken.start = pool->next_start;
  taken.end = pool->next_start + width;
  taken.reached.store(taken.start, std::memory_order_relaxed);
  taken.tally = {};
  taken.done = false;
  pool->next_start = taken.end;
  *record = &taken;
  return range_taken;
}

void range_pool_finish(range_pool* pool, pool_range* record) {
  {
    std::lock_guard<std::mutex> hold(pool->lock);
    record->reached.store(record->end, std::memory_order_relaxed);
    record->done = true;
    retire_done(pool);
  }
  pool->range_done.notify_all();
}

uint64_t range_pool_position(range_pool* pool) {
  std::lock_guard<std::mutex> hold(pool->lock);
  if (pool->first_open < pool->next_index)
    return record_at(pool, pool->first_open).reached.load(std::memory_order_relaxed);
  return pool->next_start;
}

candidate_tally range_pool_tally(range_pool* pool) {
  std::lock_guard<std::mutex> hold(pool->lock);
  candidate_tally tally = pool->retired;
  if (pool->first_open < pool->next_index) {
    const pool_range& lowest = record_at(pool, pool->first_open);
    tally_add(&tally, lowest.tally);
  }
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
