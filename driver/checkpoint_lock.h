// The lock file beside the checkpoint, held (flock, LockFileEx) for the whole run, that
// keeps a second run out of the same directory.
#pragma once

#include "base/file_names.h"
#include "base/os_files.h"

// Whether a running program holds the lock; makes nothing.
bool checkpoint_lock_held_elsewhere();
// The line that refuses a run because another holds the lock; returns 1.
int checkpoint_lock_refused();
// Takes the lock into *lock, refusing when another run holds it. A lock
// file that its holder removed at its end is no lock any more. Returns -1,
// or 1 after its line.
int checkpoint_lock_take(os_file_lock* lock);
// Removes the lock file and releases the lock, when *lock holds it.
void checkpoint_lock_release(os_file_lock* lock);
