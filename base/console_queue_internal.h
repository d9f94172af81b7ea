// What only the tests of the console queue need: smaller limits, so that a
// test fills the queue and meets a stuck console quickly, and a hook that
// holds a write to the live line's terminal where a race would meet it.
#pragma once
#include <cstddef>
#include <cstdint>

struct console_queue_limits {
  size_t capacity_bytes;  // each stream's queue: its lines and their small headers
  uint64_t stall_usec;    // how long console_queue_stop waits on one stuck write
  uint64_t pass_usec;     // how long one stream's lines wait behind the other's stuck write
};

// The limits of the next console_queue_start; returns the ones before.
console_queue_limits console_queue_set_limits(const console_queue_limits& limits);

// Called by a writer to the live line's terminal after it has taken what
// to write and before it composes the screen from it; nullptr for none.
// Set only while the queue is not running.
void console_queue_set_terminal_write_hook(void (*hook)());
