// The Windows form of base/file_checks.h.
#include "base/file_checks.h"

#include <windows.h>

#include <cerrno>

#include "base/file_hash.h"
#include "base/file_replace.h"
#include "base/os_files.h"

// The text is cleared before the file is opened, so a failed open leaves it empty; a read that
// fails midway leaves the blocks read until then.
int read_whole_file(const char* file_name, std::string* text) {
  text->clear();
  return read_file_blocks(file_name, [text](const char* data, size_t length) { text->append(data, length); });
}

int directory_writable(const std::string& path) {
  // Windows answers whether a file can be made only by the try: a probe
  // that the system removes as it is closed.
  const std::string directory = directory_of(path);
  os_file_status status;
  if (int error = os_status(directory.c_str(), &status); error != 0) return error;
  if (status.kind != os_file_directory) return ENOTDIR;
  // The process id in the name keeps the probes of two runs in one directory apart.
  const std::string probe = directory + "\\.corvane-probe-" + std::to_string(GetCurrentProcessId());
  HANDLE handle = CreateFileW(os_wide(probe.c_str()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // CREATE_NEW never opens a file that is already there; a probe name already taken counts as a
    // yes.
    return code == ERROR_FILE_EXISTS ? 0 : os_errno_of(code);
  }
  CloseHandle(handle);
  return 0;
}

namespace {

// Whether the existing file can be opened for writing; changes nothing.
int opens_for_writing(const std::string& path) {
  // OPEN_EXISTING makes no file and append access cuts none short; the full sharing lets a file be
  // opened that another handle is using, if that handle shares writing too.
  HANDLE handle = CreateFileW(os_wide(path.c_str()).c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return os_errno_of(GetLastError());
  CloseHandle(handle);
  return 0;
}

}  // namespace

// A missing file, like a regular one, needs a directory that takes new files, since the rename
// brings a new file in there; a device or pipe is opened itself.
int replaceable(const std::string& path) {
  os_file_status status;
  if (int error = os_status(path.c_str(), &status); error != 0)
    return error == ENOENT ? directory_writable(path) : error;
  if (status.kind == os_file_directory) return EISDIR;
  if (status.kind != os_file_regular) return opens_for_writing(path);
  // A read-only file cannot be moved over.
  if (!(status.permissions & 0222)) return EACCES;
  return directory_writable(path);
}

// Unlike in replaceable, an existing file is opened itself and its directory is not probed, as
// appending makes no new file there; only a missing file needs the directory.
int appendable(const std::string& path) {
  os_file_status status;
  if (int error = os_status(path.c_str(), &status); error != 0)
    return error == ENOENT ? directory_writable(path) : error;
  if (status.kind == os_file_directory) return EISDIR;
  return opens_for_writing(path);
}

bool is_regular_file(const std::string& path) {
  os_file_status status;
  return !path.empty() && os_status(path.c_str(), &status) == 0 && status.kind == os_file_regular;
}

// An empty regular file gives 0 as well, so 0 does not tell whether the file exists.
uint64_t regular_file_length(const std::string& path) {
  os_file_status status;
  if (os_status(path.c_str(), &status) != 0 || status.kind != os_file_regular) return 0;
  return status.size;
}
