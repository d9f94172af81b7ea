// Ranges of p for workers that generate their own primes: handed out in
// ascending order, each candidate exactly once, with a ledger of how far
// each range has got, so that the run's position is the lowest p not yet
// taken and the count and sum cover exactly the candidates below it. No
// worker waits for another while work is left: a range done above an open
// one holds nobody back, and once everything is handed out a free worker
// takes the unclaimed tail of the range with the most left.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

// Records in the ledger at the most. Done ranges that touch are merged, so
// the ledger holds at most 2k + 1 records for k open ranges; every worker
// holds one open range at a time, a device worker one per batch in flight
// and one more, which leaves room for far more workers than a run has.
inline constexpr uint32_t range_ledger_capacity = 512;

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

// One range [start, end) and how far its worker has got. Its worker takes
// candidates only below what it has claimed (range_pool_claim); the part
// above that may be split off for another worker, which lowers end, so end
// and claimed are read and written under the pool's lock only. Only its
// worker writes reached and tally while the range is open; reached is read
// at any time (status lines), tally only while the workers wait at a
// checkpoint or after they have ended.
struct alignas(64) pool_range {  // a cache line each: workers store reached often
  uint64_t start = 0, end = 0;        // both odd
  uint64_t handed_end = 0;            // end as handed out, fixed: a hint for the generator
  uint64_t claimed = 0;               // odd, start <= claimed <= end
  std::atomic<uint64_t> reached{0};   // odd: every candidate below it is taken
  std::atomic<uint64_t> pace{0};      // numbers a second its worker takes; 0 while not known
  candidate_tally tally;              // of the candidates in [start, reached)
  bool done = false;                  // every candidate of the range is taken
};

struct range_pool {
  std::mutex lock;  // guards everything below but the records' reached and tally
  std::condition_variable range_done;
  uint64_t next_start = 0;  // odd start of the next range to hand out
  uint64_t end = 0;         // odd end of the whole span
  uint64_t min_width = 0, max_width = 0;
  uint32_t workers = 1;
  // The ledger: the records in use, by ascending start, as indices into
  // records; they tile [start of the first, next_start). The first is
  // always open: done ones at the bottom are retired into retired.
  uint32_t order[range_ledger_capacity];
  uint32_t live = 0;
  uint32_t unused[range_ledger_capacity];  // the free records, a stack
  uint32_t unused_count = 0;
  candidate_tally retired;  // of every retired range
  pool_range records[range_ledger_capacity];
};

// Over the odd numbers of [start, end) (both made odd, start at least 3) for
// the given number of workers. Widths are even and clamped to
// [min_width, max_width].
void range_pool_init(range_pool* pool, uint64_t start, uint64_t end, uint32_t workers, uint64_t min_width,
                     uint64_t max_width);

enum range_take_result { range_taken = 0, range_pool_exhausted = 1, range_wait_interrupted = 2 };

// What a worker asks for: a range `width` numbers wide, sixteen restarts
// of its generator long (range_width_for), and its pace in numbers a
// second (0 while not known).
struct range_ask {
  uint64_t width = 0;
  uint64_t pace = 0;
};

// The next range, ask.width numbers wide (clamped; towards the end down to a
// quarter of it, so that the workers finish together), in *record, with
// nothing of it claimed yet. Once all ranges are handed out, the unclaimed
// tail of an open range: with both paces known, the part that lets its
// worker and this one, after its restart, end together, when that is at
// least min_width; else the upper half, when that is at least a quarter of
// the width. With nothing worth taking it waits until the last range is
// done (then range_pool_exhausted), so that no worker ends while others
// still work; a wait ends early with range_wait_interrupted once
// interrupted() is true (it is asked at least every few milliseconds).
range_take_result range_pool_take(range_pool* pool, range_ask ask, const std::function<bool()>& interrupted,
                                  pool_range** record);
// The range's worker claims up to `numbers` more of it (even, at least 2)
// and gets the new claimed end: it may take every candidate below that.
// When the result is what it had claimed before, the range ends there.
uint64_t range_pool_claim(range_pool* pool, pool_range* record, uint64_t numbers);
// How many numbers a worker of that pace may hold claimed ahead of its
// work so as to end with the others: its pace's share, among the open
// ranges' paces, of what nobody has claimed yet. No limit while a pace is
// not known.
uint64_t range_pool_share_ahead(range_pool* pool, uint64_t pace);
// The worker has taken every candidate of its range (all it had claimed,
// with nothing more to claim) and stored its tally.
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
