// The Windows form of base/os_files.h: UTF-8 names through the wide calls.
#include "base/os_files.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

std::wstring os_wide(const char* utf8) {
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  if (length <= 0) return std::wstring();
  std::wstring wide(size_t(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), length);
  wide.resize(size_t(length) - 1);
  return wide;
}

std::wstring os_command_line_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring text = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      backslashes++;
      continue;
    }
    text.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    text += c;
  }
  text.append(2 * backslashes, L'\\');
  return text + L"\"";
}

std::string os_utf8(const wchar_t* wide) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return std::string();
  std::string utf8(size_t(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), length, nullptr, nullptr);
  utf8.resize(size_t(length) - 1);
  return utf8;
}

int os_errno_of(unsigned long win32_error) {
  switch (win32_error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    default: return EIO;
  }
}

namespace {

// The errno Linux gives for a failed open of name, where Windows's error
// says less: a directory is access denied there, and a path through a file
// is a path not found.
int open_errno(const char* name, int error) {
  if (error != EACCES && error != ENOENT) return error;
  std::wstring path = os_wide(name);
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (error == EACCES) return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : error;
  for (size_t slash = path.find_last_of(L"/\\"); slash != std::wstring::npos && slash > 0;
       slash = path.find_last_of(L"/\\", slash - 1)) {
    const DWORD above = GetFileAttributesW(path.substr(0, slash).c_str());
    if (above == INVALID_FILE_ATTRIBUTES) continue;
    return above & FILE_ATTRIBUTE_DIRECTORY ? ENOENT : ENOTDIR;
  }
  return error;
}

}  // namespace

FILE* os_fopen(const char* name, const char* mode) {
  // Always binary: the files hold the same bytes as on Linux (lines end in
  // LF), and the readers accept a CR before it themselves.
  std::wstring wide_mode = os_wide(mode);
  if (wide_mode.find(L'b') == std::wstring::npos) wide_mode += L'b';
  // Not inherited by the processes the program starts.
  wide_mode += L'N';
  FILE* file = _wfopen(os_wide(name).c_str(), wide_mode.c_str());
  if (!file) errno = open_errno(name, errno);
  return file;
}

ptrdiff_t os_read_line(char** buffer, size_t* capacity, FILE* file) {
  size_t length = 0;
  _lock_file(file);
  for (int c; (c = _getc_nolock(file)) != EOF;) {
    // Room for this byte and the terminating NUL.
    if (length + 2 > *capacity) {
      const size_t grown = *capacity < 128 ? 128 : 2 * *capacity;
      char* larger = static_cast<char*>(realloc(*buffer, grown));
      if (!larger) {
        _unlock_file(file);
        errno = ENOMEM;
        return -1;
      }
      *buffer = larger;
      *capacity = grown;
    }
    (*buffer)[length++] = char(c);
    if (c == '\n') break;
  }
  _unlock_file(file);
  if (length == 0) return -1;
  (*buffer)[length] = '\0';
  return ptrdiff_t(length);
}

int os_readable(const char* name) {
  const DWORD attributes = GetFileAttributesW(os_wide(name).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return os_errno_of(GetLastError());
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
  // Opening for no access at all reads nothing and takes no pipe's place.
  HANDLE handle = CreateFileW(os_wide(name).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return os_errno_of(GetLastError());
  CloseHandle(handle);
  return 0;
}

int os_status(const char* name, os_file_status* status) {
  // An open for attributes only, which directories (backup semantics) and
  // devices such as NUL and CON take too.
  HANDLE handle = CreateFileW(os_wide(name).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return os_errno_of(GetLastError());
  const DWORD type = GetFileType(handle);
  BY_HANDLE_FILE_INFORMATION info = {};
  const bool disk = type == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info);
  CloseHandle(handle);
  if (!disk) {
    *status = {type == FILE_TYPE_CHAR ? os_file_character_device : os_file_other, 0, 0666};
    return 0;
  }
  status->kind = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? os_file_directory : os_file_regular;
  status->size = (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  status->permissions = info.dwFileAttributes & FILE_ATTRIBUTE_READONLY ? 0444 : 0666;
  return 0;
}

bool os_real_path(const char* name, std::string* resolved) {
  HANDLE handle = CreateFileW(os_wide(name).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  wchar_t path[32768];
  const DWORD length = GetFinalPathNameByHandleW(handle, path, DWORD(sizeof path / sizeof path[0]), 0);
  CloseHandle(handle);
  if (length == 0 || length >= sizeof path / sizeof path[0]) return false;
  std::wstring final_path(path, length);
  // The prefixes the call puts before a drive letter and a share go:
  // other calls take the plain names.
  if (final_path.rfind(L"\\\\?\\UNC\\", 0) == 0)
    final_path = L"\\\\" + final_path.substr(8);
  else if (final_path.rfind(L"\\\\?\\", 0) == 0)
    final_path = final_path.substr(4);
  *resolved = os_utf8(final_path.c_str());
  return true;
}

bool os_is_link(const char* name) {
  const DWORD attributes = GetFileAttributesW(os_wide(name).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

FILE* os_create_replacement(const char* name, int permissions) {
  const std::wstring wide = os_wide(name);
  // Whatever file stands under the name goes first; should it be a
  // directory, the exclusive create below fails and says so.
  DeleteFileW(wide.c_str());
  // Windows keeps no mode bits: a file without write permission is made
  // read-only, which binds only later opens, not this one.
  const bool read_only = permissions != -1 && !(permissions & 0222);
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              (read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL) | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = open_errno(name, os_errno_of(GetLastError()));
    return nullptr;
  }
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  FILE* out = descriptor >= 0 ? _fdopen(descriptor, "wb") : nullptr;
  if (!out) {
    const int error_number = errno ? errno : EMFILE;
    if (descriptor >= 0)
      _close(descriptor);
    else
      CloseHandle(handle);
    SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(wide.c_str());
    errno = error_number;
  }
  return out;
}

int os_sync_file(FILE* file) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  return FlushFileBuffers(handle) ? 0 : os_errno_of(GetLastError());
}

int os_rename_over(const char* from, const char* to, const char*) {
  const std::wstring wide_to = os_wide(to);
  // The move returns once it is on disk.
  if (MoveFileExW(os_wide(from).c_str(), wide_to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
  const DWORD code = GetLastError();
  // A directory in the target's place is refused as access denied.
  const DWORD attributes = GetFileAttributesW(wide_to.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : os_errno_of(code);
}

int os_remove(const char* name) {
  const std::wstring wide = os_wide(name);
  // A read-only file is removed as on Linux, where only the directory counts.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
    SetFileAttributesW(wide.c_str(), attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
  return DeleteFileW(wide.c_str()) ? 0 : os_errno_of(GetLastError());
}

int os_truncate(const char* name, uint64_t length) {
  HANDLE handle = CreateFileW(os_wide(name).c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return os_errno_of(GetLastError());
  LARGE_INTEGER position;
  position.QuadPart = LONGLONG(length);
  int error = 0;
  if (!SetFilePointerEx(handle, position, nullptr, FILE_BEGIN) || !SetEndOfFile(handle))
    error = os_errno_of(GetLastError());
  CloseHandle(handle);
  return error;
}

int os_append_whole(const char* name, const char* data, size_t length) {
  // FILE_APPEND_DATA alone: every write goes to the end of the file, also
  // with another writer, as O_APPEND does.
  HANDLE handle = CreateFileW(os_wide(name).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return open_errno(name, os_errno_of(GetLastError()));
  LARGE_INTEGER before;
  const bool regular = GetFileType(handle) == FILE_TYPE_DISK && GetFileSizeEx(handle, &before);
  size_t written = 0;
  int error = 0;
  while (written < length) {
    const DWORD step_length = length - written < (1u << 30) ? DWORD(length - written) : DWORD(1u << 30);
    DWORD step = 0;
    if (!WriteFile(handle, data + written, step_length, &step, nullptr)) {
      error = os_errno_of(GetLastError());
      break;
    }
    if (step == 0) {
      error = ENOSPC;
      break;
    }
    written += step;
  }
  CloseHandle(handle);
  // Should the cut fail too, the next run's resume cuts the file back to
  // its checkpoint's length anyway.
  if (error != 0 && written > 0 && regular) os_truncate(name, uint64_t(before.QuadPart));
  return error;
}

namespace {

// Every open of the lock file shares delete, so that its holder can remove
// it while another run has it open.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool same_file_id(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION first, second;
  return GetFileInformationByHandle(a, &first) && GetFileInformationByHandle(b, &second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

bool lock_whole(HANDLE handle, DWORD* error) {
  OVERLAPPED at = {};
  if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at)) return true;
  *error = GetLastError();
  return false;
}

}  // namespace

os_lock_outcome os_lock_take(const char* name, os_file_lock* lock, int* error) {
  const std::wstring wide = os_wide(name);
  HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A lock file its holder has just removed stays until that holder lets
    // go of it, and opens fail meanwhile.
    if (code == ERROR_ACCESS_DENIED && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES &&
        !(GetFileAttributesW(wide.c_str()) & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY))) {
      Sleep(10);
      return os_lock_replaced;
    }
    *error = os_errno_of(code);
    return os_lock_no_file;
  }
  DWORD code = 0;
  if (!lock_whole(handle, &code)) {
    CloseHandle(handle);
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return os_lock_busy;
    *error = os_errno_of(code);
    return os_lock_failed;
  }
  HANDLE named = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  const bool same = named != INVALID_HANDLE_VALUE && same_file_id(handle, named);
  if (named != INVALID_HANDLE_VALUE) CloseHandle(named);
  if (!same) {
    CloseHandle(handle);
    return os_lock_replaced;
  }
  lock->handle = reinterpret_cast<intptr_t>(handle);
  return os_lock_taken;
}

bool os_lock_held_elsewhere(const char* name) {
  HANDLE handle = CreateFileW(os_wide(name).c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD code = 0;
  bool held = false;
  if (lock_whole(handle, &code)) {
    OVERLAPPED at = {};
    UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &at);
  } else {
    held = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING;
  }
  CloseHandle(handle);
  return held;
}

void os_lock_release(const char* name, os_file_lock* lock) {
  if (lock->handle == -1) return;
  DeleteFileW(os_wide(name).c_str());
  CloseHandle(reinterpret_cast<HANDLE>(lock->handle));
  lock->handle = -1;
}

std::string os_current_directory() {
  wchar_t buffer[32768];
  const DWORD length = GetCurrentDirectoryW(DWORD(sizeof buffer / sizeof buffer[0]), buffer);
  if (length == 0 || length >= sizeof buffer / sizeof buffer[0]) return ".";
  return os_utf8(buffer);
}

int os_make_directory(const char* name) {
  if (CreateDirectoryW(os_wide(name).c_str(), nullptr)) return 0;
  const DWORD code = GetLastError();
  return code == ERROR_ALREADY_EXISTS ? 0 : os_errno_of(code);
}

int os_change_directory(const char* name) {
  return SetCurrentDirectoryW(os_wide(name).c_str()) ? 0 : os_errno_of(GetLastError());
}

void os_utf8_arguments(int* argc, char*** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide) return;
  // Kept for the whole process, as main's own arguments are.
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  texts.clear();
  for (int i = 0; i < count; i++) texts.push_back(os_utf8(wide[i]));
  LocalFree(wide);
  pointers.clear();
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  *argc = count;
  *argv = pointers.data();
  // The console shows the UTF-8 the program prints; the standard streams
  // write LF line ends, as on Linux, also when they go to a file.
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}
