#include "driver/device_worker.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "base/clocks.h"
#include "driver/candidate_source.h"
#include "primes/prime_stream.h"
#include "primes/range_pool.h"
#include "search/batch_test.h"
#include "search/kernels/opencl_screen.h"

namespace {

// A batch on the device: where its range has got once it counts.
struct batch_in_flight {
  pool_range* record = nullptr;
  uint64_t reached = 0;  // the range's reached after this batch
  candidate_tally tally;    // of the batch's primes
  bool ends_range = false;
  bool screened = false;  // on the device; not when every prime of it lay at or below the walk's floor
};

// A device range's seconds: long enough that the generator's restart and
// the pipeline's fill weigh little, short enough to keep the ledger moving.
constexpr double device_range_seconds = 2.0;
// What the batches in flight may take together: a checkpoint or a stop
// waits that long for them at the most.
constexpr double device_flight_seconds = 0.1;
constexpr uint32_t min_batch_lanes = 1024;

struct device_feed {
  run_state* run;
  opencl_screen* screen;
  range_pool* ranges;
  uint32_t slots;
  std::vector<batch_in_flight> flights;  // by slot
  uint32_t oldest = 0, in_flight = 0;  // a ring of slots in submission order
  std::vector<uint32_t> flagged;
  std::vector<uint64_t> chosen;
  std::chrono::steady_clock::time_point range_begin;
  uint64_t width = range_min_width;
  double restart_seconds = 0;  // the generator's last restart, as for a thread's ranges
  uint32_t max_lanes = 0;      // the screen's batch size
  uint32_t lanes = 0;          // this batch size, from the measured pace
  uint64_t pace = 0;           // numbers a second, 0 until a batch is done
};

// Waits for the oldest batch, recomputes its flagged lanes exactly and
// counts it into its range. False after a device error.
bool retire_oldest(device_feed* feed) {
  const uint32_t slot = feed->oldest;
  batch_in_flight& flight = feed->flights[slot];
  if (flight.screened) {
    if (opencl_screen_collect(feed->screen, slot, &feed->flagged) != 0) return false;
    const uint64_t* primes = opencl_screen_primes(feed->screen, slot);
    feed->chosen.clear();
    for (uint32_t lane : feed->flagged) feed->chosen.push_back(primes[lane]);
    search_recompute_lanes(&feed->run->search, feed->chosen.data(), static_cast<uint32_t>(feed->chosen.size()));
  }
  pool_range* record = flight.record;
  tally_add(&record->tally, flight.tally);
  record->reached.store(flight.reached, std::memory_order_relaxed);
  // The device's pace so far, for a worker that would take the range's tail.
  const double so_far = seconds_since(feed->range_begin);
  if (so_far > 0) {
    feed->pace = static_cast<uint64_t>(static_cast<double>(flight.reached - record->start) / so_far);
    record->pace.store(feed->pace, std::memory_order_relaxed);
  }
  if (flight.ends_range) {
    const double seconds = seconds_since(feed->range_begin);
    const double numbers = static_cast<double>(flight.reached - record->start);
    const double primes = static_cast<double>(record->tally.count);
    range_pool_finish(feed->ranges, record);  // the record is not this worker's any more
    // The next width from this range's speed: some seconds of the device's
    // work, and long enough that a restart of the generator stays a small
    // share of it, as for a thread; at most 16 times wider.
    if (seconds > 0) {
      // Batches small enough that those in flight finish within
      // device_flight_seconds, and no smaller than needed.
      const double lanes = primes / seconds * device_flight_seconds / feed->slots;
      feed->lanes = static_cast<uint32_t>(
          std::clamp(lanes, static_cast<double>(min_batch_lanes), static_cast<double>(feed->max_lanes)));
      const double rate = numbers / seconds;
      const double for_restart = static_cast<double>(
          range_width_for(feed->restart_seconds, rate, range_min_width, range_max_width));
      const double wanted = std::min(numbers * 16, std::max(rate * device_range_seconds, for_restart));
      feed->width = std::clamp(static_cast<uint64_t>(wanted), range_min_width, range_max_width) & ~uint64_t{1};
    }
    feed->range_begin = std::chrono::steady_clock::now();
  }
  flight = {};
  feed->oldest = (feed->oldest + 1) % feed->slots;
  feed->in_flight--;
  return true;
}

bool retire_all(device_feed* feed) {
  while (feed->in_flight)
    if (!retire_oldest(feed)) return false;
  return true;
}

}  // namespace

worker_outcome run_device_ranges(run_state* run, unsigned thread_index) {
  device_feed feed{run, run->device_screen, run->sieve_ranges, opencl_screen_slots(run->device_screen), {}, 0, 0,
                   {}, {}, std::chrono::steady_clock::now(), range_min_width};
  feed.flights.resize(feed.slots);
  const search_state& search = run->search;
  opencl_walk walk;
  walk.primorial = search.settings.mode == mode_primorial;
  walk.end = search.settings.nmax;
  walk.table = search.small_primes;
  // Hits below the range of n are of no term: index 0 is n = 3 (factorial)
  // or the table's first prime.
  walk.checked_from = walk.primorial ? search.first_prime_index : search.settings.nmin - 3;
  opencl_screen_set_walk(feed.screen, walk);
  const uint64_t walk_floor = search_walk_floor(&search);
  const uint32_t lanes = opencl_screen_batch_lanes(feed.screen);
  std::vector<uint64_t> batch(lanes);
  feed.max_lanes = lanes;
  // Until a range has been timed, small batches: a long walk on a slow
  // device must not hold a checkpoint for long.
  feed.lanes = std::min(lanes, 4 * min_batch_lanes);
  // Until a range has been timed: some sixteen batches' worth of numbers.
  const double log_p = std::log(static_cast<double>(std::max<uint64_t>(run->start_position, 3)));
  feed.width = std::clamp(static_cast<uint64_t>(16.0 * lanes * log_p), range_min_width, range_max_width) & ~uint64_t{1};

  // Asked while waiting for a range: a batch in flight is worth more than
  // the wait, which may be for this worker's own ranges to finish.
  const std::function<bool()> interrupted = [run, &feed] {
    return feed.in_flight != 0 || checkpoint_or_stop_requested(run);
  };
  prime_stream stream;
  prime_stream_init(&stream);
  pool_range* record = nullptr;
  uint64_t claimed = 0;  // of the record: every candidate below it may be taken
  worker_outcome outcome = worker_completed;
  for (;;) {
    if (run->checkpoint_requested.load(std::memory_order_relaxed)) {
      if (!retire_all(&feed)) {
        outcome = worker_failed_outcome;
        break;
      }
      os_semaphore_release(run->checkpoint_arrived, 1);
      os_semaphore_wait(run->checkpoint_resume);
    }
    if (run_stopping(run)) {
      outcome = worker_interrupted;
      break;
    }
    // A full pipeline: the oldest batch first.
    if (feed.in_flight == feed.slots) {
      if (!retire_oldest(&feed)) {
        outcome = worker_failed_outcome;
        break;
      }
      continue;
    }
    if (!record) {
      range_take_result taken = range_pool_take(feed.ranges, {feed.width, feed.pace}, interrupted, &record);
      if (taken == range_pool_exhausted) break;
      if (taken == range_wait_interrupted) {
        if (feed.in_flight && !retire_oldest(&feed)) {
          outcome = worker_failed_outcome;
          break;
        }
        continue;
      }
      const uint64_t stop = feed.ranges->workers == 1 ? feed.ranges->end : record->handed_end;
      claimed = record->start;
      record->pace.store(feed.pace, std::memory_order_relaxed);
      const auto seek_begin = std::chrono::steady_clock::now();
      const int seek = prime_stream_seek(&stream, record->start, stop);
      if (seek < 0) {
        outcome = worker_failed_outcome;
        break;
      }
      if (seek == 1)
        feed.restart_seconds = std::max(seconds_since(seek_begin), generator_restart_seconds(record->start));
      if (feed.in_flight == 0) feed.range_begin = std::chrono::steady_clock::now();
    }
    // The next batch, from this range only; the primes that divide no
    // term are counted and not screened, a batch's worth at a time.
    batch_in_flight flight;
    flight.record = record;
    uint32_t count = 0, taken = 0;
    uint64_t last = 0;
    // Claimed a quarter batch at a time: the rest of the range stays free
    // for a worker with nothing left.
    const uint64_t chunk = std::max(range_claim_width, static_cast<uint64_t>(feed.lanes * log_p / 4));
    flight.ends_range = false;
    while (taken < feed.lanes) {
      if (stream.pending >= claimed) {
        const uint64_t more = range_pool_claim(feed.ranges, record, chunk);
        if (more == claimed) {
          flight.ends_range = true;
          break;
        }
        claimed = more;
        continue;
      }
      const uint64_t p = last = prime_stream_take(&stream);
      taken++;
      if (p > walk_floor) batch[count++] = p;
      flight.tally.count++;
      flight.tally.sum += p;
    }
    if (prime_stream_failed(&stream)) {
      outcome = worker_failed_outcome;
      break;
    }
    // p is odd and below the odd end, so p + 2 is at most the end; with
    // nothing more to claim the range ends at its claim.
    flight.reached = flight.ends_range ? claimed : last + 2;
    if (flight.ends_range) {
      prime_stream_passed(&stream, claimed);
      record = nullptr;
    }
    const uint32_t slot = (feed.oldest + feed.in_flight) % feed.slots;
    flight.screened = count != 0;
    if (flight.screened && opencl_screen_submit(feed.screen, slot, batch.data(), count) != 0) {
      outcome = worker_failed_outcome;
      break;
    }
    feed.flights[slot] = flight;
    feed.in_flight++;
  }
  // Only a clean end waits for the batches in flight; after a stop they
  // are dropped and their range is redone on resume.
  if (outcome == worker_completed && !retire_all(&feed)) outcome = worker_failed_outcome;
  if (outcome == worker_failed_outcome)
    fprintf(stderr, "Thread %u: the OpenCL device or the prime generator failed\n", thread_index);
  prime_stream_free(&stream);
  return outcome;
}
