/*
 * Wraps the C heap calls so that callers need no null check on a returned block.
 */
#include "base/allocation.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>

void* alloc_or_die(size_t size) {
  // malloc(0) may return nullptr without any failure.
  void* block = malloc(size ? size : 1);
  if (!block) {
    perror("malloc");
    exit(1);
  }
  return block;
}

void* realloc_or_die(void* block, size_t size) {
  // Size 0 becomes 1, since realloc(block, 0) may free the block and return null, which would pass
  // for a failure.
  void* moved = realloc(block, size ? size : 1);
  if (!moved) {
    perror("realloc");
    exit(1);
  }
  return moved;
}

char* copy_string(const char* text) {
  if (!text) return nullptr;
  size_t length = strlen(text) + 1;
  char* copy = static_cast<char*>(alloc_or_die(length));
  memcpy(copy, text, length);
  return copy;
}
