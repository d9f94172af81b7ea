// The names in a directory, for tests that must see what a run left behind.
#pragma once
#include <set>
#include <string>

// Every entry but "." and ".."; empty when the directory cannot be read.
std::set<std::string> directory_entries(const std::string& path);
