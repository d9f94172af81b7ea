// What trying one prime p costs the sieve on this machine: the screen of
// the kernel the sieve would choose, on one core, timed over a fraction
// of a second. For corvane-report's break-even depth.
#pragma once
#include <cstdint>

#include "search/search_settings.h"

// Seconds per p for terms up to nmax (3 or more) at p near p_at, measured
// with the sieve's own choice of kernel (its line goes to the error
// stream); *form_line names it.
double measured_prime_seconds(search_mode mode, uint32_t nmax, uint64_t p_at, const char** form_line);
