// The Windows form of base/same_file.h: one file is one volume serial number
// and file index; names of files not there are compared as full paths,
// without regard to case, as the file system does.
#include "base/same_file.h"

#include <windows.h>

#include "base/os_files.h"

std::string resolved_path(const std::string& path) {
  const std::wstring wide = os_wide(path.c_str());
  // Without a buffer the call returns the size needed, terminating null included: 5 for C:\a. The
  // second call returns 4, the length without it, so the resize drops the null.
  const DWORD length = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (length == 0) return path;
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(wide.c_str(), length, full.data(), nullptr);
  full.resize(written);
  for (wchar_t& c : full)
    if (c == L'/') c = L'\\';
  return os_utf8(full.c_str());
}

namespace {

// Asks for attributes only and shares everything, so a file already open elsewhere can still be
// identified; FILE_FLAG_BACKUP_SEMANTICS lets directories open too.
HANDLE open_for_identity(const std::string& name) {
  return CreateFileW(os_wide(name.c_str()).c_str(), FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  // Settles equal names without touching the disk, whether or not the file exists.
  if (a == b) return true;
  HANDLE first = open_for_identity(a), second = open_for_identity(b);
  const bool first_exists = first != INVALID_HANDLE_VALUE, second_exists = second != INVALID_HANDLE_VALUE;
  bool same = false;
  if (first_exists && second_exists) {
    BY_HANDLE_FILE_INFORMATION one, other;
    // A file index is unique only within its volume, so the serial number and both index halves
    // must match.
    same = GetFileInformationByHandle(first, &one) && GetFileInformationByHandle(second, &other) &&
           one.dwVolumeSerialNumber == other.dwVolumeSerialNumber && one.nFileIndexHigh == other.nFileIndexHigh &&
           one.nFileIndexLow == other.nFileIndexLow;
  } else if (!first_exists && !second_exists) {
    const std::wstring x = os_wide(resolved_path(a).c_str()), y = os_wide(resolved_path(b).c_str());
    // The result is nonzero for unequal strings too, hence the comparison with CSTR_EQUAL.
    same = CompareStringOrdinal(x.c_str(), int(x.size()), y.c_str(), int(y.size()), TRUE) == CSTR_EQUAL;
  }
  if (first_exists) CloseHandle(first);
  if (second_exists) CloseHandle(second);
  return same;
}
