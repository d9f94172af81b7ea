// Throughput of the prime source: odd numbers sieved per second through the
// block pool, with 1 worker and with one worker per core, over a span of
// numbers from 10^9, 10^12, 10^15 and 10^18, each worker just counting the
// set bits of the chunks it takes. Compares with Debian's primesieve command
// counting the same range when it is installed.
//
//   bench_sieve [--span S] [--budget SECONDS] [--blocksize B] [--chunksize C] [--start X]...
//   (defaults: span 1e10, budget 10, the program's default sizes, the four starts)
//
// A run that has not finished its span after the budget stops taking chunks;
// its figures then cover the part sieved, [start, pool position), and
// primesieve counts that same part. Budget 0 sieves every span to its end.
#include <atomic>
#include <bit>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "primes/block_pool.h"
#include "primes/prime_table.h"

namespace {

struct sieve_figures {
  double seconds;
  uint64_t survivors;
  uint64_t reached;  // every odd number below it has been counted
};

std::atomic<bool> budget_spent{false};
std::atomic<unsigned> workers_done{0};

void count_worker(block_pool* pool, uint64_t* survivors) {
  const uint32_t* words = nullptr;
  uint64_t count = 0;
  for (uint64_t base; !budget_spent.load(std::memory_order_relaxed) &&
                      (base = pool_next_chunk(pool, &words)) < pool->cursor->end;) {
    for (uint32_t i = 0; i < pool->chunk_words; i++) count += std::popcount(words[i]);
    pool_release_chunk(pool, base);
  }
  *survivors = count;
  workers_done.fetch_add(1);
}

sieve_figures run_pool(uint64_t start, uint64_t end, uint32_t qmax, uint32_t chunk_size, uint32_t block_size,
                       unsigned workers, double budget) {
  budget_spent = false;
  workers_done = 0;
  auto begin = std::chrono::steady_clock::now();
  block_pool* pool = pool_create(start, end, qmax, chunk_size, block_size, 2);
  std::vector<uint64_t> counts(workers);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < workers; i++) threads.emplace_back(count_worker, pool, &counts[i]);
  while (workers_done.load() < workers) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (budget > 0 && elapsed > budget) budget_spent = true;
  }
  for (std::thread& thread : threads) thread.join();
  // Chunks go out in ascending order and each one taken is counted whole.
  uint64_t reached = pool_position(pool);
  if (reached > pool->cursor->end) reached = pool->cursor->end;
  pool_destroy(pool);
  sieve_figures figures{std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), 0, reached};
  for (uint64_t count : counts) figures.survivors += count;
  return figures;
}

bool primesieve_installed() { return std::system("command -v primesieve >/dev/null 2>&1") == 0; }

// Primes in [start, end - 1] by primesieve; false when it fails.
bool run_primesieve(uint64_t start, uint64_t end, const char* thread_option, sieve_figures* figures) {
  char command[160];
  std::snprintf(command, sizeof command, "primesieve %" PRIu64 " %" PRIu64 " -c1 -q %s 2>/dev/null", start, end - 1,
                thread_option);
  auto begin = std::chrono::steady_clock::now();
  FILE* pipe = popen(command, "r");
  if (pipe == nullptr) return false;
  unsigned long long count = 0;
  bool read = std::fscanf(pipe, "%llu", &count) == 1;
  bool ok = pclose(pipe) == 0 && read;
  figures->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  figures->survivors = count;
  return ok;
}

void print_line(const char* what, uint64_t start, const sieve_figures& figures) {
  uint64_t odd_numbers = (figures.reached - (start | 1) + 1) / 2;
  std::printf("  %-24s up to %-20" PRIu64 " %9.3f s  %10.4g odd numbers/s  %11" PRIu64 " primes\n", what,
              figures.reached, figures.seconds, static_cast<double>(odd_numbers) / figures.seconds,
              figures.survivors);
}

// primesieve over the same part as a pool run, with the verdict on the count.
void compare_with_primesieve(uint64_t start, const sieve_figures& pool_run, const char* thread_option,
                             const char* label) {
  sieve_figures reference{};
  if (!run_primesieve(start, pool_run.reached, thread_option, &reference)) {
    std::printf("  %s failed\n", label);
    return;
  }
  reference.reached = pool_run.reached;
  print_line(label, start, reference);
  if (reference.survivors != pool_run.survivors) std::printf("  MISMATCH with the pool's count\n");
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t span = 10000000000ull;
  double budget = 10;
  uint32_t block_size = 32768, chunk_size = 128;
  std::vector<uint64_t> starts;
  for (int i = 1; i + 1 < argc; i += 2) {
    uint64_t value = std::strtoull(argv[i + 1], nullptr, 0);
    if (!std::strcmp(argv[i], "--span")) span = value;
    else if (!std::strcmp(argv[i], "--budget")) budget = std::strtod(argv[i + 1], nullptr);
    else if (!std::strcmp(argv[i], "--blocksize")) block_size = static_cast<uint32_t>(value);
    else if (!std::strcmp(argv[i], "--chunksize")) chunk_size = static_cast<uint32_t>(value);
    else if (!std::strcmp(argv[i], "--start")) starts.push_back(value);
    else {
      std::fprintf(stderr,
                   "usage: bench_sieve [--span S] [--budget SECONDS] [--blocksize B] [--chunksize C] [--start X]...\n");
      return 2;
    }
  }
  if (starts.empty()) starts = {1000000000ull, 1000000000000ull, 1000000000000000ull, 1000000000000000000ull};
  unsigned cores = std::thread::hardware_concurrency();
  if (cores == 0) cores = 1;
  bool have_primesieve = primesieve_installed();
  std::printf("bench_sieve: span %" PRIu64 ", budget %g s a run, blocksize %u, chunksize %u, 2 blocks, %u cores\n", span,
              budget, block_size, chunk_size, cores);
  if (!have_primesieve) std::printf("primesieve is not installed: no comparison\n");

  for (uint64_t start : starts) {
    uint64_t end = start + span;
    // The bound the program uses: every prime up to sqrt(end).
    uint32_t qmax = static_cast<uint32_t>(std::sqrt(static_cast<long double>(end)));
    auto table_begin = std::chrono::steady_clock::now();
    prime_table_extend(qmax);
    double table_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - table_begin).count();
    std::printf("[%" PRIu64 ", %" PRIu64 "): qmax %u, %u sieving primes (table built in %.3f s)\n", start, end, qmax,
                prime_table.count, table_seconds);
    char label[64];
    sieve_figures one = run_pool(start, end, qmax, chunk_size, block_size, 1, budget);
    print_line("pool, 1 worker", start, one);
    if (have_primesieve) compare_with_primesieve(start, one, "-t1", "primesieve -t1");
    std::snprintf(label, sizeof label, "pool, %u workers", cores);
    sieve_figures all = run_pool(start, end, qmax, chunk_size, block_size, cores, budget);
    print_line(label, start, all);
    if (have_primesieve) compare_with_primesieve(start, all, "", "primesieve, all threads");
    std::fflush(stdout);
  }
  prime_table_free();
  return 0;
}
