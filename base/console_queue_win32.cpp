// The Windows form of base/console_queue.h, for now without a queue: the
// lines go straight to the console, which holds up the printing thread
// only while a selection pauses it or a full pipe waits for its reader.
// (console_queue_internal.h's limits, which only its tests set, have no
// use here.) Nor is there a live status line: the run prints its status
// lines as lines.
#include "base/console_queue.h"

#include <cstdio>

void console_queue_start() {
  fflush(stdout);
  fflush(stderr);
}

uint64_t console_queue_stop() {
  fflush(stdout);
  fflush(stderr);
  return 0;
}

bool console_queue_show_status(const char*) { return false; }

void console_queue_end_status() {}
