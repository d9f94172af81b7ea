// Whether the files a run reads and writes can be, before it starts: each
// check answers without making or changing anything (links followed).
#pragma once
#include <cstdint>
#include <string>

// The whole file into text; 0, or the errno of the failure.
int read_whole_file(const char* file_name, std::string* text);
// 0 when a new file can be made in the directory of path, else the errno.
int directory_writable(const std::string& path);
// 0 when the file that is replaced by a rename beside it can be replaced,
// or, when it is a device or pipe, written; else the errno.
int replaceable(const std::string& path);
// 0 when lines can be appended to the file; else the errno.
int appendable(const std::string& path);
bool is_regular_file(const std::string& path);
// The length of the file, or 0 for none or one that is not a regular file
// (a device, a pipe).
uint64_t regular_file_length(const std::string& path);
