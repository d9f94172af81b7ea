/*
 * Hashes files as a stream: read_file_blocks hands out blocks of up to 65536 bytes, and hash_file
 * carries one running value through them, so the result does not depend on where the blocks split.
 */
#include "base/file_hash.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/os_files.h"

uint64_t content_hash_step(uint64_t hash, const void* data, size_t length) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; i++) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

int read_file_blocks(const char* file_name, const std::function<void(const char*, size_t)>& consume) {
  FILE* file = os_fopen(file_name, "rb");
  if (!file) return errno;
  static constexpr size_t block = 65536;
  std::vector<char> buffer(block);
  int error = 0;
  for (;;) {
    errno = 0;
    const size_t got = fread(buffer.data(), 1, block, file);
    if (got > 0) consume(buffer.data(), got);
    // A file of exactly 65536 bytes takes a second read, which gets 0 and ends the loop.
    if (got == block) continue;
    if (ferror(file)) error = errno ? errno : EIO;
    break;
  }
  fclose(file);
  return error;
}

int hash_file(const char* file_name, uint64_t* hash) {
  uint64_t value = content_hash_start;
  int error = read_file_blocks(file_name, [&value](const char* data, size_t length) {
    value = content_hash_step(value, data, length);
  });
  // On failure the caller's hash stays as it was.
  if (error == 0) *hash = value;
  return error;
}
