#include "primes/prime_table.h"
prime_table_record prime_table;
void prime_table_extend(uint32_t) {}
void prime_table_free() {}
