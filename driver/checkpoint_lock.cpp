/*
 * Maps each outcome of taking the operating system's lock on one fixed file name to the caller's
 * convention: -1 to go on, or 1 after one line on stderr.
 */
#include "driver/checkpoint_lock.h"

#include <cstdio>
#include <cstring>

#include "base/file_names.h"

int checkpoint_lock_refused() {
  fprintf(stderr, "Another run is using %s in this directory (it holds `%s'); not started\n", checkpoint_file_name,
          checkpoint_lock_file_name);
  return 1;
}

bool checkpoint_lock_held_elsewhere() { return os_lock_held_elsewhere(checkpoint_lock_file_name); }

int checkpoint_lock_take(os_file_lock* lock) {
  // A lock file that its holder removed at its end is no lock any more:
  // take the one that now stands under the name.
  for (int attempt = 0;; attempt++) {
    int error = 0;
    switch (os_lock_take(checkpoint_lock_file_name, lock, &error)) {
      case os_lock_taken: return -1;
      case os_lock_busy: return checkpoint_lock_refused();
      case os_lock_no_file:
        fprintf(stderr, "Cannot write lock file `%s': %s\n", checkpoint_lock_file_name, strerror(error));
        return 1;
      case os_lock_failed:
        fprintf(stderr, "Cannot lock `%s': %s\n", checkpoint_lock_file_name, strerror(error));
        return 1;
      // This break leaves only the switch, so a replaced file is the one outcome that reaches the
      // check below and another try.
      case os_lock_replaced: break;
    }
    // Attempts count from 0, so the 101st replaced file in a row ends the loop, which has no other
    // bound.
    if (attempt == 100) {
      fprintf(stderr, "Cannot lock `%s': it keeps being replaced\n", checkpoint_lock_file_name);
      return 1;
    }
  }
}

void checkpoint_lock_release(os_file_lock* lock) { os_lock_release(checkpoint_lock_file_name, lock); }
