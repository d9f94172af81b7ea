#include "sieve_reference.h"

std::vector<uint32_t> small_odd_primes(uint32_t limit) {
  std::vector<bool> composite(limit, false);
  std::vector<uint32_t> primes;
  for (uint64_t n = 3; n < limit; n += 2) {
    if (composite[n]) continue;
    primes.push_back(static_cast<uint32_t>(n));
    for (uint64_t m = n * n; m < limit; m += 2 * n) composite[m] = true;
  }
  return primes;
}

bool survives_bound(uint64_t n, uint32_t bound, const std::vector<uint32_t>& small_primes) {
  for (uint32_t q : small_primes) {
    if (q > bound) break;
    // No factor up to sqrt(n): n is prime, and its only prime factor is n.
    if (uint64_t{q} * q > n) break;
    if (n % q == 0) return false;
  }
  return true;
}
