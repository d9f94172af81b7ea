#include "tools/prime_cost.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/clocks.h"
#include "base/small_primes.h"
#include "search/kernels/kernel_choice.h"

namespace {

// The odd primes up to limit, then the sentinel: the table a primorial
// walk runs over.
std::vector<uint32_t> odd_prime_table(uint32_t limit) {
  std::vector<bool> composite(size_t(limit) + 1, false);
  std::vector<uint32_t> table;
  for (uint64_t q = 3; q <= limit; q += 2) {
    if (composite[q]) continue;
    table.push_back(uint32_t(q));
    for (uint64_t m = q * q; m <= limit; m += 2 * q) composite[m] = true;
  }
  table.push_back(prime_table_sentinel);
  return table;
}

}  // namespace

double measured_prime_seconds(search_mode mode, uint32_t nmax, uint64_t p_at, const char** form_line) {
  choose_kernels(kernel_choice_auto);
  const kernel_form& form = chosen_kernel_form();
  *form_line = form.line;
  nmax = std::max<uint32_t>(nmax, 3);
  // Odd numbers serve as well as primes: the screen's work does not depend
  // on them, only on how many steps of n it walks.
  const uint64_t first = std::min(std::max<uint64_t>(p_at, 3) | 1, p_limit - 2 * max_batch_width - 1);
  uint64_t candidates[max_batch_width];
  for (uint32_t i = 0; i < form.width; i++) candidates[i] = first + 2 * i;
  const std::vector<uint32_t> table = mode == mode_primorial ? odd_prime_table(nmax) : std::vector<uint32_t>();
  uint64_t calls = 0;
  uint64_t hits = 0;
  const auto begin = std::chrono::steady_clock::now();
  double elapsed = 0;
  // At least a fifth of a second, so that the clock's grain and the first
  // call's cold caches weigh little.
  do {
    uint64_t hit_lanes[max_hit_words] = {};  // the mask of a batch of the form's width
    if (mode == mode_primorial)
      form.primorial(table.data(), candidates, form.width, nmax, hit_lanes);
    else
      form.factorial(2, nmax, candidates, form.width, hit_lanes);
    for (uint64_t word : hit_lanes) hits += word;
    calls++;
    elapsed = seconds_since(begin);
  } while (elapsed < 0.2);
  // Keeps the calls from being dropped as having no effect.
  volatile uint64_t sink = hits;
  (void)sink;
  return elapsed / double(calls * form.width);
}
