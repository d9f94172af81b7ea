// The OpenCL device's worker: one more worker beside the threads, fed from
// the same range pool with wider ranges, its batches screened on the
// device a few at a time and their flagged lanes recomputed exactly here.
#pragma once
#include "driver/run_state.h"
#include "driver/worker_signals.h"

// The device worker's loop over the ranges of run->sieve_ranges on
// run->device_screen. A batch counts (its range's reached, count and sum)
// only once its flagged lanes are recomputed and reported; at a checkpoint
// every batch in flight is finished first, at a stop the batches in flight
// are dropped, so that their primes lie above the saved position and are
// screened again on resume.
worker_outcome run_device_ranges(run_state* run, unsigned thread_index);
