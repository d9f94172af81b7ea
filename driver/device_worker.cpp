#include "driver/device_worker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "base/clocks.h"
#include "base/os_services.h"
#include "driver/candidate_source.h"
#include "primes/prime_stream.h"
#include "primes/range_pool.h"
#include "search/batch_test.h"
#include "search/kernels/opencl_screen.h"

// Two threads serve a device: the producer takes ranges from the pool,
// claims them and generates their primes into batches, some seconds of the
// device's work ahead; the feeder hands the batches to the device, up to
// the screen's slots in flight, recomputes their flagged lanes exactly and
// only then counts them into their range (reached, count and sum) and the
// range's end into the pool. So the generator's restart at a new range, or
// a walk so short that the device outruns one core's generation for a
// while, costs the device nothing while the queue holds batches. The
// producer writes a range's claim only, the feeder its reached and tally,
// so a checkpoint (the feeder's batches in flight finished first) is exact
// whatever the producer holds, and a stop drops the queue: its primes lie
// above the saved position.

namespace {

// A batch of one range's primes, from the producer to the device: those
// that divide no term (at or below the walk's floor) are counted and not
// screened, and a batch of only those goes to no device.
struct device_batch {
  pool_range* record = nullptr;
  uint64_t reached = 0;   // the range's reached once this batch counts
  candidate_tally tally;  // of every prime the batch took
  bool ends_range = false;
  std::vector<uint64_t> primes;  // those to screen
};

// A device range's seconds: long enough that the pipeline's fill weighs
// little, short enough to keep the ledger moving.
constexpr double device_range_seconds = 2.0;
// What the batches in flight may take together: a checkpoint or a stop
// waits that long for them at the most, and so do the other workers at the
// end, since nobody else can take them.
constexpr double device_flight_seconds = 0.03;
constexpr uint32_t min_batch_lanes = 1024;
// The producer keeps this many seconds of the device's work ready, and at
// least twice its last restart: the restart of the next range's generator
// happens while the device works through the queue.
constexpr double ahead_seconds = 1.0;
// At most this many primes wait in the queue (256 MiB).
constexpr uint64_t most_primes_ahead = uint64_t{1} << 25;

// What the feeder and the producer share, under lock.
struct device_queue {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<device_batch> ready;  // filled, in the producer's order
  std::vector<std::vector<uint64_t>> spare;  // emptied buffers, for reuse
  uint64_t primes_ready = 0;   // of the batches in ready
  uint64_t primes_ahead = 0;   // the queue's limit (the feeder sets it)
  uint32_t lanes = 0;          // the next batches' size (the feeder sets it)
  range_ask ask;               // the next range's (the feeder sets it)
  std::atomic<bool> closing{false};  // the feeder ends: the producer stops
  bool ended = false;          // the producer has ended
  bool exhausted = false;      // because every range was done; else at a stop
  bool failed = false;         // its generator failed
};

uint64_t feed_pace(device_queue* queue) {
  std::lock_guard<std::mutex> hold(queue->lock);
  return queue->ask.pace;
}

struct device_producer {
  run_state* run;
  device_queue* queue;
  std::atomic<double> restart_seconds{0};  // the generator's last restart, read by the feeder
};

// Fills one batch from the range, claiming a quarter batch at a time: the
// rest of the range stays free for a worker with nothing left.
void fill_batch(range_pool* ranges, prime_stream* stream, pool_range** record, uint64_t* claimed, uint32_t lanes,
                double log_p, uint64_t walk_floor, device_batch* batch) {
  batch->record = *record;
  batch->tally = {};
  batch->ends_range = false;
  batch->primes.clear();
  const uint64_t chunk = std::max(range_claim_width, static_cast<uint64_t>(lanes * log_p / 4));
  uint64_t last = 0;
  while (batch->tally.count < lanes) {
    if (stream->pending >= *claimed) {
      const uint64_t more = range_pool_claim(ranges, *record, chunk);
      if (more == *claimed) {
        batch->ends_range = true;
        break;
      }
      *claimed = more;
      continue;
    }
    const uint64_t p = last = prime_stream_take(stream);
    if (p > walk_floor) batch->primes.push_back(p);
    batch->tally.count++;
    batch->tally.sum += p;
  }
  // p is odd and below the odd claim, so p + 2 is at most the claim; with
  // nothing more to claim the range ends at its claim.
  batch->reached = batch->ends_range ? *claimed : last + 2;
  if (batch->ends_range) {
    prime_stream_passed(stream, *claimed);
    *record = nullptr;
  }
}

unsigned producer_main(void* argument) {
  device_producer* producer = static_cast<device_producer*>(argument);
  run_state* run = producer->run;
  device_queue* queue = producer->queue;
  range_pool* ranges = run->sieve_ranges;
  const uint64_t walk_floor = search_walk_floor(&run->search);
  const std::function<bool()> interrupted = [run, queue] { return queue->closing.load() || run_stopping(run); };
  prime_stream stream;
  prime_stream_init(&stream);
  pool_range* record = nullptr;
  uint64_t claimed = 0;
  bool failed = false, exhausted = false;
  for (;;) {
    device_batch batch;
    uint32_t lanes = 0;
    range_ask ask;
    // Towards the end the queue shrinks to half this device's share of what
    // is left, so that the others do not wait for it: a batch in the queue
    // is claimed, and nobody else can take it, while the others may take
    // the device's unclaimed tail and end sooner than their paces say. A
    // device left without work takes the tail of another's range instead.
    const double log_p = std::log(static_cast<double>(std::max<uint64_t>(stream.pending, 3)));
    const uint64_t share = range_pool_share_ahead(ranges, feed_pace(queue)) / 2;
    {
      std::unique_lock<std::mutex> hold(queue->lock);
      const uint64_t limit = std::min<double>(static_cast<double>(queue->primes_ahead), static_cast<double>(share) / log_p);
      if (!queue->closing && queue->primes_ready >= limit && !queue->ready.empty()) {
        // The share changes as the others work: asked again every few ms.
        queue->changed.wait_for(hold, std::chrono::milliseconds(5));
        continue;
      }
      if (queue->closing) break;
      lanes = queue->lanes;
      ask = queue->ask;
      if (!queue->spare.empty()) {
        batch.primes = std::move(queue->spare.back());
        queue->spare.pop_back();
      }
    }
    if (run_stopping(run)) break;
    if (!record) {
      const range_take_result taken = range_pool_take(ranges, ask, interrupted, &record);
      if (taken == range_pool_exhausted) {
        exhausted = true;
        break;
      }
      if (taken == range_wait_interrupted) {
        record = nullptr;
        continue;
      }
      record->pace.store(ask.pace, std::memory_order_relaxed);
      claimed = record->start;
      const uint64_t stop = ranges->workers == 1 ? ranges->end : record->handed_end;
      const auto seek_begin = std::chrono::steady_clock::now();
      const int seek = prime_stream_seek(&stream, record->start, stop);
      if (seek < 0) {
        failed = true;
        break;
      }
      if (seek == 1)
        producer->restart_seconds.store(
            std::max(seconds_since(seek_begin), generator_restart_seconds(record->start)));
    }
    batch.primes.reserve(lanes);
    fill_batch(ranges, &stream, &record, &claimed, lanes, log_p, walk_floor, &batch);
    if (prime_stream_failed(&stream)) {
      failed = true;
      break;
    }
    std::lock_guard<std::mutex> hold(queue->lock);
    queue->primes_ready += batch.tally.count;
    queue->ready.push_back(std::move(batch));
    queue->changed.notify_all();
  }
  prime_stream_free(&stream);
  std::lock_guard<std::mutex> hold(queue->lock);
  queue->ended = true;
  queue->exhausted = exhausted;
  queue->failed = failed;
  queue->changed.notify_all();
  return 0;
}

// The feeder's side.
struct device_feed {
  run_state* run = nullptr;
  opencl_screen* screen = nullptr;
  range_pool* ranges = nullptr;
  device_queue* queue = nullptr;
  std::atomic<uint64_t>* covered = nullptr;  // the run's count of numbers this device screened
  uint32_t slots = 0;
  std::vector<device_batch> flights;  // by slot
  uint32_t oldest = 0, in_flight = 0;  // a ring of slots in submission order
  std::vector<uint32_t> flagged;
  std::vector<uint64_t> chosen;
  std::chrono::steady_clock::time_point range_begin;
  uint32_t max_lanes = 0;  // the screen's batch size
  uint64_t pace = 0;       // numbers a second, 0 until a batch is done
  // From the first batch's submission: the primes the device has screened,
  // and the time it had nothing to do for want of primes.
  std::chrono::steady_clock::time_point first_submit;
  bool submitted = false;
  uint64_t primes_done = 0;
  double waited_seconds = 0;
};

// Sets the producer's next batch size and queue, and once a range is done
// the next range's width, from the pace of a range that took `seconds` so
// far for `numbers` numbers and `primes` primes. At every batch: the end of
// the run must not find batches sized from a pace long gone.
void plan_from_pace(device_feed* feed, double seconds, double numbers, double primes, double restart_seconds,
                    bool range_done) {
  if (!(seconds > 0)) return;
  // Batches small enough that those in flight finish within
  // device_flight_seconds, and no smaller than needed.
  const double lanes = primes / seconds * device_flight_seconds / feed->slots;
  const double rate = numbers / seconds;
  // Some seconds of the device's work, and long enough that a restart of
  // the generator stays a small share of it, as for a thread; at most 16
  // times wider.
  const double for_restart =
      static_cast<double>(range_width_for(restart_seconds, rate, range_min_width, range_max_width));
  const double wanted = std::min(numbers * 16, std::max(rate * device_range_seconds, for_restart));
  const double ahead = std::max(ahead_seconds, 2 * restart_seconds) * primes / seconds;
  std::lock_guard<std::mutex> hold(feed->queue->lock);
  feed->queue->lanes = static_cast<uint32_t>(
      std::clamp(lanes, static_cast<double>(min_batch_lanes), static_cast<double>(feed->max_lanes)));
  if (range_done)
    feed->queue->ask.width = std::clamp(static_cast<uint64_t>(wanted), range_min_width, range_max_width) & ~uint64_t{1};
  feed->queue->ask.pace = feed->pace;
  feed->queue->primes_ahead = std::clamp<uint64_t>(static_cast<uint64_t>(ahead), 2 * uint64_t{feed->queue->lanes},
                                                    most_primes_ahead);
  feed->queue->changed.notify_all();
}

// Waits for the oldest batch, recomputes its flagged lanes exactly and
// counts it into its range. False after a device error.
bool retire_oldest(device_feed* feed, double restart_seconds) {
  const uint32_t slot = feed->oldest;
  device_batch& flight = feed->flights[slot];
  if (!flight.primes.empty()) {
    if (opencl_screen_collect(feed->screen, slot, &feed->flagged) != 0) return false;
    const uint64_t* primes = opencl_screen_primes(feed->screen, slot);
    feed->chosen.clear();
    for (uint32_t lane : feed->flagged) feed->chosen.push_back(primes[lane]);
    search_recompute_lanes(&feed->run->search, feed->chosen.data(), static_cast<uint32_t>(feed->chosen.size()));
  }
  pool_range* record = flight.record;
  tally_add(&record->tally, flight.tally);
  feed->covered->fetch_add(flight.reached - record->reached.load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
  record->reached.store(flight.reached, std::memory_order_relaxed);
  feed->primes_done += flight.tally.count;
  // The device's pace so far, for a worker that would take the range's tail.
  const double seconds = seconds_since(feed->range_begin);
  if (seconds > 0) {
    feed->pace = static_cast<uint64_t>(static_cast<double>(flight.reached - record->start) / seconds);
    record->pace.store(feed->pace, std::memory_order_relaxed);
  }
  const double numbers = static_cast<double>(flight.reached - record->start);
  const double range_primes = static_cast<double>(record->tally.count);
  if (flight.ends_range) range_pool_finish(feed->ranges, record);  // the record is not this worker's any more
  plan_from_pace(feed, seconds, numbers, range_primes, restart_seconds, flight.ends_range);
  if (flight.ends_range) feed->range_begin = std::chrono::steady_clock::now();
  // The buffer goes back to the producer.
  {
    std::lock_guard<std::mutex> hold(feed->queue->lock);
    feed->queue->spare.push_back(std::move(flight.primes));
  }
  flight = {};
  feed->oldest = (feed->oldest + 1) % feed->slots;
  feed->in_flight--;
  return true;
}

}  // namespace

worker_outcome run_device_ranges(run_state* run, unsigned thread_index) {
  const uint32_t device = thread_index - run->settings.threads;
  opencl_screen* screen = run->device_screens[device];
  device_queue queue;
  device_feed feed;
  feed.run = run;
  feed.screen = screen;
  feed.ranges = run->sieve_ranges;
  feed.queue = &queue;
  feed.covered = &run->device_covered[device];
  feed.slots = opencl_screen_slots(screen);
  feed.flights.resize(feed.slots);
  feed.range_begin = std::chrono::steady_clock::now();
  const search_state& search = run->search;
  opencl_walk walk;
  walk.primorial = search.settings.mode == mode_primorial;
  walk.end = search.settings.nmax;
  walk.table = search.small_primes;
  // Hits below the range of n are of no term: index 0 is n = 3 (factorial)
  // or the table's first prime.
  walk.checked_from = walk.primorial ? search.first_prime_index : search.settings.nmin - 3;
  opencl_screen_set_walk(screen, walk);
  feed.max_lanes = opencl_screen_batch_lanes(screen);
  // Until a range has been timed, small batches (a long walk on a slow
  // device must not hold a checkpoint for long), a range of some sixteen
  // full batches' worth of numbers, and a queue of a few batches.
  const double log_p = std::log(static_cast<double>(std::max<uint64_t>(run->start_position, 3)));
  queue.lanes = std::min(feed.max_lanes, 4 * min_batch_lanes);
  queue.ask.width =
      std::clamp(static_cast<uint64_t>(16.0 * feed.max_lanes * log_p), range_min_width, range_max_width) & ~uint64_t{1};
  queue.primes_ahead = 4 * uint64_t{queue.lanes};

  device_producer producer{run, &queue};
  os_thread* producer_thread = os_thread_start(producer_main, &producer);
  if (!producer_thread) {
    fprintf(stderr, "OpenCL device %u: cannot start its prime generator's thread\n", run->device_numbers[device]);
    return worker_failed_outcome;
  }
  worker_outcome outcome = worker_completed;
  bool device_failed = false;
  for (;;) {
    if (run->checkpoint_requested.load(std::memory_order_relaxed)) {
      while (feed.in_flight && !device_failed) device_failed = !retire_oldest(&feed, producer.restart_seconds.load());
      if (device_failed) break;
      os_semaphore_release(run->checkpoint_arrived, 1);
      os_semaphore_wait(run->checkpoint_resume);
    }
    if (run_stopping(run)) {
      outcome = worker_interrupted;
      break;
    }
    // A full pipeline: the oldest batch first.
    if (feed.in_flight == feed.slots) {
      if (!retire_oldest(&feed, producer.restart_seconds.load())) {
        device_failed = true;
        break;
      }
      continue;
    }
    device_batch batch;
    bool have = false, ended = false, exhausted = false, failed = false;
    {
      std::unique_lock<std::mutex> hold(queue.lock);
      if (queue.ready.empty() && !queue.ended && feed.in_flight == 0) {
        // The device has nothing to do: the time counts against the primes.
        const auto wait_begin = std::chrono::steady_clock::now();
        queue.changed.wait_for(hold, std::chrono::milliseconds(5));
        if (feed.submitted) feed.waited_seconds += seconds_since(wait_begin);
      }
      if (!queue.ready.empty()) {
        batch = std::move(queue.ready.front());
        queue.ready.pop_front();
        queue.primes_ready -= batch.tally.count;
        queue.changed.notify_all();
        have = true;
      }
      ended = queue.ended && queue.ready.empty();
      exhausted = queue.exhausted;
      failed = queue.failed;
    }
    if (failed) {
      outcome = worker_failed_outcome;
      break;
    }
    if (!have) {
      if (feed.in_flight) {
        // Nothing ready: the device still works, so its oldest batch is the
        // best use of the wait.
        if (!retire_oldest(&feed, producer.restart_seconds.load())) {
          device_failed = true;
          break;
        }
      } else if (ended) {
        // A producer that a stop ended leaves ranges open: not done.
        if (!exhausted) outcome = worker_interrupted;
        break;
      }
      continue;
    }
    const uint32_t slot = (feed.oldest + feed.in_flight) % feed.slots;
    if (!batch.primes.empty() &&
        opencl_screen_submit(screen, slot, batch.primes.data(), static_cast<uint32_t>(batch.primes.size())) != 0) {
      device_failed = true;
      break;
    }
    if (!feed.submitted) {
      feed.submitted = true;
      feed.first_submit = std::chrono::steady_clock::now();
    }
    feed.flights[slot] = std::move(batch);
    feed.in_flight++;
  }
  // Only a clean end waits for the batches in flight; after a stop they
  // are dropped and their range is redone on resume.
  while (outcome == worker_completed && !device_failed && feed.in_flight)
    device_failed = !retire_oldest(&feed, producer.restart_seconds.load());
  {
    std::lock_guard<std::mutex> hold(queue.lock);
    queue.closing = true;
    queue.changed.notify_all();
  }
  os_wait_all(&producer_thread, 1);
  os_thread_close(producer_thread);
  const char* name = opencl_screen_device_name(screen);
  const uint32_t number = run->device_numbers[device];
  if (device_failed) {
    // Its batches since the last one counted are dropped: the position, the
    // count and the sum stay exact, and the run saves them as at a stop.
    fprintf(stderr, "OpenCL device %u (%s) failed: the run stops with its state saved\n", number, name);
    return worker_device_failed;
  }
  if (outcome == worker_failed_outcome)
    fprintf(stderr, "Thread %u: the prime generator of OpenCL device %u failed\n", thread_index, number);
  // Its share, and how long it sat idle for want of primes once it had
  // begun (the first batch's wait is the generator's start, which nothing
  // can hide).
  const double seconds = feed.submitted ? seconds_since(feed.first_submit) : 0;
  fprintf(stderr, "OpenCL device %u: %" PRIu64 " primes, waited for primes %.1f%% of %.2f sec.\n", number,
          feed.primes_done, seconds > 0 ? 100 * feed.waited_seconds / seconds : 0.0, seconds);
  return outcome;
}
