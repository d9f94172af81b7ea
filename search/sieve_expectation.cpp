/*
 * Estimates how many terms outlast a range of p and how likely a survivor is to be prime, working
 * with logarithms throughout. The depth from term_depth and the logs from term_logs are the two
 * inputs prime_chance needs. The functions share no state, so their order is free.
 */
#include "search/sieve_expectation.h"

#include <algorithm>
#include <cmath>

#include "base/prime_test.h"

namespace {

constexpr double euler_gamma = 0.57721566490153286061;

}  // namespace

double expected_survivors(double terms, double p1, double p2) {
  if (p2 <= p1) return terms;
  return terms * std::log(p1) / std::log(p2);
}

double term_depth(double p, uint32_t n) { return std::max(p, double(n) + 1); }

double prime_chance(double ln_term, double depth) {
  // A term of 1 has log 0 and would divide by zero below.
  if (ln_term <= 0) return 0;
  return std::min(1.0, std::exp(euler_gamma) * std::log(depth) / ln_term);
}

uint64_t wilson_factor(search_mode mode, uint32_t n, int sign) {
  if (mode == mode_primorial || n < 4) return 0;
  // For n = 5 and sign -1, p = 7 and 5!-1 = 119 = 7 * 17.
  const uint64_t p = uint64_t(n) + (sign > 0 ? 1 : 2);
  return p <= UINT32_MAX && is_prime_u32(uint32_t(p)) ? p : 0;
}

std::vector<double> term_logs(search_mode mode, const std::vector<uint32_t>& sorted_n) {
  std::vector<double> logs(sorted_n.size());
  if (mode != mode_primorial) {
    for (size_t i = 0; i < sorted_n.size(); i++) logs[i] = std::lgamma(double(sorted_n[i]) + 1);
    return logs;
  }
  if (sorted_n.empty()) return logs;
  // A segmented sieve of the odd numbers, so that a table of all primes up
  // to the last n is never held: only those up to its square root.
  const uint64_t last = sorted_n.back();
  std::vector<uint32_t> base;
  {
    const uint32_t root = uint32_t(std::sqrt(double(last))) + 1;
    std::vector<bool> composite(root + 1, false);
    for (uint32_t q = 3; q <= root; q += 2) {
      if (composite[q]) continue;
      base.push_back(q);
      for (uint64_t m = uint64_t(q) * q; m <= root; m += 2 * q) composite[m] = true;
    }
  }
  // The sieve holds odd numbers only, so ln 2 is counted here.
  double theta = last >= 2 ? std::log(2.0) : 0;
  size_t next = 0;
  while (next < sorted_n.size() && sorted_n[next] < 2) logs[next++] = 0;
  constexpr uint64_t span = uint64_t{1} << 20;  // odd numbers per segment
  std::vector<uint8_t> composite(span);
  for (uint64_t low = 3; low <= last && next < sorted_n.size(); low += 2 * span) {
    // The segment holds the odd numbers low, low + 2, ..., below high.
    const uint64_t high = std::min(low + 2 * span, last + 1);
    std::fill(composite.begin(), composite.end(), 0);
    for (uint32_t q : base) {
      // Starting no lower than q * q leaves q itself unmarked. With low = 2097155 and q = 3,
      // rounding up gives 2097156, which is even, so marking starts at 2097159.
      uint64_t first = std::max(uint64_t(q) * q, (low + q - 1) / q * q);
      if (first % 2 == 0) first += q;
      for (uint64_t m = first; m < high; m += 2 * q) composite[(m - low) / 2] = 1;
    }
    // Each n waits for a larger m, so n = 6 gets ln 30 at m = 7, before ln 7 is added.
    for (uint64_t m = low; m < high; m += 2) {
      while (next < sorted_n.size() && sorted_n[next] < m) logs[next++] = theta;
      if (!composite[(m - low) / 2]) theta += std::log(double(m));
    }
  }
  while (next < sorted_n.size()) logs[next++] = theta;
  return logs;
}
