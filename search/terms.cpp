#include "search/terms.h"
term_bitmaps_record term_bitmaps;
uint32_t remaining_terms, factors_found, first_prime_index, end_prime_index, slot_count;
os_lock factor_lock;
void search_start() {}
int search_load_state(FILE*) { return 0; }
int search_save_state(FILE*) { return 0; }
void search_finish() {}
