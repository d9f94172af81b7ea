/*
 * Gives tests a scratch directory and small helpers for files and text. A directory that could not
 * be created leaves path empty, and a file that cannot be opened reads as an empty string.
 */
#include "support/temp_files.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

temp_dir::temp_dir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data())) path = buffer.data();
}

temp_dir::~temp_dir() {
  if (path.empty()) return;
  std::error_code ignored;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto& entry : std::filesystem::recursive_directory_iterator(path, ignored))
    if (entry.is_directory(ignored))
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  // The iteration above does not visit path itself, and removing its entries needs write
  // permission on it.
  std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(path, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Empty lines inside the text are kept, but a final newline adds none: a\n\nb\n gives a, an empty
// line and b.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string line_starting(const std::string& text, const std::string& prefix) {
  for (const std::string& line : split_lines(text))
    if (line.starts_with(prefix)) return line;
  return "";
}
