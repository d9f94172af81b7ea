// The start and the end of a search: the terms created or read, the
// kernels chosen, and the summary.
#pragma once
#include <cstdint>

#include "search/search_state.h"

// Completes the search settings, creates or reads the terms, chooses the
// kernels, for a search up to pmax (which must lie below p_limit). Returns -1
// to go on, 0 after saying that there is nothing to sieve (an input file of
// no terms), or 1 after the message of an error (the terms then freed).
int search_start(search_state* search, uint64_t pmax);
// Prints the summary and frees the terms.
void search_finish(search_state* search);
