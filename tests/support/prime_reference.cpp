/*
 * Computes reference results by two independent routes: a sieve over a bit vector for ranges that
 * start near zero, and a Miller-Rabin test of each odd number for short ranges high up. The 32-bit
 * lists are narrowed copies of the sieve's result.
 */
#include "support/prime_reference.h"

uint64_t reference_mul_mod(uint64_t a, uint64_t b, uint64_t modulus) {
  return uint64_t((unsigned __int128)a * b % modulus);
}

bool reference_is_prime(uint64_t n) {
  static const uint64_t bases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  if (n < 2) return false;
  for (uint64_t b : bases)
    if (n % b == 0) return n == b;
  // Past the bases n is odd and above 37, so n-1 = d*2^s with s >= 1. For n=41 that is 5*2^3; base
  // 2 gives 2^5=32, then 32^2=40=n-1 modulo 41, so 2 is no witness.
  uint64_t d = n - 1;
  int s = 0;
  for (; d % 2 == 0; d /= 2) ++s;
  for (uint64_t b : bases) {
    uint64_t x = 1, square = b;
    for (uint64_t e = d; e; e >>= 1, square = reference_mul_mod(square, square, n))
      if (e & 1) x = reference_mul_mod(x, square, n);
    bool witness = x != 1 && x != n - 1;
    for (int i = 1; i < s && witness; ++i) {
      x = reference_mul_mod(x, x, n);
      witness = x != n - 1;
    }
    if (witness) return false;
  }
  return true;
}

std::vector<uint64_t> reference_odd_primes(uint64_t low, uint64_t high) {
  std::vector<bool> composite(high > 2 ? high : 2, false);
  std::vector<uint64_t> primes;
  for (uint64_t i = 2; i < high; i++) {
    if (composite[i]) continue;
    if (i >= 3 && i >= low) primes.push_back(i);
    // Smaller multiples of i were crossed out by smaller primes.
    for (uint64_t j = i * i; j < high; j += i) composite[j] = true;
  }
  return primes;
}

std::vector<uint32_t> small_odd_primes(uint32_t limit) {
  std::vector<uint64_t> primes = reference_odd_primes(3, limit);
  return std::vector<uint32_t>(primes.begin(), primes.end());
}

std::vector<uint32_t> reference_prime_table(uint32_t limit) {
  std::vector<uint32_t> table = small_odd_primes(limit);
  table.push_back(0xFFFFFFFFu);
  return table;
}

std::vector<uint64_t> reference_odd_primes_between(uint64_t low, uint64_t high) {
  std::vector<uint64_t> primes;
  for (uint64_t n = low | 1; n < high; n += 2)
    if (n > 2 && reference_is_prime(n)) primes.push_back(n);
  return primes;
}
