/*
 * Turns the answers of stat and faccessat into errno values or plain facts about a path.
 * replaceable and appendable take a missing file as a question about its directory, and otherwise
 * decide by file type.
 */
#include "base/file_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file_hash.h"
#include "base/file_replace.h"

int read_whole_file(const char* file_name, std::string* text) {
  text->clear();
  return read_file_blocks(file_name, [text](const char* data, size_t length) { text->append(data, length); });
}

int directory_writable(const std::string& path) {
  // Making an entry takes both write and search permission on the directory; AT_EACCESS tests the
  // effective IDs, as open does.
  return faccessat(AT_FDCWD, directory_of(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

int replaceable(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return errno == ENOENT ? directory_writable(path) : errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISREG(info.st_mode)) return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
  // A rename needs write permission on the directory, not on the file, and for a link that means
  // the directory of the file it leads to.
  char* resolved = realpath(path.c_str(), nullptr);
  int error = directory_writable(resolved ? resolved : path);
  free(resolved);
  return error;
}

int appendable(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return errno == ENOENT ? directory_writable(path) : errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

bool is_regular_file(const std::string& path) {
  struct stat info;
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

uint64_t regular_file_length(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return uint64_t(info.st_size);
}
