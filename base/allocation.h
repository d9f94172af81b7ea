// Allocation that ends the program when memory runs out: the sieve cannot
// go on without its tables, and a clear message beats a crash later.
#pragma once
#include <cstddef>

// On failure: perror("malloc") / perror("realloc"), exit status 1.
void* alloc_or_die(size_t size);
void* realloc_or_die(void* block, size_t size);
// A copy that lives until the program ends; nullptr for nullptr.
char* copy_string(const char* text);
