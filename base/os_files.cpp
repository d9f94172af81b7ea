/*
 * Carries out file operations by name through POSIX calls, turning a failure into a returned
 * errno, a false or null result, or a lock outcome. Replacing a file takes an order of calls:
 * os_create_replacement opens a fresh temporary, the caller writes it, os_sync_file puts it on
 * disk and os_rename_over moves it into place. The run lock is an flock on a named file, whose
 * descriptor passes from os_lock_take to os_lock_release in os_file_lock.
 */
#include "base/os_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/os_services.h"

FILE* os_fopen(const char* name, const char* mode) { return fopen(name, mode); }

ptrdiff_t os_read_line(char** buffer, size_t* capacity, FILE* file) { return getline(buffer, capacity, file); }

int os_readable(const char* name) { return access(name, R_OK) == 0 ? 0 : errno; }

int os_status(const char* name, os_file_status* status) {
  struct stat info;
  if (stat(name, &info) != 0) return errno;
  status->kind = S_ISREG(info.st_mode)   ? os_file_regular
                 : S_ISDIR(info.st_mode) ? os_file_directory
                 : S_ISCHR(info.st_mode) ? os_file_character_device
                                         : os_file_other;
  status->size = uint64_t(info.st_size);
  // Masks off the file type bits: a mode of 0100644 leaves 0644.
  status->permissions = int(info.st_mode & 07777);
  return 0;
}

bool os_real_path(const char* name, std::string* resolved) {
  char* real = realpath(name, nullptr);
  if (!real) return false;
  *resolved = real;
  free(real);
  return true;
}

bool os_is_link(const char* name) {
  struct stat info;
  return lstat(name, &info) == 0 && S_ISLNK(info.st_mode);
}

FILE* os_create_replacement(const char* name, int permissions) {
  // Should a directory stand there, the exclusive create fails and says so.
  unlink(name);
  // Exact permissions start from 0600, so nobody else can open the file before fchmod sets them.
  // The umask does not touch fchmod: 0664 stays 0664 under a umask of 022, where open would make
  // it 0644.
  mode_t create_mode = permissions == -1 ? 0666 : 0600;
  int descriptor = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
  if (descriptor < 0) return nullptr;
  FILE* out = nullptr;
  if (permissions == -1 || fchmod(descriptor, mode_t(permissions)) == 0) out = fdopen(descriptor, "w");
  if (!out) {
    // Saved first, as close and unlink may overwrite errno.
    int error_number = errno;
    close(descriptor);
    unlink(name);
    errno = error_number;
  }
  return out;
}

// fsync covers only what the stream has already handed to the kernel, so buffered output needs an
// fflush before this call.
int os_sync_file(FILE* file) { return fsync(fileno(file)) == 0 ? 0 : errno; }

int os_rename_over(const char* from, const char* to, const char* directory) {
  if (rename(from, to) != 0) return errno;
  // A rename is durable only once the directory entry itself is on disk; a
  // failure here costs durability, not the file, so it is not reported.
  int descriptor = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor >= 0) {
    fsync(descriptor);
    close(descriptor);
  }
  return 0;
}

int os_remove(const char* name) { return unlink(name) == 0 ? 0 : errno; }

int os_truncate(const char* name, uint64_t length) {
  return truncate(name, off_t(length)) == 0 ? 0 : errno;
}

int os_append_whole(const char* name, const char* data, size_t length) {
  int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  struct stat before;
  // Only a regular file has an old end to go back to: if 25 of 40 bytes reach a file of 100, it is
  // cut back to 100.
  const bool regular = fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
  size_t written = 0;
  int error = os_write_all(fd, data, length, &written);
  // Should the cut fail too, the next run's resume cuts the file back to
  // its checkpoint's length anyway.
  if (error != 0 && written > 0 && regular) {
    int cut = ftruncate(fd, before.st_size);
    (void)cut;
  }
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

os_lock_outcome os_lock_take(const char* name, os_file_lock* lock, int* error) {
  int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    *error = errno;
    return os_lock_no_file;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno;
    close(fd);
    // Tests the saved value, since close may have changed errno.
    return *error == EWOULDBLOCK ? os_lock_busy : os_lock_failed;
  }
  // A lock file that its holder removed at its end is no lock any more.
  struct stat held, named;
  // Device and inode together identify a file, so a match means the name still leads to the one
  // locked here.
  if (fstat(fd, &held) == 0 && stat(name, &named) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino) {
    lock->handle = fd;
    return os_lock_taken;
  }
  close(fd);
  return os_lock_replaced;
}

bool os_lock_held_elsewhere(const char* name) {
  int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A free lock is taken here for a moment; the close drops it again.
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

void os_lock_release(const char* name, os_file_lock* lock) {
  if (lock->handle < 0) return;
  // Closing first would let another run lock this file and then lose its name, and a third could
  // lock a new file beside it.
  unlink(name);
  close(int(lock->handle));
  lock->handle = -1;
}

std::string os_current_directory() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? buffer : ".";
}

int os_make_directory(const char* name) { return mkdir(name, 0777) == 0 || errno == EEXIST ? 0 : errno; }

int os_change_directory(const char* name) { return chdir(name) == 0 ? 0 : errno; }

void os_utf8_arguments(int*, char***) {}
