/*
 * Allocation helpers that end the process with status 1 when memory runs out, so their callers
 * need no null check.
 */
#include "driver/numeric_args.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
int parse_u64_arg(uint64_t*, const char*, uint64_t, uint64_t) { return arg_invalid; }
int parse_u32_arg(uint32_t*, const char*, uint32_t, uint32_t) { return arg_invalid; }
void* alloc_or_die(size_t size) {
  // Zero bytes are asked for as one, since malloc(0) may return null without having failed.
  void* block = malloc(size ? size : 1);
  if (!block) { perror("malloc"); exit(1); }
  return block;
}
void* realloc_or_die(void* block, size_t size) {
  void* moved = realloc(block, size ? size : 1);
  if (!moved) { perror("realloc"); exit(1); }
  return moved;
}
char* copy_string(const char* text) {
  if (!text) return nullptr;
  size_t length = strlen(text) + 1;
  char* copy = static_cast<char*>(alloc_or_die(length));
  memcpy(copy, text, length);
  return copy;
}
