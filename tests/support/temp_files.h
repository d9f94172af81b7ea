// Fresh temporary directories and whole-file reads and writes, for any test.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

// A new empty directory under $TMPDIR, removed with its contents on scope exit.
struct temp_dir {
  std::string path;
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& contents);
bool file_exists(const std::string& path);
// mkdir with mode 0755 where the system keeps modes; 0, or -1 with errno.
int make_directory(const std::string& path);
// tmpfile: an anonymous file open for update, gone once closed. Windows's
// tmpfile makes it in the drive's root under names that processes running
// at once can both take, so there it is made in the temporary folder.
FILE* temporary_stream();
// setenv and unsetenv, which Windows spells _putenv_s.
void set_environment(const char* name, const char* value);
void unset_environment(const char* name);
// Lines of text, without their newline characters.
std::vector<std::string> split_lines(const std::string& text);
// The first line of text that starts with prefix, or "".
std::string line_starting(const std::string& text, const std::string& prefix);
