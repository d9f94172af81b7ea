// Ranges of p for workers that generate their own primes: handed out in
// ascending order, each exactly once, with a ledger of how far each range
// has got, so that the run's position is the lowest p not yet taken and the
// count and sum cover exactly the candidates below it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// Ranges open at once at the most: four per worker for 32 workers.
inline constexpr uint32_t range_ledger_capacity = 128;

// The count and sum of candidates handed out: of a range, of a worker, of
// the run; they add up to the run's checkpointed totals.
struct candidate_tally {
  uint64_t count = 0;  // both wrap around modulo 2^64
  uint64_t sum = 0;
};
inline void tally_add(candidate_tally* total, const candidate_tally& part) {
  total->count += part.count;
  total->sum += part.sum;
}

// One range [start, end) and how far its worker has got. Only its worker
// writes reached and tally while the range is open; reached is read at any
// time (status lines), tally only while the workers wait at a checkpoint or
// after they have ended.
struct alignas(64) pool_range {  // a cache line each: workers store reached often
  uint64_t start = 0, end = 0;  // both odd
  std::atomic<uint64_t> reached{0};  // odd: every candidate below it is taken
  candidate_tally tally;                 // of the candidates in [start, reached)
  bool done = false;                 // every candidate of the range is taken
};

struct range_pool {
  std::mutex lock;  // guards everything below but the records' reached and tally
  std::condition_variable range_done;
  uint64_t next_start = 0;  // odd start of the next range to hand out
  uint64_t end = 0;         // odd end of the whole span
  uint64_t min_width = 0, max_width = 0;
  uint32_t workers = 1;
  uint32_t window = 1;  // ranges open at once at the most
  // Ledger: ranges [first_open, next_index) by number, at index % capacity.
  // first_open is the lowest not yet done; all below it are retired.
  uint64_t first_open = 0, next_index = 0;
  candidate_tally retired;  // of every retired range
  pool_range records[range_ledger_capacity];
};

// Over the odd numbers of [start, end) (both made odd, start at least 3) for
// the given number of workers; window ranges open at once at the most
// (1..range_ledger_capacity). Widths are even and clamped to
// [min_width, max_width].
void range_pool_init(range_pool* pool, uint64_t start, uint64_t end, uint32_t workers, uint32_t window,
                     uint64_t min_width, uint64_t max_width);

enum range_take_result { range_taken = 0, range_pool_exhausted = 1, range_wait_interrupted = 2 };

// The next range, `width` numbers wide (clamped; towards the end down to a
// quarter of it, so that the workers finish together), in *record. Waits
// while the window is full, and once all ranges are handed out until the
// last is done (then range_pool_exhausted), so that no worker ends while
// others still work; a wait ends early with range_wait_interrupted once
// interrupted() is true (it is asked at least every few milliseconds).
range_take_result range_pool_take(range_pool* pool, uint64_t width, const std::function<bool()>& interrupted,
                                  pool_range** record);
// The worker has taken every candidate of its range and stored its tally.
void range_pool_finish(range_pool* pool, pool_range* record);
// The lowest p not yet taken: reached of the lowest open range, else the
// start of the next range (at least the end once all are handed out).
uint64_t range_pool_position(range_pool* pool);
// Count and sum of the candidates below range_pool_position. Only while the
// workers wait at a checkpoint, or after they have ended.
candidate_tally range_pool_tally(range_pool* pool);

// What a restart of the library's generator at p costs, measured on a
// current x86-64 core: some 3 ms until its sieve runs at full speed, plus
// the sieving primes up to sqrt(p), about 1.5 ns each number.
double generator_restart_seconds(uint64_t p);

// The width that keeps a worker's restart (jump_seconds, measured) at about
// 1/17 of its range's time, from the numbers per second it processed
// (measured), clamped to [min_width, max_width] and even.
uint64_t range_width_for(double jump_seconds, double numbers_per_second, uint64_t min_width, uint64_t max_width);
