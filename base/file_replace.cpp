/*
 * Replaces a file so that the target's name is touched only by the last step: the writer fills a
 * temporary file, which is flushed, synced and closed, then renamed over the target. The result
 * names the step that failed, with its error number; once the temporary file has been created, a
 * failure removes it. directory_of gives the rename the target's directory.
 */
#include "base/file_replace.h"

#include <cerrno>
#include <string>

#include "base/os_files.h"

std::string directory_of(const std::string& path) {
#ifdef _WIN32
  // Either slash separates, and "C:name" lies in drive C's current directory.
  const size_t slash = path.find_last_of("/\\");
  const bool drive = path.size() >= 2 && path[1] == ':';
  if (slash == std::string::npos) return drive ? path.substr(0, 2) + "." : ".";
  // A root keeps its slash: "C:\x" gives "C:\", since "C:" alone would mean the drive's current
  // directory.
  if (slash == 0 || (drive && slash == 2)) return path.substr(0, slash + 1);
  return path.substr(0, slash);
#else
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
#endif
}

namespace {

file_replace_result failed(file_replace_step step, int error_number, const char* temporary) {
  os_remove(temporary);
  return {step, error_number};
}

}  // namespace

file_replace_result replace_file_atomically(const char* target, const char* temporary, int permissions,
                                            file_replace_writer_fn writer, void* context) {
  static_assert(replace_default_permissions == -1);
  FILE* out = os_create_replacement(temporary, permissions);
  if (!out) return {file_replace_create, errno};
  errno = 0;
  bool written = writer(out, context);
  int error_number = errno;
  file_replace_step step = file_replace_done;
  if (!written || ferror(out)) {
    // A writer that refused for a reason of its own left no stream error.
    step = file_replace_write;
    // So file_replace_write with error number 0 means that the writer itself refused.
    error_number = ferror(out) ? (error_number ? error_number : EIO) : 0;
  } else if (fflush(out) != 0) {
    step = file_replace_write, error_number = errno;
  } else if (int error = os_sync_file(out); error != 0) {
    step = file_replace_sync, error_number = error;
  }
  // The file is closed whatever failed before, but a failing close counts only when nothing else
  // did, so the first failure is the one reported.
  if (fclose(out) != 0 && step == file_replace_done) step = file_replace_write, error_number = errno;
  if (step != file_replace_done) return failed(step, error_number, temporary);
  if (int error = os_rename_over(temporary, target, directory_of(target).c_str()); error != 0)
    return failed(file_replace_rename, error, temporary);
  return {file_replace_done, 0};
}
