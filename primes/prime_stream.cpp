#include "primes/prime_stream.h"

void prime_stream_init(prime_stream* stream) {
  primesieve_init(&stream->iterator);
  stream->pending = 0;
  stream->previous = 0;
}

void prime_stream_free(prime_stream* stream) { primesieve_free_iterator(&stream->iterator); }

int prime_stream_seek(prime_stream* stream, uint64_t start, uint64_t stop) {
  if (prime_stream_failed(stream)) return -1;
  // No prime lies between previous and pending, so pending is also the
  // first prime >= start. Taking primes moves pending on and leaves previous
  // behind: only a new prime_stream_passed vouches for it again.
  const bool goes_on = stream->previous != 0 && stream->previous < start && start <= stream->pending;
  stream->previous = 0;
  if (goes_on) return 0;
  // The stop hint lets the library sieve no further than the range needs.
  primesieve_jump_to(&stream->iterator, start, stop);
  stream->pending = primesieve_next_prime(&stream->iterator);
  return prime_stream_failed(stream) ? -1 : 1;
}
