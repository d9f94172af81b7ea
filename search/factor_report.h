// Factor reports: the one place where live terms are removed, each after
// its line is in the factors file.
#pragma once
#include <cstdint>

#include "search/search_state.h"

// Removes the term (term_index, sign) when still live, after appending its
// factor line whole to the factors file, and prints the line (unless
// quiet), all under factor_lock; the print only queues the line while a
// run sieves (base/console_queue.h). term_index is n in factorial mode and the small_primes index
// of n in primorial mode. When the line cannot be written, the term stays,
// the reason is printed and factors_file_failed is set; from then on no
// term is removed.
void report_factor(search_state* search, uint32_t term_index, int sign, uint64_t p);
