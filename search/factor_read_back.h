// A resumed run's own factor lines read back from the factors file, so
// that the terms they name are cleared before sieving and never get a
// second line: for a run whose terms come from a range of n or an input
// file again, the factors file is the record of what it removed.
#pragma once
#include <cstdint>

#include "search/search_state.h"

// Clears every live term named by a line that lies whole within bytes
// [from, to) of the factors file (lines of the other mode, and n that name
// no term of this search, are another sieve's and left alone; so is a line
// that names a prime term as its own factor). Returns the
// number of terms cleared, or -1 after one line on the error stream: a line
// that is not a factor line (with the file, its number and its text), or a
// file that cannot be read.
int64_t clear_factored_terms(search_state* search, const char* file_name, uint64_t from, uint64_t to);
