// The live terms n!+-1 or n#+-1 of the search as two bitmaps, a bit per
// slot of n: their allocation and the n of each slot.
#pragma once
#include <cstdint>

#include "search/search_state.h"

// Fixes the slots for the settings (nmin, nmax, mode) and allocates both
// bitmaps with every byte set to fill; earlier bitmaps are freed.
void terms_allocate(search_state* search, uint8_t fill);
void terms_free(search_state* search);
// n of slot j.
uint32_t slot_n(const search_state* search, uint32_t slot);
inline bool bit_is_set(const uint8_t* bits, uint32_t slot) { return (bits[slot >> 3] >> (slot & 7)) & 1; }
