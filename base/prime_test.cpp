#include "base/prime_test.h"

#include <initializer_list>

namespace {

uint64_t power_mod(uint64_t base, uint64_t exponent, uint64_t modulus) {
  // modulus < 2^32, so every product of two residues fits 64 bits.
  uint64_t result = 1;
  base %= modulus;
  for (; exponent; exponent >>= 1) {
    if (exponent & 1) result = result * base % modulus;
    base = base * base % modulus;
  }
  return result;
}

}  // namespace

bool is_prime_u32(uint32_t n) {
  if (n < 2) return false;
  for (uint32_t q : {2u, 3u, 5u, 7u, 11u, 13u})
    if (n % q == 0) return n == q;
  // Miller-Rabin with the bases 2, 7 and 61 decides every n below 2^32.
  uint32_t d = n - 1, s = 0;
  while (d % 2 == 0) d /= 2, s++;
  for (uint64_t a : {2u, 7u, 61u}) {
    if (a % n == 0) continue;
    uint64_t x = power_mod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (uint32_t r = 1; r < s && composite; r++) {
      x = x * x % n;
      if (x == n - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}
