#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <chrono>
#include <cinttypes>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/file_names.h"
#include "base/os_services.h"
#include "driver/candidate_source.h"
#include "driver/checkpoint.h"
#include "driver/run_sequence.h"
#include "driver/run_state.h"
#include "driver/workers.h"
#include "driver/workers_internal.h"
#include "primes/block_pool.h"
#include "primes/prime_table.h"
#include "primes/range_pool.h"
#include "search/batch_test.h"
#include "search/kernels/kernel_choice.h"
#include "search/kernels/kernel_choice_internal.h"
#include "search/search_start.h"
#include "support/temp_files.h"
#include "support/sieve_reference.h"
#include "support/stream_capture.h"
#include "support/term_reference.h"

namespace {

// Every batch that reaches the search, in order.
std::vector<std::vector<uint64_t>> batches;
void record_batch(search_state*, int thread_index, const uint64_t* primes, uint32_t count) {
  EXPECT_EQ(thread_index, 5);
  EXPECT_EQ(count, 4u);
  batches.emplace_back(primes, primes + count);
}

worker_batch_state fresh_state() {
  batches.clear();
  worker_batch_state state;
  state.thread_index = 5;
  state.width = 4;
  return state;
}

// Chunk words with the given bit numbers set.
std::vector<uint32_t> chunk_with_bits(uint32_t words, const std::vector<uint32_t>& bits) {
  std::vector<uint32_t> chunk(words, 0);
  for (uint32_t t : bits) chunk[t / 32] |= 1u << (t % 32);
  return chunk;
}

// With a long range of n a worker tests only some 10^5 numbers a second,
// so the first ranges (asked at the floor width, before any speed is
// measured) must spread a span of a few million numbers over every worker.
TEST(range_widths, a_short_span_gives_every_worker_ranges_of_its_own) {
  const uint32_t workers = 8;
  for (uint64_t span : {uint64_t{10000000}, uint64_t{2000000}}) {
    range_pool pool;
    range_pool_init(&pool, 3, 3 + span, workers, range_min_width, range_max_width);
    unsigned taken = 0;
    pool_range* record = nullptr;
    while (taken < 2 * workers && range_pool_take(&pool, {range_min_width, 0}, nullptr, &record) == range_taken) {
      taken++;
      range_pool_finish(&pool, record);
    }
    EXPECT_EQ(taken, 2 * workers) << "a span of " << span << " numbers";
  }
}

TEST(scan_chunk, zero_chunk_gives_nothing) {
  worker_batch_state state = fresh_state();
  std::vector<uint32_t> chunk(32, 0);
  scan_chunk(&state, chunk.data(), 32, 1001, record_batch);
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(state.tally.count, 0u);
  EXPECT_EQ(state.tally.sum, 0u);
  EXPECT_EQ(state.fill, 0u);
}

TEST(scan_chunk, bits_0_and_31_of_word_2) {
  worker_batch_state state = fresh_state();
  std::vector<uint32_t> chunk(4, 0);
  chunk[2] = 0x80000001u;
  const uint64_t base = 1000001;
  scan_chunk(&state, chunk.data(), 4, base, record_batch);
  EXPECT_TRUE(batches.empty());
  ASSERT_EQ(state.fill, 2u);
  EXPECT_EQ(state.batch[0], base + 128);
  EXPECT_EQ(state.batch[1], base + 190);
  EXPECT_EQ(state.tally.count, 2u);
  EXPECT_EQ(state.tally.sum, 2 * base + 318);
}

TEST(scan_chunk, full_batches_of_four_and_the_rest_left_for_the_flush) {
  for (uint32_t k : {0u, 1u, 5u}) {
    for (uint32_t extra : {0u, 3u}) {
      worker_batch_state state = fresh_state();
      std::vector<uint32_t> bits;
      for (uint32_t i = 0; i < 4 * k + extra; i++) bits.push_back(3 * i + 1);
      std::vector<uint32_t> chunk = chunk_with_bits(8, bits);
      scan_chunk(&state, chunk.data(), 8, 3, record_batch);
      ASSERT_EQ(batches.size(), k) << "4 * " << k << " + " << extra;
      EXPECT_EQ(state.fill, extra);
      for (uint32_t i = 0; i < 4 * k; i++) EXPECT_EQ(batches[i / 4][i % 4], 3 + 2 * bits[i]);
      for (uint32_t i = 0; i < extra; i++) EXPECT_EQ(state.batch[i], 3 + 2 * bits[4 * k + i]);
    }
  }
}

TEST(scan_chunk, a_partial_batch_carries_over_to_the_next_chunk) {
  worker_batch_state state = fresh_state();
  std::vector<uint32_t> first = chunk_with_bits(2, {5, 40});
  std::vector<uint32_t> second = chunk_with_bits(2, {0, 63, 10});
  scan_chunk(&state, first.data(), 2, 101, record_batch);
  scan_chunk(&state, second.data(), 2, 229, record_batch);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0], (std::vector<uint64_t>{111, 181, 229, 249}));
  ASSERT_EQ(state.fill, 1u);
  EXPECT_EQ(state.batch[0], 355u);
  EXPECT_EQ(state.tally.count, 5u);
  EXPECT_EQ(state.tally.sum, 111u + 181 + 229 + 249 + 355);
}

TEST(scan_chunk, random_chunks_match_a_bit_by_bit_reference) {
  const unsigned seed = 20261222;
  std::printf("seed %u\n", seed);
  std::mt19937_64 random(seed);
  worker_batch_state state = fresh_state();
  // Start high so that the sum wraps around modulo 2^64.
  uint64_t base = (1ull << 62) - (1ull << 20) + 1;
  std::vector<uint64_t> expected;
  candidate_tally reference;
  for (int round = 0; round < 200; round++) {
    uint32_t words = 1 + static_cast<uint32_t>(random() % 40);
    std::vector<uint32_t> chunk(words);
    for (uint32_t& word : chunk) {
      switch (random() % 4) {
        case 0: word = 0; break;
        case 1: word = 0xFFFFFFFFu; break;
        default: word = static_cast<uint32_t>(random()) & static_cast<uint32_t>(random());
      }
    }
    for (uint64_t t = 0; t < 32ull * words; t++) {
      if (!((chunk[t / 32] >> (t % 32)) & 1)) continue;
      uint64_t p = base + 2 * t;
      expected.push_back(p);
      reference.count++;
      reference.sum += p;
    }
    scan_chunk(&state, chunk.data(), words, base, record_batch);
    base += 64ull * words;
  }
  std::vector<uint64_t> seen;
  for (const auto& batch : batches) seen.insert(seen.end(), batch.begin(), batch.end());
  for (unsigned i = 0; i < state.fill; i++) seen.push_back(state.batch[i]);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(state.tally.count, reference.count);
  EXPECT_EQ(state.tally.sum, reference.sum);
  // Every candidate is near 2^62, so more than four of them wrap the sum.
  EXPECT_GT(reference.count, 4u);
}

TEST(run_totals, add_the_base_and_the_workers_in_use_with_wrap_around) {
  run_state run;  // no sieve_ranges: the block sieve's workers keep their own tallies
  run.settings.threads = 2;
  run.tally_base = {1, 0xFFFFFFFFFFFFFFFFull};
  run.worker_tallies[0] = {2, 5};
  run.worker_tallies[1] = {3, 7};
  run.worker_tallies[2] = {1000, 1000};  // not a worker of this run
  candidate_tally totals = run_totals(&run);
  EXPECT_EQ(totals.count, 6u);
  EXPECT_EQ(totals.sum, 11u);
}


// Real workers over a real pool and a small factorial search, in a fresh
// directory as the current one (the barrier writes the checkpoint there).
// The two candidate sources: the default qmax lets each worker generate the
// primes of its ranges; a qmax of 1000 below the square root of pmax takes
// the block sieve, whose candidates include composites.
struct candidate_source_case {
  const char* name;
  uint32_t qmax;        // 0: the default
  uint64_t long_range;  // a pmax that barriers and stops fall inside
};
void PrintTo(const candidate_source_case& source, std::ostream* out) { *out << source.name; }
const candidate_source_case source_cases[] = {{"ranges", 0, 200000000}, {"block_sieve", 1000, 40000000}};

// The candidates of [low, high) for a qmax (0: the default): the odd primes,
// or the odd numbers with no prime factor up to max(qmax, 31) but themselves.
std::vector<uint64_t> reference_candidates(uint64_t low, uint64_t high, uint32_t qmax) {
  if (qmax == 0) return reference_odd_primes(low, high);
  return reference_survivors(low, high, qmax < 31 ? 31 : qmax);
}

candidate_tally tally_of(const std::vector<uint64_t>& candidates, uint64_t below) {
  candidate_tally tally;
  for (uint64_t p : candidates) {
    if (p >= below) break;
    tally.count++;
    tally.sum += p;
  }
  return tally;
}

class worker_run : public ::testing::TestWithParam<candidate_source_case> {
 protected:
  temp_dir directory;
  char previous[4096] = {};
  os_thread* workers[max_threads] = {};
  stream_capture* out = nullptr;
  stream_capture* err = nullptr;
  std::string printed_errors;
  uint64_t final_position = 0;
  void (*after_search_start)() = nullptr;  // lets a test put in kernels of its own
  std::optional<run_state> run;  // a fresh one for every start
  uint32_t qmax = GetParam().qmax;

  void SetUp() override {
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(directory.path.c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(previous), 0); }

  static void no_priority_change(int) {}

  void start(uint64_t pmin, uint64_t pmax, uint32_t threads, bool stop_first = false) {
    run.emplace();
    run_settings& settings = run->settings;
    search_state& search = run->search;
    settings.pmin = pmin;
    settings.pmax = pmax;
    settings.threads = threads;
    settings.chunksize = 64;
    settings.blocksize = 4096;
    ASSERT_EQ(settings_complete(&*run, no_priority_change), -1);
    search.settings.nmin = 3;
    search.settings.nmax = 30;
    search.settings.mode = mode_factorial;
    search.extend_small_primes = prime_table_extend;
    out = new stream_capture(stdout);
    err = new stream_capture(stderr);
    if (qmax != 0) settings.qmax = qmax;
    prime_table_extend(prime_table_size_needed(&settings));
    search_start(&search, settings.pmax);
    if (after_search_start) after_search_start();
    run->start_position = pmin | 1;
    candidate_source_create(&*run, run->start_position);
    run->checkpoint_arrived = os_semaphore_create(0, 2147483647);
    run->checkpoint_resume = os_semaphore_create(0, 2147483647);
    run->stop_requested = stop_first;
    run->last_checkpoint = {0, run->start_position};
    for (uint32_t i = 0; i < threads; i++) workers[i] = worker_launch(&*run, i);
  }

  // Joins the workers and releases what start made.
  void finish() {
    os_wait_all(workers, run->settings.threads);
    for (uint32_t i = 0; i < run->settings.threads; i++) {
      unsigned code = 1;
      EXPECT_TRUE(os_thread_exit_code(workers[i], &code));
      EXPECT_EQ(code, 0u);
      os_thread_close(workers[i]);
    }
    os_semaphore_destroy(run->checkpoint_arrived);
    os_semaphore_destroy(run->checkpoint_resume);
    search_finish(&run->search);
    final_position = candidate_position(&*run);
    candidate_source_destroy(&*run);
    prime_table_free();
    delete out;
    printed_errors = err->finish();
    delete err;
  }

  bool printed(const std::string& line) const { return printed_errors.find(line + "\n") != std::string::npos; }
};

TEST_P(worker_run, totals_are_the_candidates_of_the_range_whatever_the_thread_count) {
  const uint64_t pmin = 1000003, pmax = 1654321;
  const candidate_tally reference = tally_of(reference_candidates(pmin, pmax, qmax), pmax);
  for (uint32_t threads : {1u, 3u, 8u}) {
    start(pmin, pmax, threads);
    finish();
    candidate_tally totals = run_totals(&*run);
    EXPECT_EQ(totals.count, reference.count) << threads << " threads";
    EXPECT_EQ(totals.sum, reference.sum) << threads << " threads";
    for (uint32_t i = 0; i < threads; i++) {
      EXPECT_TRUE(printed("Thread " + std::to_string(i) + " starting")) << printed_errors;
      EXPECT_TRUE(printed("Thread " + std::to_string(i) + " completed")) << printed_errors;
    }
    EXPECT_TRUE(run->worker_finished.load());
  }
}

TEST_P(worker_run, a_stop_before_the_start_takes_nothing) {
  start(1000001, 2000000, 4, true);
  finish();
  for (uint32_t i = 0; i < 4; i++) {
    EXPECT_TRUE(printed("Thread " + std::to_string(i) + " interrupted")) << printed_errors;
    EXPECT_EQ(run->worker_tallies[i].count, 0u);
  }
  EXPECT_EQ(printed_errors.find("completed"), std::string::npos);
  EXPECT_EQ(final_position, 1000001u);
}

// A barrier's checkpoint holds exactly the primes below the position it
// names, whether or not workers end meanwhile; a stop that arrives with a
// checkpoint still lets it complete.
TEST_P(worker_run, barrier_checkpoints_count_every_candidate_below_their_position) {
  const uint64_t pmin = 3, pmax = GetParam().long_range;
  const std::vector<uint64_t> primes = reference_candidates(pmin, pmax, qmax);
  for (uint32_t threads : {1u, 4u}) {
    start(pmin, pmax, threads);
    checkpoint_session session;
    session.run.pmin = pmin;
    session.run.pmax = pmax;
    session.run.factors = default_factors_file_name;
    int barriers = 0;
    for (int round = 0; round < 6 && !run->worker_finished.load(); round++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (round == 5) run->stop_requested = true;
      if (run->worker_finished.load()) break;
      checkpoint_barrier(&*run, 1000 + round, &session);
      barriers++;
      EXPECT_EQ(run->last_checkpoint.wall, 1000u + round);
      uint64_t position = run->last_checkpoint.position;
      const candidate_tally expected = tally_of(primes, position);
      char line[200];
      snprintf(line, sizeof line,
               "pmin=3,p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64 ",checksum=0x%016" PRIx64 "\n", position,
               expected.count, expected.sum, 3 + position + expected.count + expected.sum);
      // The workers run again by now, so the factor count is only checked for its form.
      std::string contents = read_file(checkpoint_file_name);
      EXPECT_EQ(contents.substr(0, strlen(line)), line) << threads << " threads, barrier " << round;
      EXPECT_EQ(contents.compare(strlen(line), 13, "factor_count="), 0) << contents;
      EXPECT_FALSE(run->checkpoint_requested.load());
    }
    run->stop_requested = true;
    finish();
    EXPECT_GT(barriers, 0) << "the range ended before the first barrier";
    // Stopped inside its ranges, the run counts exactly what lies below its
    // final position.
    const candidate_tally final_expected = tally_of(primes, final_position);
    EXPECT_EQ(run_totals(&*run).count, final_expected.count) << threads << " threads, at " << final_position;
    EXPECT_EQ(run_totals(&*run).sum, final_expected.sum) << threads << " threads, at " << final_position;
    for (uint32_t i = 0; i < threads; i++)
      EXPECT_TRUE(printed("Thread " + std::to_string(i) + " interrupted") ||
                  printed("Thread " + std::to_string(i) + " completed"))
          << printed_errors;
  }
}

// Every candidate that reaches the wide kernel, with the size of its batch.
std::mutex recorded_lock;
std::vector<uint64_t> recorded;
std::vector<uint32_t> recorded_counts;
uint32_t recording_factorial(uint32_t, uint32_t, const uint64_t* primes, uint32_t count, uint64_t* hits) {
  std::lock_guard<std::mutex> hold(recorded_lock);
  recorded.insert(recorded.end(), primes, primes + count);
  recorded_counts.push_back(count);
  *hits = 0;
  return 0;
}
uint32_t no_primorial(const uint32_t*, const uint64_t*, uint32_t, uint32_t, uint64_t* hits) {
  ADD_FAILURE() << "factorial mode";
  *hits = 0;
  return 0;
}

// Real workers handing wide batches to a recording wide form.
class wide_worker_run : public worker_run {
 protected:
  void SetUp() override {
    worker_run::SetUp();
    after_search_start = [] {
      set_kernel_form(kernel_form{recording_factorial, no_primorial, 64, "recording"});
      std::lock_guard<std::mutex> hold(recorded_lock);
      recorded.clear();
      recorded_counts.clear();
    };
  }
  void TearDown() override {
    set_kernel_form(x87_kernel_form);
    worker_run::TearDown();
  }
  static std::vector<uint64_t> recorded_sorted() {
    std::lock_guard<std::mutex> hold(recorded_lock);
    std::vector<uint64_t> sorted = recorded;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
};

TEST_P(wide_worker_run, every_candidate_reaches_the_wide_kernel_once_and_only_the_last_batch_is_partial) {
  const uint64_t pmin = 1000003, pmax = 1400000;
  const std::vector<uint64_t> primes = reference_candidates(pmin, pmax, qmax);
  for (uint32_t threads : {1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    start(pmin, pmax, threads);
    finish();
    EXPECT_EQ(recorded_sorted(), primes);
    uint32_t partial = 0;
    for (uint32_t count : recorded_counts) {
      EXPECT_GE(count, 1u);
      EXPECT_LE(count, 64u);
      partial += count < 64;
    }
    EXPECT_LE(partial, threads);  // one flush per worker at its end
    EXPECT_EQ(run_totals(&*run).count, primes.size());
  }
}

// At a barrier every candidate below the position has been tested,
// however many of them a worker still held in its wide batch. The test
// holds the barrier itself, so as to look while the workers wait.
TEST_P(wide_worker_run, a_barrier_tests_the_partial_wide_batches) {
  const uint64_t pmin = 3, pmax = GetParam().long_range;
  const std::vector<uint64_t> primes = reference_candidates(pmin, pmax, qmax);
  for (uint32_t threads : {1u, 3u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    start(pmin, pmax, threads);
    checkpoint_session session;
    session.run.pmin = pmin;
    session.run.pmax = pmax;
    session.run.factors = default_factors_file_name;
    int barriers = 0;
    for (int round = 0; round < 4 && !run->worker_finished.load(); round++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      run->checkpoint_requested = true;
      for (uint32_t i = 0; i < threads; i++) os_semaphore_wait(run->checkpoint_arrived);
      const uint64_t position = candidate_position(&*run);
      // p = 3 = nmin divides no term and reaches no kernel.
      std::vector<uint64_t> below(std::upper_bound(primes.begin(), primes.end(), search_walk_floor(&run->search)),
                                  std::lower_bound(primes.begin(), primes.end(), position));
      const std::vector<uint64_t> tested = recorded_sorted();
      // Workers in ranges above the position may have tested more; a lone
      // worker has tested exactly what lies below it.
      EXPECT_TRUE(std::includes(tested.begin(), tested.end(), below.begin(), below.end()))
          << "barrier " << round << " at " << position;
      if (threads == 1) {
        EXPECT_EQ(tested, below) << "barrier " << round << " at " << position;
      }
      run->checkpoint_requested = false;
      os_semaphore_release(run->checkpoint_resume, int32_t(threads));
      barriers++;
    }
    run->stop_requested = true;
    finish();
    EXPECT_GT(barriers, 0);
  }
}

std::string source_name(const testing::TestParamInfo<candidate_source_case>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(sources, worker_run, testing::ValuesIn(source_cases), source_name);
INSTANTIATE_TEST_SUITE_P(sources, wide_worker_run, testing::ValuesIn(source_cases), source_name);

}  // namespace
