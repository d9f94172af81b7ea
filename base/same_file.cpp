/*
 * Decides whether two names mean one file, by device and inode when both exist and by resolved
 * name when neither does. resolved_path tries the system's realpath first, then follows dangling
 * links, then resolves just the directory, and falls back to text alone.
 */
#include "base/same_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "base/file_replace.h"

namespace {

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buffer[PATH_MAX];
  std::string here = getcwd(buffer, sizeof buffer) ? buffer : ".";
  return here + "/" + path;
}

// "." and ".." worked out on the text of an absolute name.
std::string lexically_normal(const std::string& path) {
  // Works as a stack of names: "/a/./b/../c" pushes a and b, drops b at "..", pushes c and gives
  // "/a/c". A ".." at the root has nothing to drop and is ignored.
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(at, slash - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = slash + 1;
  }
  std::string normal;
  for (const std::string& part : parts) normal += "/" + part;
  return normal.empty() ? "/" : normal;
}

std::string last_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string resolved_path(const std::string& path) {
  std::string name = path;
  // A dangling link is followed by hand: a file made under its name goes
  // where it points. The bound stops a loop of links, as the system does.
  for (int depth = 0; depth < 40; depth++) {
    char* real = realpath(name.c_str(), nullptr);
    if (real) {
      std::string resolved = real;
      free(real);
      return resolved;
    }
    struct stat info;
    // A name that is missing or is no link ends the chase; its directory is resolved below.
    if (lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
    char target[PATH_MAX];
    ssize_t length = readlink(name.c_str(), target, sizeof target - 1);
    if (length < 0) break;
    // readlink does not terminate the text, which is why one byte was held back.
    target[length] = '\0';
    // A relative target counts from the link's own directory, not from the working directory.
    name = target[0] == '/' ? std::string(target) : directory_of(name) + "/" + target;
  }
  const std::string directory = directory_of(name);
  if (char* real = realpath(directory.c_str(), nullptr)) {
    std::string resolved = real;
    free(real);
    // The root is emptied first so that the result is "/x" and not "//x".
    return (resolved == "/" ? "" : resolved) + "/" + last_name(name);
  }
  return lexically_normal(absolute(name));
}

bool same_file(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  struct stat first, second;
  const bool first_exists = stat(a.c_str(), &first) == 0, second_exists = stat(b.c_str(), &second) == 0;
  if (first_exists && second_exists) return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  // A file that exists cannot be the one that does not.
  if (first_exists || second_exists) return false;
  return resolved_path(a) == resolved_path(b);
}
