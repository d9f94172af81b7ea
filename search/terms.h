// The live terms n!+-1 or n#+-1 of the search as two bitmaps, created from a
// range of n or read from an ABC sieve file, and written back at checkpoints.
#pragma once
#include <cstdint>
#include <cstdio>

#include "driver/os_services.h"

struct term_bitmaps_record {
  uint8_t* minus_bits = nullptr;  // bit j: term (n of slot j, -1) is live
  uint8_t* plus_bits = nullptr;   // bit j: term (n of slot j, +1) is live
};

extern term_bitmaps_record term_bitmaps;
extern uint32_t remaining_terms;
extern uint32_t factors_found;
extern os_lock factor_lock;
// Primorial mode: slot j is prime_table.primes[first_prime_index + j].
extern uint32_t first_prime_index;
extern uint32_t end_prime_index;
// Number of slots.
extern uint32_t slot_count;

// Completes the search settings, creates or reads the terms, chooses the
// kernels. Ends the program with status 1 and its message on any error.
void search_start();
// 1 when an input file is in use and "factor_count=%u" was read from the
// checkpoint stream (it then becomes factors_found), else 0.
int search_load_state(FILE* checkpoint);
// Writes the search's checkpoint line, then replaces the output sieve file
// (when one is named). Returns 0, or nonzero when the output file could not
// be written (the old one kept, its message printed): the checkpoint that
// would claim this position must not be kept then.
int search_save_state(FILE* checkpoint);
// Prints the summary and frees the terms.
void search_finish();
