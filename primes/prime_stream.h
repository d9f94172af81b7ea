// One worker's own prime generator: libprimesieve's iterator, kept across
// the worker's ranges, so that a range that continues where the last one
// ended costs no restart. Errors are results, not exceptions: the library's
// C interface reports them as a value.
#pragma once
#include <cstdint>

#include <primesieve.h>

struct prime_stream {
  primesieve_iterator iterator;
  uint64_t pending = 0;   // the next prime, not yet handed out; 0 before the first seek
  uint64_t previous = 0;  // set by prime_stream_passed, cleared by a seek: pending is the first prime above it
};

void prime_stream_init(prime_stream* stream);
void prime_stream_free(prime_stream* stream);
// Stands the stream at the first prime >= start (odd, at least 3), for a
// range that ends at stop. A stream that already stands at that prime, as
// prime_stream_passed told it since the last seek, goes on without a restart. Returns 1 when it had to restart, 0 when it went on,
// -1 when the library failed.
int prime_stream_seek(prime_stream* stream, uint64_t start, uint64_t stop);

// Whether the library has failed; pending is then its error value, which
// lies above every range.
inline bool prime_stream_failed(const prime_stream* stream) { return stream->iterator.is_error != 0; }

// The pending prime, and the one after it made pending.
inline uint64_t prime_stream_take(prime_stream* stream) {
  uint64_t p = stream->pending;
  stream->pending = primesieve_next_prime(&stream->iterator);
  return p;
}

// Every prime below end (at most pending) has been taken: a range starting
// from end up to pending goes on without a restart.
inline void prime_stream_passed(prime_stream* stream, uint64_t end) { stream->previous = end - 1; }
