// The ABC sieve file of the terms: read into the terms at the start of a
// run, written back from them at checkpoints and at the end.
#pragma once
#include <cstdint>

#include "search/search_state.h"

// Result codes of read_sieve_file; each failure has printed its message.
enum : int {
  sieve_file_ok = 0,
  sieve_file_cannot_open,
  sieve_file_invalid_header,
  sieve_file_mode_mismatch,
  sieve_file_no_terms,
  sieve_file_empty,  // a header and no term: a sieve of nothing, no message
  sieve_file_invalid_line,
  sieve_file_non_prime,
  sieve_file_read_error,
};

// Reads the ABC sieve file into the terms: sets the settings' mode, nmin
// and nmax, the slots, both bitmaps and remaining_terms. Never ends the
// program; on failure the bitmaps are freed.
int read_sieve_file(search_state* search, const char* file_name);
// sieve_file_ok when the file may be read, else sieve_file_cannot_open
// after the message read_sieve_file would print: lets a run refuse a
// missing input before it prints anything else.
int check_sieve_file_opens(const char* file_name);
// Writes the live terms as an ABC sieve file, replacing file_name only once
// the new contents are safely on disk (written first to file_name with
// output_temp_suffix). Returns 0 or nonzero (message printed):
// sieve_file_fault when the lines written disagree with the count of live
// terms, a fault after which the run must not go on; the old file stays.
inline constexpr char output_temp_suffix[] = ".tmp";
inline constexpr int sieve_file_fault = 2;
int write_sieve_file(search_state* search, const char* file_name);
// The content hash of the file write_sieve_file would write now, so that a
// checkpoint can name it before it is written.
uint64_t sieve_file_hash(const search_state* search);
