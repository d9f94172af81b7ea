// --estimate: the run's pace measured for a few seconds on samples of its
// range of p, with the workers the run would use, and what the run is
// then expected to take and to find.
#pragma once
#include <cstdint>

#include "driver/run_state.h"

// With the search started (and the device open, with --gpu): samples the
// pace at the start of [start, pmax) and near its end, and prints the
// expected sieve time, the factors expected and the terms expected to
// survive. The samples remove terms from the search's bitmaps but write and
// print no factor. Returns the exit status: 0, or 1 when a worker failed
// during a sample (it says why).
int run_estimate(run_state* run, uint64_t start);
