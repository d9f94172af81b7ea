#include "search/batch_test.h"
void search_thread_start(int) {}
void search_test_batch(int, const prime_batch*) {}
void search_flush_batch(int, const prime_batch*, unsigned) {}
void search_thread_end(int) {}
void report_factor(uint32_t, int, uint64_t) {}
