/*
 * Answers from relaxed atomic flags, without locking, whether a worker should quit or at least
 * pause its work.
 */
#include "driver/worker_signals.h"

bool run_stopping(const run_state* run) {
  return run->stop_requested.load(std::memory_order_relaxed) ||
         run->search.factors_file_failed.load(std::memory_order_relaxed);
}

bool checkpoint_or_stop_requested(const run_state* run) {
  return run->checkpoint_requested.load(std::memory_order_relaxed) || run_stopping(run);
}
