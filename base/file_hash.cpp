/*
 * Reads a file in blocks of up to 65536 bytes and folds them into a running hash. hash_file gives
 * read_file_blocks a lambda that carries the value from block to block, so where blocks end does
 * not change the result.
 */
#include "base/file_hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

uint64_t content_hash_step(uint64_t hash, const void* data, size_t length) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; i++) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

int read_file_blocks(const char* file_name, const std::function<void(const char*, size_t)>& consume) {
  int fd = open(file_name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close may overwrite errno, so the error of read is saved first.
      int error = errno;
      close(fd);
      return error;
    }
    if (got == 0) break;
    consume(buffer, size_t(got));
  }
  close(fd);
  return 0;
}

int hash_file(const char* file_name, uint64_t* hash) {
  uint64_t value = content_hash_start;
  int error = read_file_blocks(file_name, [&value](const char* data, size_t length) {
    value = content_hash_step(value, data, length);
  });
  if (error == 0) *hash = value;
  return error;
}
