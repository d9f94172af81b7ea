#include "primes/sieve_cursor.h"
sieve_cursor* sieve_cursor_create(uint64_t, uint64_t, uint32_t) { return nullptr; }
void sieve_cursor_set_offsets(sieve_cursor*) {}
uint32_t sieve_cursor_next_block(sieve_cursor*, uint64_t*, uint32_t*, uint32_t) { return 0; }
void sieve_cursor_free(sieve_cursor*) {}
uint64_t sieve_cursor_size(uint32_t) { return 0; }
