// Throughput of the prime source: candidates per second that the workers'
// loop over ranges of p (range pool, libprimesieve stream, or the block
// sieve's in a build with -DCORVANE_PRIMESIEVE=OFF as on Windows, tally and batches
// of four handed to a routine that does nothing) delivers, against a plain
// primesieve::iterator loop over the same numbers, from 10^9, 10^12, 10^15,
// 10^18 and 2^61, with one thread and with all threads. Both count the same
// primes; a difference is printed as a MISMATCH.
//
//   bench_sieve [--threads T] [--scale X] [--start P]...
//   (defaults: every core, scale 1, the five starts)
//
// Each thread covers the same span of numbers in every run (scaled by
// --scale), so that the runs with all threads last about as long as those
// with one; a run shorter than 20 s is taken three times, the fastest
// counting. Targets: one thread >= 0.9 of the plain loop; all threads
// >= 0.8 x threads x one thread.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <primesieve.hpp>
#include <thread>
#include <vector>

#include "base/clocks.h"
#include "driver/candidate_source.h"
#include "driver/run_state.h"
#include "driver/workers.h"
#include "driver/workers_internal.h"
#include "primes/prime_stream.h"
#include "primes/prime_table.h"
#include "primes/range_pool.h"

namespace {

struct run_figures {
  double seconds = 0;
  uint64_t primes = 0;
};

thread_local uint64_t sink;
void ignore_batch(search_state*, int, const uint64_t* primes, uint32_t count) { sink += primes[count - 1]; }

// The program's source: workers over a range pool, as in a run.
run_figures source_run(uint64_t start, uint64_t end, unsigned threads) {
  run_state run;
  range_pool* pool = &run.ranges;
  range_pool_init(pool, start, end, threads, range_min_width, range_max_width);
  run.sieve_ranges = pool;
  // The block sieve's streams (a build without the library) sieve with the
  // table, made before the clock starts as a run makes it before the workers.
  prime_table_extend(prime_stream_table_limit(end));
  auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threads; i++)
    workers.emplace_back([i, &run] {
      worker_batch_state state;
      state.search = &run.search;
      state.thread_index = static_cast<int>(i);
      if (run_ranges(&run, &state, ignore_batch) != worker_completed) std::printf("  worker failed\n");
    });
  for (std::thread& worker : workers) worker.join();
  return {seconds_since(begin), range_pool_tally(pool).count};
}

// The plain loop: each thread one iterator over its own contiguous part.
run_figures plain_run(uint64_t start, uint64_t end, unsigned threads) {
  std::vector<uint64_t> counts(threads);
  const uint64_t part = (end - start) / threads;
  auto begin = std::chrono::steady_clock::now();
  std::vector<std::thread> loops;
  for (unsigned i = 0; i < threads; i++)
    loops.emplace_back([&, i] {
      const uint64_t low = start + i * part, high = i + 1 == threads ? end : low + part;
      primesieve::iterator it(low, high);
      uint64_t count = 0, sum = 0;
      for (uint64_t p = it.next_prime(); p < high; p = it.next_prime()) {
        count++;
        sum += p;
      }
      counts[i] = count;
      sink += sum;
    });
  for (std::thread& loop : loops) loop.join();
  run_figures figures{seconds_since(begin), 0};
  for (uint64_t count : counts) figures.primes += count;
  return figures;
}

double rate(const run_figures& figures) { return static_cast<double>(figures.primes) / figures.seconds; }

// The fastest of three runs when one lasts less than 20 s: a shared
// machine's noise weighs most on short runs.
template <typename run_fn>
run_figures best_of(run_fn run) {
  run_figures best = run();
  for (int again = 1; again < 3 && best.seconds < 20; again++) {
    run_figures next = run();
    if (next.seconds < best.seconds) best = next;
  }
  return best;
}

void print_run(const char* what, unsigned threads, const run_figures& figures) {
  std::printf("  %-12s %2u thread%s %8.2f s %12" PRIu64 " primes %12.4g candidates/s\n", what, threads,
              threads == 1 ? " " : "s", figures.seconds, figures.primes, rate(figures));
}

// Numbers per thread from each start: a few of the source's ranges, whose
// width grows with the cost of a restart (the sieving primes up to the
// square root).
uint64_t span_per_thread(uint64_t start) {
  if (start < 1000000000000ull) return 4000000000ull;
  if (start < 1000000000000000ull) return 6000000000ull;
  if (start < 1000000000000000000ull) return 12000000000ull;
  if (start < 2000000000000000000ull) return 60000000000ull;
  return 100000000000ull;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  double scale = 1;
  std::vector<uint64_t> starts;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--threads")) threads = std::max(1u, unsigned(std::strtoul(argv[i + 1], nullptr, 0)));
    else if (!std::strcmp(argv[i], "--scale")) scale = std::strtod(argv[i + 1], nullptr);
    else if (!std::strcmp(argv[i], "--start")) starts.push_back(std::strtoull(argv[i + 1], nullptr, 0));
    else {
      std::fprintf(stderr, "usage: bench_sieve [--threads T] [--scale X] [--start P]...\n");
      return 2;
    }
  }
  if (starts.empty())
    starts = {1000000000ull, 1000000000000ull, 1000000000000000ull, 1000000000000000000ull, uint64_t{1} << 61};
  std::printf("bench_sieve: %u threads, scale %g\n", threads, scale);
  if (FILE* load = std::fopen("/proc/loadavg", "r")) {
    char line[100] = "";
    if (std::fgets(line, sizeof line, load)) std::printf("load average before the runs: %s", line);
    std::fclose(load);
  }
  for (uint64_t start : starts) {
    const uint64_t span = static_cast<uint64_t>(static_cast<double>(span_per_thread(start)) * scale) & ~uint64_t{1};
    std::printf("from %" PRIu64 ", %" PRIu64 " numbers a thread:\n", start, span);
    const uint64_t end_one = start + span, end_all = start + threads * span;
    const run_figures plain_one = best_of([&] { return plain_run(start, end_one, 1); });
    print_run("plain loop", 1, plain_one);
    const run_figures source_one = best_of([&] { return source_run(start, end_one, 1); });
    print_run("source", 1, source_one);
    const run_figures plain_all = best_of([&] { return plain_run(start, end_all, threads); });
    print_run("plain loop", threads, plain_all);
    const run_figures source_all = best_of([&] { return source_run(start, end_all, threads); });
    print_run("source", threads, source_all);
    if (source_one.primes != plain_one.primes || source_all.primes != plain_all.primes)
      std::printf("  MISMATCH between the source's and the plain loop's counts\n");
    std::printf("  one thread: source %.3f of the plain loop (target 0.9)\n", rate(source_one) / rate(plain_one));
    std::printf("  %u threads: source %.2f x one thread = %.3f of linear (target 0.8); plain loop %.3f of linear\n",
                threads, rate(source_all) / rate(source_one), rate(source_all) / rate(source_one) / threads,
                rate(plain_all) / rate(plain_one) / threads);
    std::fflush(stdout);
  }
  return sink == 42 ? 3 : 0;  // keeps the primes' sums alive
}
