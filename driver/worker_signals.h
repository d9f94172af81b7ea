// What every kind of worker asks between its batches, and how it ends.
#pragma once
#include "driver/run_state.h"

// worker_device_failed: its device failed, its batches since the last one
// counted dropped; the position, count and sum stay exact.
enum worker_outcome { worker_completed, worker_interrupted, worker_failed_outcome, worker_device_failed };
// A worker's exit code: a failed generator leaves its range untested and
// the run must not claim it; after a failed device the run saves its
// state as at a stop, and still fails.
inline constexpr unsigned worker_exit_failed = 1, worker_exit_device_failed = 2;
// A stop signal, or a factor line that could not be written.
bool run_stopping(const run_state* run);
bool checkpoint_or_stop_requested(const run_state* run);
