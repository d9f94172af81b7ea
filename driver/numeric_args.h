// Numeric option texts with automatic base and scale suffixes, and
// allocation that ends the program when memory runs out.
#pragma once
#include <cstddef>
#include <cstdint>

// Result codes of the parsers and option handlers.
enum : int { arg_accepted = 0, arg_invalid = -1, arg_out_of_range = -2, arg_rejected = -3 };

// Reads text into *destination when it is a number in [min, max]; returns
// arg_accepted, arg_invalid or arg_out_of_range. Never prints, and leaves
// *destination alone on failure.
int parse_u64_arg(uint64_t* destination, const char* text, uint64_t min, uint64_t max);
int parse_u32_arg(uint32_t* destination, const char* text, uint32_t min, uint32_t max);

// On failure: perror("malloc") / perror("realloc"), exit status 1.
void* alloc_or_die(size_t size);
void* realloc_or_die(void* block, size_t size);
// A copy that lives until the program ends; nullptr for nullptr.
char* copy_string(const char* text);
