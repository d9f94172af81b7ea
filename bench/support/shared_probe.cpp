/*
 * Finds the running program's folder through /proc and a probe's source by trying two places
 * relative to the source tree.
 */
#include "support/shared_probe.h"

#include <unistd.h>

#include <cstring>

std::string benchmark_directory() {
  char path[4096];
  // readlink adds no terminator, so one byte stays free for it.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  path[length] = 0;
  if (char* slash = std::strrchr(path, '/')) *slash = 0;
  return path;
}

std::string shared_probe_source(const std::string& name) {
  const std::string beside = CORVANE_SOURCE_DIR "/../shared/" + name;
  if (access(beside.c_str(), R_OK) == 0) return beside;
  return CORVANE_SOURCE_DIR "/../../shared/" + name;
}
