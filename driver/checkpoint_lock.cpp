#include "driver/checkpoint_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/file_names.h"

int checkpoint_lock_refused() {
  fprintf(stderr, "Another run is using %s in this directory (it holds `%s'); not started\n", checkpoint_file_name,
          checkpoint_lock_file_name);
  return 1;
}

bool checkpoint_lock_held_elsewhere() {
  int fd = open(checkpoint_lock_file_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

int checkpoint_lock_take(int* lock_fd) {
  // A lock file that its holder removed at its end is no lock any more:
  // take the one that now stands under the name.
  for (int attempt = 0;; attempt++) {
    int fd = open(checkpoint_lock_file_name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      fprintf(stderr, "Cannot write lock file `%s': %s\n", checkpoint_lock_file_name, strerror(errno));
      return 1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int error = errno;
      close(fd);
      if (error == EWOULDBLOCK) return checkpoint_lock_refused();
      fprintf(stderr, "Cannot lock `%s': %s\n", checkpoint_lock_file_name, strerror(error));
      return 1;
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(checkpoint_lock_file_name, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      *lock_fd = fd;
      break;
    }
    close(fd);
    if (attempt == 100) {
      fprintf(stderr, "Cannot lock `%s': it keeps being replaced\n", checkpoint_lock_file_name);
      return 1;
    }
  }
  return -1;
}

void checkpoint_lock_release(int* lock_fd) {
  if (*lock_fd >= 0) {
    // Removed while still held: a run that opened it meanwhile sees that it
    // is gone and takes a new one.
    unlink(checkpoint_lock_file_name);
    close(*lock_fd);
    *lock_fd = -1;
  }
}
