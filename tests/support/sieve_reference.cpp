#include "support/sieve_reference.h"

#include <algorithm>

bool survives_bound(uint64_t n, uint32_t bound, const std::vector<uint32_t>& small_primes) {
  for (uint32_t q : small_primes) {
    if (q > bound) break;
    // No factor up to sqrt(n): n is prime, and its only prime factor is n.
    if (uint64_t{q} * q > n) break;
    if (n % q == 0) return false;
  }
  return true;
}

std::vector<uint64_t> reference_survivors(uint64_t low, uint64_t high, uint32_t bound) {
  const std::vector<uint32_t> small = small_odd_primes(bound + 1);
  std::vector<uint64_t> found;
  for (uint64_t n = std::max<uint64_t>(low | 1, 3); n < high; n += 2)
    if (survives_bound(n, bound, small)) found.push_back(n);
  return found;
}
