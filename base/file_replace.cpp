#include "base/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

// A rename is durable only once the directory entry itself is on disk; a
// failure here costs durability, not the file, so it is not reported.
void sync_directory_of(const char* path) {
  int descriptor = open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  fsync(descriptor);
  close(descriptor);
}

file_replace_result failed(file_replace_step step, int error_number, const char* temporary) {
  unlink(temporary);
  return {step, error_number};
}

}  // namespace

file_replace_result replace_file_atomically(const char* target, const char* temporary, int permissions,
                                            file_replace_writer_fn writer, void* context) {
  // Whatever stands under the fixed name goes first; should it be a
  // directory, the exclusive create below fails and reports it.
  unlink(temporary);
  mode_t create_mode = permissions == replace_default_permissions ? 0666 : 0600;
  int descriptor = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
  if (descriptor < 0) return {file_replace_create, errno};
  if (permissions != replace_default_permissions && fchmod(descriptor, mode_t(permissions)) != 0) {
    int error_number = errno;
    close(descriptor);
    return failed(file_replace_create, error_number, temporary);
  }
  FILE* out = fdopen(descriptor, "w");
  if (!out) {
    int error_number = errno;
    close(descriptor);
    return failed(file_replace_create, error_number, temporary);
  }
  errno = 0;
  bool written = writer(out, context);
  int error_number = errno;
  file_replace_step step = file_replace_done;
  if (!written || ferror(out)) {
    // A writer that refused for a reason of its own left no stream error.
    step = file_replace_write;
    error_number = ferror(out) ? (error_number ? error_number : EIO) : 0;
  } else if (fflush(out) != 0) {
    step = file_replace_write, error_number = errno;
  } else if (fsync(descriptor) != 0) {
    step = file_replace_sync, error_number = errno;
  }
  if (fclose(out) != 0 && step == file_replace_done) step = file_replace_write, error_number = errno;
  if (step != file_replace_done) return failed(step, error_number, temporary);
  if (rename(temporary, target) != 0) return failed(file_replace_rename, errno, temporary);
  sync_directory_of(target);
  return {file_replace_done, 0};
}
