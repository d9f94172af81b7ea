/*
 * Makes scratch directories and streams for tests, and reads, writes and splits text. A temp_dir
 * whose creation failed keeps an empty path, which its destructor takes as nothing to remove.
 * Windows and POSIX variants of the system calls are chosen at compile time; the rest is shared.
 */
#include "support/temp_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <sys/stat.h>
#endif

#ifdef _WIN32
temp_dir::temp_dir() {
  // The system's temporary folder, and a name no other test holds.
  std::error_code ignored;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ignored);
  static unsigned serial = 0;
  // The process id separates test processes and the serial separates directories within one;
  // create_directory returns false for a name already taken, so the next attempt uses the next
  // serial.
  for (int attempt = 0; attempt < 100; attempt++) {
    const std::filesystem::path candidate =
        base / ("corvane-test-" + std::to_string(_getpid()) + "-" + std::to_string(serial++));
    if (std::filesystem::create_directory(candidate, ignored)) {
      path = candidate.generic_string();
      return;
    }
  }
}
#else
temp_dir::temp_dir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable buffer ending in a NUL.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data())) path = buffer.data();
}
#endif

temp_dir::~temp_dir() {
  if (path.empty()) return;
  std::error_code ignored;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto& entry : std::filesystem::recursive_directory_iterator(path, ignored))
    if (entry.is_directory(ignored))
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  // The iterator yields only what lies below path, not path itself.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(path, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  // A file that cannot be opened reads as "", the same as an empty one.
  contents << in.rdbuf();
  return contents.str();
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

#ifdef _WIN32
FILE* temporary_stream() {
  wchar_t folder[MAX_PATH + 1], name[MAX_PATH + 1];
  // With 0 as the number, GetTempFileNameW creates the file to claim its name, so the open below
  // must accept an existing file.
  if (!GetTempPathW(MAX_PATH + 1, folder) || !GetTempFileNameW(folder, L"cvt", 0, name)) return nullptr;
  HANDLE handle = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY);
  if (descriptor < 0) {
    // The descriptor owns the handle only once _open_osfhandle succeeds; until then it is closed
    // by hand.
    CloseHandle(handle);
    return nullptr;
  }
  return _fdopen(descriptor, "w+b");
}
int make_directory(const std::string& path) { return _mkdir(path.c_str()); }
void set_environment(const char* name, const char* value) { _putenv_s(name, value); }
// _putenv_s removes a variable when given an empty value.
void unset_environment(const char* name) { _putenv_s(name, ""); }
#else
FILE* temporary_stream() { return tmpfile(); }
int make_directory(const std::string& path) { return mkdir(path.c_str(), 0755); }
void set_environment(const char* name, const char* value) { setenv(name, value, 1); }
void unset_environment(const char* name) { unsetenv(name); }
#endif

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  // A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string line_starting(const std::string& text, const std::string& prefix) {
  for (const std::string& line : split_lines(text))
    if (line.starts_with(prefix)) return line;
  return "";
}
