// What every kind of worker asks between its batches, and how it ends.
#pragma once
#include "driver/run_state.h"

enum worker_outcome { worker_completed, worker_interrupted, worker_failed_outcome };
// A stop signal, or a factor line that could not be written.
bool run_stopping(const run_state* run);
bool checkpoint_or_stop_requested(const run_state* run);
