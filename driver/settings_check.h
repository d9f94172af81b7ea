// The settings checked as a whole, once both layers are read: everything
// that refuses a run, found before the run prints anything.
#pragma once

#include "driver/run_state.h"

// The largest pmin for which the default pmax, pmin + 10^9, stays below 2^62.
inline constexpr uint64_t largest_pmin_for_default_pmax = 4611686017427387903ull;

// Returns 0 when the settings describe a run, else 1 after one line on
// stderr that says what is wrong (the caller adds the hint to the help).
// Changes nothing.
int settings_check(const run_state* run);
