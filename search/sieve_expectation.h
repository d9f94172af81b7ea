// What Mertens' theorem expects of a sieve: how many terms keep clear of
// every factor over a range of p, and how likely a survivor is prime. For
// the estimate of a run before it starts and the report after it.
#pragma once
#include <cstdint>
#include <vector>

#include "search/search_settings.h"

// Of `terms` terms with no factor below p1, those expected to have none
// below p2 either: terms * ln p1 / ln p2 (2 <= p1 <= p2). The ones expected
// to be removed over [p1, p2) are terms less this.
double expected_survivors(double terms, double p1, double p2);

// How deep the term of n is known clear once every p below p has been
// tried: no prime up to n divides n!-1, n!+1, n#-1 or n#+1, so it is the
// larger of p and n + 1.
double term_depth(double p, uint32_t n);

// The chance that a term whose natural log is ln_term, with no factor
// below depth, is prime: e^gamma ln depth / ln_term, at most 1.
double prime_chance(double ln_term, double depth);

// The prime that Wilson's theorem makes a factor of the term n!+1
// (sign +1) or n!-1 (sign -1): every prime p divides (p-1)!+1 and
// (p-2)!-1, the first p the term's depth lets divide it. 0 for the other
// terms, for n#+1 and n#-1, and below n = 4, where the term is that prime.
uint64_t wilson_factor(search_mode mode, uint32_t n, int sign);

// ln n! or ln n# for each n of the ascending list sorted_n: lgamma for
// n!, the sum of ln q over the primes q <= n for n# (one pass of a sieve
// up to the last n).
std::vector<double> term_logs(search_mode mode, const std::vector<uint32_t>& sorted_n);
