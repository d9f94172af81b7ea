// The estimate's arithmetic on given figures, for the tests.
#pragma once
#include <cstdint>

#include "driver/estimate.h"
#include "search/search_state.h"

// The pace measured near p: candidates p advanced per second.
struct pace_point {
  double p = 0;
  double rate = 0;
};

// Seconds to sieve [from, to) when the primes tested per second (the rate
// over ln p, the density of primes) change linearly in ln p between the two
// points and stay at the nearer one's beyond them. 0 for an empty range;
// negative when a point has no pace.
double expected_seconds(const pace_point& a, const pace_point& b, double from, double to);

// The live terms expected to be left at pmax once every p below reached
// has been tried: a term n!+-1 or n#+-1 can only have prime factors above
// n, each p dividing it with a chance of 1/p, so it survives with a chance
// of ln max(reached, n + 1) / ln pmax (Mertens); in factorial mode Wilson's
// theorem removes n!+1 for a prime n + 1 and n!-1 for a prime n + 2 that
// lie in [reached, pmax).
double expected_live_terms(const search_state* search, uint64_t reached, uint64_t pmax);
