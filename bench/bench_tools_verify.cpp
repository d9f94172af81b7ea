// Speed of the factor check: 10^5 factor lines, each with its own p near
// 10^12 and an n up to 10^5, checked on all cores and on one.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "tools/factor_check.h"

namespace {

double seconds_for(const std::vector<factor_line>& lines, unsigned threads, size_t* dividing) {
  check_options options;
  options.threads = threads;
  auto start = std::chrono::steady_clock::now();
  std::vector<factor_verdict> verdicts = check_factor_lines(lines, options);
  auto end = std::chrono::steady_clock::now();
  *dividing = 0;
  for (const factor_verdict& verdict : verdicts) *dividing += verdict.divides;
  return std::chrono::duration<double>(end - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = argc > 1 ? strtoul(argv[1], nullptr, 10) : 100000;
  uint32_t largest_n = argc > 2 ? uint32_t(strtoul(argv[2], nullptr, 10)) : 100000;
  const uint64_t seed = 20261222;
  std::mt19937_64 random(seed);
  // Odd p near 10^12, n uniform in [3, largest_n], either sign: the cost of
  // a line does not depend on whether p divides its term.
  std::vector<factor_line> lines(count);
  for (factor_line& line : lines) {
    line.p = (1000000000000ull + random() % 1000000000000ull) | 1;
    line.n = 3 + uint32_t(random() % (largest_n - 2));
    line.sign = random() & 1 ? 1 : -1;
    line.mode = factorial_char;
  }
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  printf("bench_tools_verify: %zu factorial lines, p in [1e12, 2e12), n <= %u, seed %" PRIu64 "\n", count, largest_n,
         seed);
  size_t dividing = 0;
  double all = seconds_for(lines, cores, &dividing);
  printf("  %u threads: %.3f s (%.0f lines/s), %zu lines divide\n", cores, all, count / all, dividing);
  double one = seconds_for(lines, 1, &dividing);
  printf("  1 thread:  %.3f s (%.0f lines/s)\n", one, count / one);
  for (factor_line& line : lines) line.mode = primorial_char;
  double primorial = seconds_for(lines, cores, &dividing);
  printf("  primorial, %u threads: %.3f s (%.0f lines/s)\n", cores, primorial, count / primorial);
  return 0;
}
