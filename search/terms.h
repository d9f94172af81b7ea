// The live terms n!+-1 or n#+-1 of the search as two bitmaps, created from a
// range of n or read from an ABC sieve file, and written back at checkpoints.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>

#include "search/search_state.h"

// The largest n the terms can hold.
inline constexpr uint32_t largest_term_n = 2147483647u;

// Completes the search settings, creates or reads the terms, chooses the
// kernels, for a search up to pmax (which must lie below 2^62). Returns -1
// to go on, or 0 after saying that there is nothing to sieve (an input
// file of no terms). Ends the program with status 1 and its message on any
// error.
int search_start(search_state_record* search, uint64_t pmax);
// Prints the summary and frees the terms.
void search_finish(search_state_record* search);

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
int read_sieve_file(search_state_record* search, const char* file_name);
// sieve_file_ok when the file may be read, else sieve_file_cannot_open
// after the message read_sieve_file would print: lets a run refuse a
// missing input before it prints anything else.
int check_sieve_file_opens(const char* file_name);
// Writes the live terms as an ABC sieve file, replacing file_name only once
// the new contents are safely on disk (written first to file_name with
// output_temp_suffix). Returns 0 or nonzero (message printed).
inline constexpr char output_temp_suffix[] = ".tmp";
int write_sieve_file(search_state_record* search, const char* file_name);
// The content hash of the file write_sieve_file would write now, so that a
// checkpoint can name it before it is written.
uint64_t sieve_file_hash(const search_state_record* search);

// The content hash of files (64-bit FNV-1a): what a checkpoint records of
// the sieve file its terms are in, and of itself.
inline constexpr uint64_t content_hash_start = 0xcbf29ce484222325ull;
uint64_t content_hash_step(uint64_t hash, const void* data, size_t length);
// The hash of a whole file; 0, or the errno of the failure.
int hash_file(const char* file_name, uint64_t* hash);
// Hands the whole file to consume, block by block; 0, or the errno of the
// failure.
int read_file_blocks(const char* file_name, const std::function<void(const char*, size_t)>& consume);

// Fixes the slots for the settings (nmin, nmax, mode) and allocates both
// bitmaps with every byte set to fill; earlier bitmaps are freed.
void terms_allocate(search_state_record* search, uint8_t fill);
void terms_free(search_state_record* search);
// n of slot j.
uint32_t slot_n(const search_state_record* search, uint32_t slot);
inline bool bit_is_set(const uint8_t* bits, uint32_t slot) { return (bits[slot >> 3] >> (slot & 7)) & 1; }
