/*
 * Works out by direct multiplication what a sieve of n!+-1 or n#+-1 has to find: the terms of a
 * range, their factors, the terms that are themselves prime, and the ABC text listing them. A term
 * is a pair of n and the sign -1 or +1. In primorial mode the products take in only primes, with
 * the factor 2 handled apart because the prime lists hold odd primes only.
 */
#include "support/term_reference.h"

#include <algorithm>

std::vector<term_key> reference_terms(bool primorial, uint32_t nmin, uint32_t nmax) {
  std::vector<term_key> terms;
  std::vector<uint64_t> primes = reference_odd_primes(nmin, uint64_t{nmax} + 1);
  for (uint32_t n = nmin; n <= nmax; n++) {
    if (primorial && !std::binary_search(primes.begin(), primes.end(), n)) continue;
    terms.push_back({n, -1});
    terms.push_back({n, +1});
  }
  return terms;
}

namespace {
// n! or n# modulo p.
uint64_t product_mod(bool primorial, uint32_t n, uint64_t p) {
  const std::vector<uint64_t> primes = reference_odd_primes(2, uint64_t{n} + 1);
  unsigned __int128 product = 1;
  for (uint32_t m = 2; m <= n; m++) {
    if (primorial && m != 2 && !std::binary_search(primes.begin(), primes.end(), m)) continue;
    product = product * m % p;
  }
  return uint64_t(product);
}
}  // namespace

// For 4!+1=25 and p=5 the residue is 4, and 4+1 is a multiple of 5, so p divides.
bool reference_divides(bool primorial, uint32_t n, int sign, uint64_t p) {
  uint64_t residue = product_mod(primorial, n, p);
  return sign < 0 ? residue == 1 % p : (residue + 1) % p == 0;
}

std::map<term_key, uint64_t> reference_factors(bool primorial, uint32_t nmin, uint32_t nmax,
                                               const std::vector<uint64_t>& primes) {
  std::map<term_key, uint64_t> factors;
  std::vector<uint64_t> small_primes = reference_odd_primes(3, uint64_t{nmax} + 1);
  std::vector<uint64_t> ascending = primes;
  // insert keeps an entry already in the map, so going up through the primes leaves the smallest
  // factor for each term.
  std::sort(ascending.begin(), ascending.end());
  for (uint64_t p : ascending) {
    // One running product per p keeps this quadratic only in the range.
    unsigned __int128 product = 2 % p;
    // The term's exact value while it fits, then above every p: a p equal
    // to the term is the term itself, not a factor.
    unsigned __int128 exact = 2;
    const unsigned __int128 above = static_cast<unsigned __int128>(1) << 64;
    for (uint32_t m = 3; m <= nmax; m++) {
      bool multiplies = !primorial || std::binary_search(small_primes.begin(), small_primes.end(), m);
      if (!multiplies) continue;
      product = product * m % p;
      // Held at 2^64 once it gets there, so multiplying by the next 32-bit m cannot overflow 128
      // bits.
      exact = exact * m < above ? exact * m : above;
      if (m < nmin) continue;
      uint64_t residue = uint64_t(product);
      // With p=5, 3!-1 equals p and is skipped, while 4!+1=25 is recorded.
      if (residue == 1 && exact - 1 != p) factors.insert({{m, -1}, p});
      if (residue == p - 1 && exact + 1 != p) factors.insert({{m, +1}, p});
    }
  }
  return factors;
}

std::string reference_abc_file(bool primorial, const std::vector<term_key>& terms) {
  std::string text = primorial ? "ABC $a#+$b\n" : "ABC $a!+$b\n";
  for (const term_key& term : terms) text += std::to_string(term.first) + (term.second < 0 ? " -1\n" : " +1\n");
  return text;
}

std::vector<std::pair<term_key, uint64_t>> reference_prime_terms(bool primorial, uint64_t below) {
  std::vector<std::pair<term_key, uint64_t>> found;
  unsigned __int128 product = 2;
  for (uint32_t n = 3; product - 1 < below; n++) {
    if (primorial && !reference_is_prime(n)) continue;
    product *= n;
    for (int sign : {-1, +1}) {
      // The sign converts to unsigned, where -1 wraps around modulo 2^128 and so subtracts one.
      unsigned __int128 value = product + sign;
      // The last product can pass the limit: with below=10, 3! gives 5 and 7, then 4! gives 23 and
      // 25, which are dropped.
      if (value < below && reference_is_prime(uint64_t(value))) found.push_back({{n, sign}, uint64_t(value)});
    }
  }
  return found;
}
