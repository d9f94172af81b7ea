/*
 * Picks the ways of refusing a file that the current user can exercise, and starts programs so
 * that the chosen way takes effect. A test goes through the list, calls block, then run_as with
 * the way's unprivileged flag, then unblock with the same directory and temporary name.
 */
#include "support/unwritable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace {

bool can_drop_privileges() { return geteuid() != 0 || access("/usr/bin/setpriv", X_OK) == 0; }

}  // namespace

std::vector<unwritable_way> unwritable_ways() {
  std::vector<unwritable_way> ways = {{"a directory in the temporary file's place", false}};
  if (can_drop_privileges())
    ways.push_back({"a read-only directory", true});
  else
    printf("no unprivileged user: only the directory in the temporary file's place is tried\n");
  return ways;
}

program_result run_as(bool unprivileged, const std::string& program, const std::vector<std::string>& arguments,
                      const run_options& options) {
  if (!unprivileged || geteuid() != 0) return run_program(program, arguments, options);
  // setpriv takes its own options first, then the program and its arguments. Clearing the groups
  // matters because root's supplementary groups would otherwise stay with the child.
  std::vector<std::string> wrapped = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", program};
  wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
  return run_program("/usr/bin/setpriv", wrapped, options);
}

void block(const unwritable_way& way, const std::string& directory, const std::string& temporary) {
  if (way.unprivileged)
    chmod(directory.c_str(), 0555);
  else
    mkdir((directory + "/" + temporary).c_str(), 0755);
}

// Sets 0777, not the mode found by block, so it suits directories made by open_to_all.
void unblock(const unwritable_way& way, const std::string& directory, const std::string& temporary) {
  if (way.unprivileged)
    chmod(directory.c_str(), 0777);
  else
    rmdir((directory + "/" + temporary).c_str());
}

void open_to_all(const std::string& path) {
  mkdir(path.c_str(), 0777);
  chmod(path.c_str(), 0777);
}
