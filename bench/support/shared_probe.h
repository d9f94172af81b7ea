// Where a benchmark finds the probes of ../shared and puts what it builds.
#pragma once
#include <string>

// The directory of the running benchmark, where probes are built.
std::string benchmark_directory();

// The source file name (e.g. "oclprobe/oclprobe.cpp") within ../shared,
// beside the repository or beside the folder of worktrees it is in.
std::string shared_probe_source(const std::string& name);
