// The start and the end of a search: the terms created or read, the
// kernels chosen, and the summary.
#pragma once
#include <cstdint>

#include "search/search_state.h"

// Completes the search settings, creates or reads the terms, chooses the
// kernels, for a search up to pmax (which must lie below p_limit). Returns -1
// to go on, or 0 after saying that there is nothing to sieve (an input
// file of no terms). Ends the program with status 1 and its message on any
// error.
int search_start(search_state_record* search, uint64_t pmax);
// Prints the summary and frees the terms.
void search_finish(search_state_record* search);
