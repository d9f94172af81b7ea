// Slow, obviously correct references for the search's tests: the terms of
// a range, their factors and their ABC text, and n! +- 1, n# +- 1
// divisibility by direct unsigned __int128 arithmetic.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/prime_reference.h"

// A term (n, sign), ordered by n, then -1 before +1.
using term_key = std::pair<uint32_t, int>;

// The terms of the range: every n from nmin to nmax (factorial), or every
// prime n in it (primorial), each with both signs, in file order.
std::vector<term_key> reference_terms(bool primorial, uint32_t nmin, uint32_t nmax);

// For every term of the range that some prime of primes divides, the
// smallest such prime. A prime equal to the term is not its factor.
std::map<term_key, uint64_t> reference_factors(bool primorial, uint32_t nmin, uint32_t nmax,
                                               const std::vector<uint64_t>& primes);

// True when p divides n! + sign (or n# + sign), by direct computation.
bool reference_divides(bool primorial, uint32_t n, int sign, uint64_t p);

// The ABC sieve file text holding the given terms, in that order.
std::string reference_abc_file(bool primorial, const std::vector<term_key>& terms);

// Every term n!+-1 or n#+-1 with n >= 3 whose value is a prime below
// `below` (at most 2^63), with that value: the terms by unsigned __int128
// products, their primality by reference_is_prime.
std::vector<std::pair<term_key, uint64_t>> reference_prime_terms(bool primorial, uint64_t below);
