// Checkpoints that the format's tests and the run's checkpoint tests share.
#pragma once

#include "search/checkpoint_format.h"

// The driver's line of the example checkpoint: the 54 odd primes below 259
// sum to 6336.
extern const char example_checkpoint_line[];

// A checkpoint of a factorial sieve of 1000 <= n <= 2000 into fact.txt.
checkpoint_contents range_run_checkpoint();
