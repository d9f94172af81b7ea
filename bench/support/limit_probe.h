// The machine's measuring stick for residue chains (../shared/limitprobe),
// built and run from a benchmark so that its figures come from the same
// run as the benchmark's own.
#pragma once
#include <string>

// What the probe reports for its two ranges (index 0: p < 2^50, 1: p < 2^62), in
// million lane-steps per second.
struct limit_probe_figures {
  double best_two_step[2] = {0, 0};  // best single-core run of its two-step ("x2") chains
  double all_cores[2] = {0, 0};      // its fastest variant on all threads, by wall time, when a two-step chain
  double core_ghz = 0;               // the core clock it measured (a dependent-add chain) before its runs
};

// Builds the probe (../shared/limitprobe beside the repository or beside
// its folder of worktrees, or the source $CORVANE_LIMITPROBE_SOURCE names)
// next to this program, runs the variants whose names
// contain one of the comma-separated only (e.g. "fma53,avx2-int") with runs
// repetitions up to multiplier n_max, on one core and then on threads
// threads, echoes its lines and fills figures. True when the probe ran and
// gave a two-step figure for every range it was asked about.
bool run_limit_probe(unsigned n_max, int runs, unsigned threads, const std::string& only,
                     limit_probe_figures& figures);
