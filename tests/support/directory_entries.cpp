/*
 * Reads the directory once into a set, so the names come back sorted whatever order the file
 * system lists them in.
 */
#include "support/directory_entries.h"

#include <dirent.h>

std::set<std::string> directory_entries(const std::string& path) {
  std::set<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
  }
  return names;
}
