/*
 * Sieves blocks of odd numbers into two to four slots and deals them out in chunks, in increasing
 * order, to the threads that ask. There is no sieving thread: a caller of pool_next_chunk that
 * finds a free slot and gets sieve_lock fills the slot, while others draw on blocks already
 * sieved. Each chunk must come back through pool_release_chunk, since a slot is reused only after
 * its last chunk is returned. The pool's lock guards the bookkeeping, and threads with nothing to
 * take sleep on the wakeup semaphore.
 */
#include "primes/block_pool.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "base/allocation.h"
#include "primes/prime_table.h"

namespace {

// The cursor lives in the pool's own allocation, right after the record.
constexpr size_t cursor_place = (sizeof(block_pool) + alignof(sieve_cursor) - 1) / alignof(sieve_cursor) *
                                alignof(sieve_cursor);

constexpr uint32_t max_block_bytes = 1u << 28;
// Two chunks must fit in one block of at most 2^28 bytes, whose 2^31 bits
// still fit the 32-bit bit counts; the driver never passes more than 2^17.
constexpr uint32_t max_chunk_bytes = max_block_bytes / 2;

struct pool_sizes {
  uint32_t chunk_words, chunks_per_block;
};

// Sizes in bytes become whole words and whole chunks, at least two per block: a chunk of 100003
// and a block of 250001 give 25000 words and 2 chunks, and the rest of the block is dropped.
pool_sizes normalise_sizes(uint32_t chunk_size, uint32_t block_size) {
  uint32_t chunk = chunk_size & ~3u;
  if (chunk < 8) chunk = 8;
  if (chunk > max_chunk_bytes) chunk = max_chunk_bytes;
  uint32_t block = block_size & ~3u;
  if (block / 2 < chunk)
    block = 2 * chunk;
  else if (block > max_block_bytes)
    block = max_block_bytes;
  return {chunk / 4, block / chunk};
}

// Call with lock held: it releases one permit for each counted waiter, and they all look again
// from the top of their loop.
void wake_waiters(block_pool* pool) {
  if (pool->waiting == 0) return;
  os_semaphore_release(pool->wakeup, static_cast<int32_t>(pool->waiting));
  pool->waiting = 0;
}

// Called with free_slots above 0: a slot only counts as free once its last
// chunk is released, so some slot reads as free.
uint32_t first_free_slot(const block_pool* pool) {
  for (uint32_t i = 0;; i++)
    if (pool->slots[i].released == pool->chunks_per_block) return i;
}

// Entered and left with lock held by hold; takes over sieve_lock and frees
// it. Sieves with lock released, so that the others keep taking chunks.
void sieve_ahead(block_pool* pool, std::unique_lock<std::mutex>* hold, std::unique_lock<std::mutex> sieving) {
  uint32_t index = first_free_slot(pool);
  block_slot& slot = pool->slots[index];
  // While lock is free the slot still reads as free, but sieve_lock keeps any other thread from
  // choosing it.
  hold->unlock();
  uint32_t filled = sieve_cursor_next_block(pool->cursor, &slot.base, slot.words, pool->block_words);
  hold->lock();
  // The last block may be partly filled. With 4 chunks of 8 words and 19 words filled, 3 chunks
  // hold data, the 5 words after them are zeroed so that no stale bits are scanned, and released
  // starts at 1 for the chunk that is never handed out.
  if (pool->cursor->end <= slot.base + 2 * uint64_t{pool->block_bits}) {
    pool->sieving_done = true;
    uint32_t with_data = (filled + pool->chunk_words - 1) / pool->chunk_words;
    memset(slot.words + filled, 0, (uint64_t{with_data} * pool->chunk_words - filled) * sizeof(uint32_t));
    slot.released = pool->chunks_per_block - with_data;
  } else {
    slot.released = 0;
  }
  slot.handed_out = 0;
  pool->free_slots--;
  // With no current slot, all earlier blocks have been handed out, so this one continues at
  // next_base.
  if (pool->current == pool->slot_count) pool->current = static_cast<uint8_t>(index);
  sieving.unlock();
  wake_waiters(pool);
}

// The ready slot that continues at next_base, or slot_count for none.
uint8_t next_current(const block_pool* pool) {
  for (uint32_t step = 1; step < pool->slot_count; step++) {
    uint32_t i = (pool->current + step) % pool->slot_count;
    const block_slot& slot = pool->slots[i];
    // The test of released comes first: it skips free slots, including one being sieved, whose
    // base is written without the lock.
    if (slot.released < pool->chunks_per_block && slot.base == pool->next_base) return static_cast<uint8_t>(i);
  }
  return static_cast<uint8_t>(pool->slot_count);
}

}  // namespace

block_pool* pool_create(uint64_t start, uint64_t end, uint32_t qmax, uint32_t chunk_size, uint32_t block_size,
                        uint32_t blocks) {
  sieve_cursor fields;
  // Prepared in a local first, because the size of the allocation depends on the prime count.
  sieve_cursor_prepare(&fields, current_prime_table().primes, current_prime_table().count, start, end, qmax);
  void* memory = alloc_or_die(cursor_place + sieve_cursor_size(fields.prime_count));
  auto* pool = new (memory) block_pool;
  pool->cursor = reinterpret_cast<sieve_cursor*>(static_cast<char*>(memory) + cursor_place);
  pool->cursor->start = fields.start;
  pool->cursor->end = fields.end;
  pool->cursor->prime_count = fields.prime_count;
  pool->cursor->active_count = fields.active_count;
  pool->cursor->primes = fields.primes;
  sieve_cursor_set_offsets(pool->cursor);

  pool->wakeup = os_semaphore_create(0, 0x7FFFFFFF);
  pool->waiting = 0;
  pool->slot_count = blocks < 2 ? 2 : blocks > 4 ? 4 : blocks;
  pool->next_base = pool->cursor->start;
  pool->free_slots = static_cast<uint8_t>(pool->slot_count);
  // A current equal to slot_count means that no slot has chunks to hand out.
  pool->current = static_cast<uint8_t>(pool->slot_count);
  pool->sieving_done = false;
  pool->exhausted = false;

  pool_sizes sizes = normalise_sizes(chunk_size, block_size);
  pool->chunk_words = sizes.chunk_words;
  pool->chunks_per_block = sizes.chunks_per_block;
  pool->block_words = sizes.chunk_words * sizes.chunks_per_block;
  pool->chunk_bits = 32 * pool->chunk_words;
  pool->block_bits = 32 * pool->block_words;
  for (block_slot& slot : pool->slots) slot = {};
  for (uint32_t i = 0; i < pool->slot_count; i++) {
    block_slot& slot = pool->slots[i];
    // Full counts mark the slot as free.
    slot.released = slot.handed_out = pool->chunks_per_block;
    slot.words = static_cast<uint32_t*>(alloc_or_die(uint64_t{pool->block_words} * sizeof(uint32_t)));
  }
  return pool;
}

uint64_t pool_next_chunk(block_pool* pool, const uint32_t** words) {
  std::unique_lock<std::mutex> hold(pool->lock);
  for (;;) {
    if (pool->exhausted) return pool->cursor->end;
    if (!pool->sieving_done && pool->free_slots != 0) {
      // Only tried, never waited for: blocking here with lock held would deadlock with the sieving
      // thread, which needs lock again to finish.
      std::unique_lock<std::mutex> sieving(pool->sieve_lock, std::try_to_lock);
      if (sieving.owns_lock()) {
        sieve_ahead(pool, &hold, std::move(sieving));
        break;
      }
    }
    if (pool->current != pool->slot_count) break;
    // Counted before lock is dropped; a wake-up that comes before the wait is kept by the
    // semaphore.
    pool->waiting++;
    hold.unlock();
    os_semaphore_wait(pool->wakeup);
    hold.lock();
  }

  block_slot& slot = pool->slots[pool->current];
  *words = slot.words + uint64_t{slot.handed_out} * pool->chunk_words;
  slot.handed_out++;
  uint64_t base = pool->next_base;
  // Each bit stands for one odd number, so a chunk of 8 words spans 512.
  pool->next_base += 2 * uint64_t{pool->chunk_bits};
  if (pool->next_base >= pool->cursor->end)
    pool->exhausted = true;
  else if (slot.handed_out == pool->chunks_per_block)
    pool->current = next_current(pool);
  return base;
}

void pool_release_chunk(block_pool* pool, uint64_t base) {
  std::lock_guard<std::mutex> hold(pool->lock);
  for (uint32_t i = 0; i < pool->slot_count; i++) {
    block_slot& slot = pool->slots[i];
    if (slot.released >= pool->chunks_per_block) continue;
    if (base < slot.base || base - slot.base >= 2 * uint64_t{pool->block_bits}) continue;
    // Waiters are woken only when the free count leaves 0; if a slot was free already, the thread
    // sieving it wakes them.
    if (++slot.released == pool->chunks_per_block && pool->free_slots++ == 0) wake_waiters(pool);
    break;
  }
}

// Everything below this has been handed out, though not necessarily released yet.
uint64_t pool_position(block_pool* pool) {
  std::lock_guard<std::mutex> hold(pool->lock);
  return pool->next_base;
}

// No thread may still be using the pool or its chunks. The cursor shares the pool's allocation and
// goes with it.
void pool_destroy(block_pool* pool) {
  if (pool == nullptr) return;
  for (uint32_t i = 0; i < pool->slot_count; i++) free(pool->slots[i].words);
  os_semaphore_destroy(pool->wakeup);
  pool->~block_pool();
  free(pool);
}
