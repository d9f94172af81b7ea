#include "driver/candidate_source.h"

#include "primes/block_pool.h"
#include "primes/prime_stream.h"
#include "primes/range_pool.h"
#include "primes/sieve_cursor.h"

candidate_tally run_totals(run_state* run) {
  candidate_tally totals = run->tally_base;
  for (uint32_t i = 0; i < run->settings.threads && i < max_threads; i++) tally_add(&totals, run->worker_tallies[i]);
  if (run->sieve_ranges) tally_add(&totals, range_pool_tally(run->sieve_ranges));
  return totals;
}

namespace {

bool ranges_serve(const run_settings* settings) {
  // The device worker draws its primes from a stream whatever it costs.
  return sieve_cursor_gives_primes(settings->pmax, settings->qmax) &&
         (prime_stream_suits(settings->pmax) || settings->gpu != gpu_none);
}

}  // namespace

bool block_sieve_used(const run_settings* settings) { return !ranges_serve(settings); }

uint32_t prime_table_size_needed(const run_settings* settings) {
  return ranges_serve(settings) ? prime_stream_table_limit(settings->pmax) : settings->qmax;
}

void candidate_source_create(run_state* run, uint64_t start) {
  const run_settings& s = run->settings;
  run->sieve_pool = nullptr;
  run->sieve_ranges = nullptr;
  if (!ranges_serve(&s)) {
    run->sieve_pool = pool_create(start, s.pmax, s.qmax, s.chunksize, s.blocksize, s.blocks);
    return;
  }
  // The ranges live in the run's record, reset here, so that their ledger
  // stays readable after the source is destroyed.
  run->sieve_ranges = &run->ranges;
  range_pool_init(run->sieve_ranges, start, s.pmax, run_worker_count(run), range_min_width, range_max_width);
}

void candidate_source_destroy(run_state* run) {
  pool_destroy(run->sieve_pool);
  run->sieve_pool = nullptr;
}

uint64_t candidate_position(run_state* run) {
  return run->sieve_ranges ? range_pool_position(run->sieve_ranges) : pool_position(run->sieve_pool);
}
