// The content hash of files (64-bit FNV-1a): what a checkpoint records of
// the sieve file its terms are in, and of itself; and the block reader it
// runs on.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>

inline constexpr uint64_t content_hash_start = 0xcbf29ce484222325ull;
uint64_t content_hash_step(uint64_t hash, const void* data, size_t length);
// The hash of a whole file; 0, or the errno of the failure.
int hash_file(const char* file_name, uint64_t* hash);
// Hands the whole file to consume, block by block; 0, or the errno of the
// failure.
int read_file_blocks(const char* file_name, const std::function<void(const char*, size_t)>& consume);
