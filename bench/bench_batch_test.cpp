// The search's own costs: the exact modular step, a batch recomputed over
// the whole range (what every kernel hit costs), and writing and reading
// the ABC sieve file that each checkpoint rewrites.
//
//   bench_batch_test [--nmax N] [--terms N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "base/clocks.h"
#include "search/batch_test.h"
#include "search/kernels/kernel_choice.h"
#include "search/kernels/kernel_choice_internal.h"
#include "search/sieve_file.h"
#include "search/terms.h"

namespace {

uint32_t always_hit(uint32_t, uint32_t, const uint64_t*, uint32_t count, uint64_t* hit_lanes) {
  *hit_lanes = lanes_below(count);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t nmax = 100000, terms_n = 1000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--nmax")) nmax = uint32_t(strtoul(argv[i + 1], nullptr, 0));
    if (!strcmp(argv[i], "--terms")) terms_n = uint32_t(strtoul(argv[i + 1], nullptr, 0));
  }

  // 1. The exact step alone, on a chain so that each depends on the last.
  const uint64_t p = 1000000000039ull;
  const double reciprocal = 1.0 / double(p);
  uint64_t residue = 2;
  const uint32_t steps = 100000000;
  auto begin = std::chrono::steady_clock::now();
  for (uint32_t m = 3; m < steps + 3; m++) residue = mul_mod_step(residue, m, p, reciprocal);
  double elapsed = seconds_since(begin);
  printf("mul_mod_step: %u dependent steps in %.3f s, %.1f Msteps/s (result %llu)\n", steps, elapsed,
         steps / elapsed / 1e6, (unsigned long long)residue);

  // 2. A batch recomputed over n = 3..nmax (the kernel forced to hit), with
  // primes that divide no term in that range so nothing is reported.
  search_state search;
  search.settings.mode = mode_factorial;
  search.settings.nmin = 3;
  search.settings.nmax = nmax;
  search.settings.factors = "/dev/null";
  terms_allocate(&search, 0xFF);
  search.remaining_terms = 2 * search.slot_count;
  kernel_form hitting = chosen_kernel_form();
  hitting.factorial = always_hit;
  const uint64_t batch[4] = {1000000000039ull, 1000000000061ull, 1000000000063ull, 1000000000091ull};
  // The same for a wide batch of 64 with every lane flagged: sixteen groups
  // of four.
  uint64_t wide[64];
  for (uint32_t i = 0; i < 64; i++) wide[i] = batch[i % 4] + 1000 * (i / 4);
  const struct {
    const char* what;
    const uint64_t* primes;
    uint32_t count;
    int batches;
  } recomputations[] = {{"batch", batch, 4, 20}, {"wide batch of 64", wide, 64, 2}};
  for (const auto& r : recomputations) {
    hitting.width = r.count;
    set_kernel_form(hitting);
    begin = std::chrono::steady_clock::now();
    for (int i = 0; i < r.batches; i++) search_test_batch(&search, 0, r.primes, r.count);
    elapsed = seconds_since(begin);
    printf("recomputed %s over n = 3..%u: %.2f ms per batch, %.1f M lane steps/s (%u factors)\n", r.what, nmax,
           elapsed / r.batches * 1e3, double(r.count) * (nmax - 2) * r.batches / elapsed / 1e6, search.factors_found);
  }
  terms_free(&search);

  // 3. The sieve file: 2 x terms_n live terms written (with fsync and
  // rename) and read back in two passes.
  search.settings.nmin = 3;
  search.settings.nmax = terms_n + 2;
  terms_allocate(&search, 0xFF);
  search.remaining_terms = 2 * search.slot_count;
  char name[] = "/tmp/bench_sieve_file_XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return 1;
  close(fd);
  begin = std::chrono::steady_clock::now();
  int written = write_sieve_file(&search, name);
  double write_seconds = seconds_since(begin);
  begin = std::chrono::steady_clock::now();
  int read = read_sieve_file(&search, name);
  double read_seconds = seconds_since(begin);
  printf("sieve file of %u terms: write %.3f s (%s), read %.3f s (%s)\n", 2 * terms_n, write_seconds,
          written == 0 ? "ok" : "failed", read_seconds, read == 0 ? "ok" : "failed");
  unlink(name);
  terms_free(&search);
  return 0;
}
