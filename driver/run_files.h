// The files a run names must be distinct files, whatever names stand for
// them: a sieve written over its factors file, or factor lines appended to
// its input, destroy what the user keeps.
#pragma once

#include "driver/run_state.h"

// Checks the input, output, factors, checkpoint and lock files, and the
// configuration file against those that are written, pairwise; only the
// output may be the input. A character device (/dev/null, a terminal) holds
// nothing to lose and may stand for several. Returns -1 when they are
// distinct, or 1 after one line that names the first two that are not.
int check_distinct_files(const run_state* run);
