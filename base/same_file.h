// Whether two names stand for one file: the test that keeps a run from
// writing over its own input, factors or checkpoint under another name.
#pragma once
#include <string>

// The absolute name a path stands for, with every symbolic link resolved,
// also where the file itself does not exist (yet): the directory's real
// path and the last name, or what a dangling link there points at. Where
// even the directory is missing, the absolute name with "." and ".."
// worked out by text.
std::string resolved_path(const std::string& path);

// True when a and b name the same file: the same device and inode where
// both exist, the same resolved path where neither does. An empty name is
// no file.
bool same_file(const std::string& a, const std::string& b);
