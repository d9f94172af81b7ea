// Ways to make a directory refuse a file, for tests of write failures.
// Root ignores directory permissions, so a run meant to meet them drops to
// nobody; the fallback puts a directory where the temporary file must go,
// which stops root as well.
#pragma once
#include <string>
#include <vector>

#include "support/run_program.h"

struct unwritable_way {
  const char* name;
  bool unprivileged;  // a read-only directory, met by a run as nobody
};

// The fallback always, the read-only directory when a run can drop to an
// unprivileged user.
std::vector<unwritable_way> unwritable_ways();

// Runs program, as nobody when unprivileged and this process is root.
program_result run_as(bool unprivileged, const std::string& program, const std::vector<std::string>& arguments,
                      const run_options& options);

// Makes directory refuse the temporary file `temporary` for the given way,
// and takes that back.
void block(const unwritable_way& way, const std::string& directory, const std::string& temporary);
void unblock(const unwritable_way& way, const std::string& directory, const std::string& temporary);

// A directory that an unprivileged run may write in (mkdir alone would
// leave the umask's bits out).
void open_to_all(const std::string& path);
