// Small helpers shared by the corvane tools.
#pragma once
#include <cstdint>
#include <string>

// A thread count of 1 to 1024; false for anything else.
bool parse_thread_count(const char* text, unsigned* threads);
// "A:B", A <= B, each a number up to largest_term_n read like the sieve's numbers
// (1e3:5K); false for anything else, *low and *high then untouched.
bool parse_n_range(const char* text, uint32_t* low, uint32_t* high);
