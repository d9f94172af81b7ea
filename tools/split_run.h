// Runs one part's sieve for corvane-split: a child process whose two output
// streams pass through this one, and to which this one's first stop request
// is passed on, so that the sieve stops cleanly with its final checkpoint.
#pragma once
#include <string>
#include <vector>

// Runs arguments (the program first) and waits for its end; sets
// *saw_complete when a line of its error stream is complete or starts with
// complete_before. Returns its exit status (128 + the signal when one
// ended it), or 1 after a line when it could not be started.
int run_sieve_child(const std::vector<std::string>& arguments, const std::string& complete,
                    const std::string& complete_before, bool* saw_complete);
