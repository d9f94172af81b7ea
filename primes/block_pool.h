// The pool of 2 to 4 sieved blocks from which the workers take chunks in
// ascending order while one of them sieves ahead.
#pragma once
#include <cstdint>
#include <mutex>

#include "base/os_services.h"
#include "primes/sieve_cursor.h"

struct os_semaphore;

struct block_slot {
  uint32_t released;    // chunks released; the slot is free when == chunks_per_block
  uint32_t handed_out;  // chunks handed out
  uint64_t base;        // number of bit 0 of the block
  uint32_t* words;      // block_words words
};

struct block_pool {
  std::mutex lock;        // guards everything below but the cursor and the slot being sieved
  std::mutex sieve_lock;  // held by the one sieving thread; only ever try-entered
  os_semaphore* wakeup;
  uint32_t waiting;
  uint64_t next_base;
  uint8_t free_slots;
  uint8_t current;  // slot_count: none
  bool sieving_done;
  bool exhausted;
  uint32_t chunk_words, block_words, chunk_bits, block_bits, chunks_per_block, slot_count;
  block_slot slots[4];
  sieve_cursor* cursor;  // lives in the pool's own allocation, right after the record
};

// The cursor sieves with the prime table, which must cover the bound.
block_pool* pool_create(uint64_t start, uint64_t end, uint32_t qmax, uint32_t chunk_size,
                        uint32_t block_size, uint32_t blocks);
// Base of the next chunk, its words in *words; once exhausted returns the
// range's end (at least pmax) and leaves *words alone. May block.
uint64_t pool_next_chunk(block_pool* pool, const uint32_t** words);
void pool_release_chunk(block_pool* pool, uint64_t base);
// Base of the next chunk to hand out: every chunk below it has been handed out.
uint64_t pool_position(block_pool* pool);
void pool_destroy(block_pool* pool);
