#include "primes/block_pool.h"
block_pool* pool_create(uint64_t, uint64_t, uint32_t, uint32_t, uint32_t, uint32_t) { return nullptr; }
uint64_t pool_next_chunk(block_pool*, const uint32_t**) { return ~0ull; }
void pool_release_chunk(block_pool*, uint64_t) {}
uint64_t pool_position(block_pool*) { return 0; }
void pool_destroy(block_pool*) {}
