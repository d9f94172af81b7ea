// Replacing a file by new contents so that it holds either its old or its
// new contents, whatever happens: the new contents go to a temporary file
// with a fixed name beside the target, which is renamed over it only once
// complete and on disk.
#pragma once
#include <cstdio>
#include <string>
#include <type_traits>

// Where a replacement stopped; the target is untouched unless done.
enum file_replace_step : int {
  file_replace_done = 0,
  file_replace_create,  // the temporary could not be created
  file_replace_write,   // the writer refused, or a write, flush or close failed
  file_replace_sync,    // the temporary could not be made durable
  file_replace_rename,  // the rename over the target failed
};

struct file_replace_result {
  file_replace_step step;
  int error_number;  // errno of the failed call; 0 when the writer refused
};

// The directory that holds path: what stands before its last slash, "/"
// for a name right under the root, "." for a name without a slash.
std::string directory_of(const std::string& path);

// Writes the new contents to out; false stops the replacement.
using file_replace_writer_fn = bool (*)(FILE* out, void* context);

// The temporary's permissions when the caller gives none: 0666 less the
// umask, as a file made by fopen.
inline constexpr int replace_default_permissions = -1;

// Removes whatever stands under the name temporary (a file left by a killed
// run, or a planted link, which is never followed), creates it afresh and
// exclusively, lets writer fill it, checks every write, flushes it to disk,
// renames it over target and syncs target's directory. temporary must lie
// in target's directory. permissions: exact mode bits for the new file, or
// replace_default_permissions. On any failure the temporary is removed.
file_replace_result replace_file_atomically(const char* target, const char* temporary, int permissions,
                                            file_replace_writer_fn writer, void* context);

// The same with any callable bool(FILE*) as the writer.
template <class write_function>
  requires std::is_invocable_r_v<bool, write_function&, FILE*>
file_replace_result replace_file_atomically(const char* target, const char* temporary, int permissions,
                                            write_function&& write) {
  using function = std::remove_reference_t<write_function>;
  return replace_file_atomically(
      target, temporary, permissions,
      [](FILE* out, void* context) -> bool { return (*static_cast<function*>(context))(out); },
      const_cast<void*>(static_cast<const void*>(&write)));
}
