#include "driver/estimate.h"
#include "driver/estimate_internal.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/clocks.h"
#include "base/os_services.h"
#include "base/plural.h"
#include "driver/candidate_source.h"
#include "driver/status.h"
#include "driver/workers.h"
#include "search/sieve_expectation.h"
#include "search/terms.h"

namespace {

// Each sample's length: long enough for the workers and the prime
// generator to reach their pace, short enough to wait for.
constexpr double sample_seconds = 2.0;
// The pace is read over the sample's second half, after the start-up of
// the generator and of the ranges' widths.
constexpr double warm_up_share = 0.5;
// Pieces of the integral, evenly spaced in ln p.
constexpr int integral_pieces = 256;

struct sample_result {
  uint64_t from = 0, reached = 0;
  double seconds = 0;  // from the workers' start to their end
  pace_point pace;     // over the second half
  bool finished = false;  // the range ran out during the sample
  bool failed = false;    // a worker failed (and said why): no figures
};

// Waits until deadline (wall microseconds) or until a worker ends; true
// when one ended.
bool wait_until(os_thread* const* workers, unsigned count, uint64_t deadline) {
  for (;;) {
    const uint64_t now = wall_clock_usec();
    if (now >= deadline) return false;
    const uint64_t left_ms = (deadline - now + 999) / 1000;
    if (os_wait_any(workers, count, static_cast<uint32_t>(std::min<uint64_t>(left_ms, 1000))) >= 0) return true;
  }
}

// Runs the run's workers on [from, pmax) for sample_seconds, or until the
// range is done.
sample_result sample_pace(run_state* run, uint64_t from) {
  sample_result result;
  result.from = from;
  run->stop_requested.store(false, std::memory_order_relaxed);
  run->worker_finished.store(false, std::memory_order_relaxed);
  for (candidate_tally& tally : run->worker_tallies) tally = {};
  candidate_source_create(run, from);
  const unsigned count = run_worker_count(run);
  os_thread* workers[max_workers] = {};
  const uint64_t start = wall_clock_usec();
  for (unsigned i = 0; i < count; i++) {
    workers[i] = worker_launch(run, i);
    if (!workers[i]) {
      perror("_beginthreadex");
      exit(1);
    }
  }
  const uint64_t length = static_cast<uint64_t>(sample_seconds * 1e6);
  bool ended = wait_until(workers, count, start + static_cast<uint64_t>(warm_up_share * static_cast<double>(length)));
  const uint64_t mark_wall = wall_clock_usec(), mark_position = candidate_position(run);
  if (!ended) ended = wait_until(workers, count, start + length);
  const uint64_t end_wall = wall_clock_usec(), end_position = candidate_position(run);
  run->stop_requested.store(true, std::memory_order_relaxed);
  os_wait_all(workers, count);
  result.seconds = static_cast<double>(wall_clock_usec() - start) / 1e6;
  result.reached = std::min(candidate_position(run), run->settings.pmax);
  result.finished = result.reached >= run->settings.pmax;
  for (unsigned i = 0; i < count; i++) {
    unsigned code = 0;
    if (os_thread_exit_code(workers[i], &code) && code != 0) result.failed = true;
    os_thread_close(workers[i]);
  }
  candidate_source_destroy(run);
  if (end_position > mark_position && end_wall > mark_wall) {
    result.pace.p = 0.5 * (static_cast<double>(mark_position) + static_cast<double>(end_position));
    result.pace.rate = static_cast<double>(end_position - mark_position) / (static_cast<double>(end_wall - mark_wall) / 1e6);
  } else if (result.reached > from && result.seconds > 0) {
    // Done, or nearly, before the second half: the whole sample's pace.
    result.pace.p = 0.5 * (static_cast<double>(from) + static_cast<double>(result.reached));
    result.pace.rate = static_cast<double>(result.reached - from) / result.seconds;
  }
  return result;
}

void print_pace(const char* where, const sample_result& sample) {
  char rate[32];
  format_rate(sample.pace.rate / 1e6, rate, sizeof rate);
  fprintf(stderr, "Pace %s: %s p/sec near p=%.4g (%.1f sec. from p=%" PRIu64 ")\n", where, rate, sample.pace.p,
          sample.seconds, sample.from);
}

}  // namespace

double expected_seconds(const pace_point& a, const pace_point& b, double from, double to) {
  if (!(to > from)) return 0;
  if (!(a.rate > 0 && b.rate > 0 && a.p > 1 && b.p > 1)) return -1;
  from = std::max(from, 3.0);
  to = std::max(to, from);
  const double ua = std::log(a.p), ub = std::log(b.p);
  // Primes tested per second.
  const double ra = a.rate / ua, rb = b.rate / ub;
  auto primes_per_second = [&](double u) {
    if (ub == ua) return 0.5 * (ra + rb);
    const double t = std::clamp((u - ua) / (ub - ua), 0.0, 1.0);
    return ra + (rb - ra) * t;
  };
  const double u0 = std::log(from), u1 = std::log(to);
  double seconds = 0;
  for (int i = 0; i < integral_pieces; i++) {
    const double low = std::exp(u0 + (u1 - u0) * i / integral_pieces);
    const double high = i + 1 == integral_pieces ? to : std::exp(u0 + (u1 - u0) * (i + 1) / integral_pieces);
    const double middle = 0.5 * (std::log(low) + std::log(high));
    // The primes of the piece, about its width over ln p.
    seconds += (high - low) / middle / primes_per_second(middle);
  }
  return seconds;
}

double expected_live_terms(const search_state* search, uint64_t reached, uint64_t pmax) {
  const search_mode mode = search->settings.mode;
  const double end = static_cast<double>(pmax);
  double survivors = 0;
  for (uint32_t slot = 0; slot < search->slot_count; slot++) {
    const uint32_t n = slot_n(search, slot);
    const double depth = term_depth(static_cast<double>(reached), n);
    const double survival = depth < end ? expected_survivors(1, depth, end) : 1;
    for (int sign : {-1, +1}) {
      if (!bit_is_set(sign < 0 ? search->bitmaps.minus_bits : search->bitmaps.plus_bits, slot)) continue;
      // A Wilson factor still to come removes the term for certain.
      const uint64_t wilson = wilson_factor(mode, n, sign);
      if (wilson != 0 && wilson >= reached && wilson < pmax) continue;
      survivors += survival;
    }
  }
  return survivors;
}

int run_estimate(run_state* run, uint64_t start) {
  const run_settings& s = run->settings;
  search_state* search = &run->search;
  const uint64_t pmax = s.pmax;
  const uint32_t terms = search->remaining_terms;
  search->measuring = true;
  run->checkpoint_arrived = os_semaphore_create(0, 2147483647);
  run->checkpoint_resume = os_semaphore_create(0, 2147483647);
  if (!run->checkpoint_arrived || !run->checkpoint_resume) {
    fprintf(stderr, "Cannot create semaphore\n");
    exit(1);
  }
  fprintf(stderr, "Estimating %" PRIu64 " <= p < %" PRIu64 " from samples of its start and end\n", start, pmax);
  const sample_result first = sample_pace(run, start);
  print_pace("at the start", first);
  double seconds = first.seconds, survivors = search->remaining_terms;
  bool failed = first.failed;
  if (!first.finished && !failed) {
    survivors = expected_live_terms(search, first.reached, pmax);
    // The end sample starts where it covers about twice its time at the
    // start's pace, grown by ln p as the primes thin out; should the pace
    // grow faster and the sample run out, its pace is still that of the
    // end. A range whose rest is shorter than that is sampled from where the
    // first sample stopped.
    const double guess = 2 * sample_seconds * first.pace.rate * std::log(static_cast<double>(pmax)) /
                         std::log(std::max(first.pace.p, 3.0));
    uint64_t from = first.reached | 1;
    if (guess < static_cast<double>(pmax - first.reached)) from = (pmax - static_cast<uint64_t>(guess)) | 1;
    const sample_result last = sample_pace(run, from);
    failed = last.failed;
    print_pace("near the end", last);
    if (from == (first.reached | 1)) {
      seconds += last.seconds + expected_seconds(first.pace, last.pace, double(last.reached), double(pmax));
    } else {
      seconds += expected_seconds(first.pace, last.pace, double(first.reached), double(pmax));
    }
    if (!(first.pace.rate > 0 && last.pace.rate > 0)) seconds = -1;
  }
  os_semaphore_destroy(run->checkpoint_arrived);
  os_semaphore_destroy(run->checkpoint_resume);
  run->checkpoint_arrived = run->checkpoint_resume = nullptr;
  terms_free(search);
  if (failed) {
    fprintf(stderr, "No estimate: a worker failed while measuring\n");
    return 1;
  }

  // The figures asked for are the results, on the standard output like a
  // device list; the samples' lines are progress, on the error stream.
  const unsigned threads = s.threads;
  const uint32_t devices = run->device_count;
  char beside[48] = "";
  if (devices == 1) snprintf(beside, sizeof beside, "the device");
  if (devices > 1) snprintf(beside, sizeof beside, "%u devices", devices);
  char workers[96];
  if (threads == 0)
    snprintf(workers, sizeof workers, "%s", beside);
  else
    snprintf(workers, sizeof workers, "%u thread%s%s%s", threads, plural(threads), devices ? " and " : "", beside);
  if (seconds < 0) {
    printf("Expected sieve time: unknown (no progress measured)\n");
  } else {
    char duration[32];
    format_duration(static_cast<uint64_t>(std::llround(seconds)) * 1000000u, duration, sizeof duration);
    printf("Expected sieve time: %.1f sec. (%s) on %s\n", seconds, duration, workers);
  }
  const double factors = static_cast<double>(terms) - survivors;
  printf("Expected factors: %.0f, expected survivors: %.0f of %u term%s\n", factors, survivors, terms, plural(terms));
  return 0;
}
