/*
 * Reads an ABC sieve file into a sorted list of terms, and writes such a list back by way of a
 * temporary file. Reading hands callbacks for the header, the terms and the faulty lines to
 * abc_read_pass; they share one message string, which reaches the caller only when the pass does
 * not complete. Writing settles the real target and its permissions first, then registers the
 * temporary name for removal on a stop, and only then creates and renames the file.
 */
#include "tools/abc_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/file_replace.h"
#include "base/prime_test.h"
#include "base/line_reader.h"
#include "base/os_files.h"
#include "base/stop_requests.h"
#include "search/abc_text.h"

namespace {

std::string quoted(const std::string& name) { return "`" + name + "'"; }

}  // namespace

int read_abc_file(const std::string& name, abc_sieve* sieve, std::string* error) {
  // A caller may pass a used sieve. After a failure it can hold the terms read before the fault,
  // still unsorted.
  sieve->terms.clear();
  sieve->mode = 0;
  // The first fault of the file, if any.
  std::string problem;
  abc_pass_end end = abc_read_pass(
      name.c_str(),
      [&](char mode) {
        sieve->mode = mode;
        if (!mode) problem = "Invalid header in sieve file " + quoted(name);
        return mode != 0;
      },
      [&](const abc_line_term& term, const line_reader& reader) {
        // The header callback must have set the mode by now. The bound of 3 turns away 2, which is
        // prime.
        if (sieve->mode == primorial_char && (term.n < 3 || !is_prime_u32(term.n))) {
          problem = "Primorial n " + std::to_string(term.n) + " on line " + std::to_string(reader.number) +
                    " is not a prime of 3 or above in sieve file " + quoted(name);
          return false;
        }
        sieve->terms.push_back({term.n, term.sign});
        return true;
      },
      [&](abc_line_fault fault, std::string_view bad, const line_reader& reader) {
        const std::string on_line = " on line " + std::to_string(reader.number) + " of sieve file " + quoted(name);
        if (fault == abc_line_nul) problem = "NUL byte" + on_line;
        if (fault == abc_line_bad_n) problem = "Invalid n `" + printable_text(bad) + "'" + on_line;
        if (fault == abc_line_bad_sign) problem = "Invalid sign `" + printable_text(bad) + "'" + on_line;
        if (fault == abc_line_no_sign) problem = "Term " + printable_text(bad) + " without a sign" + on_line;
      });
  if (end == abc_pass_cannot_open) {
    *error = "Cannot open sieve file " + quoted(name) + ": " + strerror(errno);
    return -1;
  }
  // Replaces any message a callback left, since errno tells why the pass ended.
  if (end == abc_pass_read_error) problem = "Error reading sieve file " + quoted(name) + ": " + strerror(errno);
  if (end != abc_pass_complete) {
    *error = problem;
    return -1;
  }
  // unique drops only neighbouring repeats, so the sort must come first: (7,1), (5,-1), (7,1)
  // becomes (5,-1), (7,1).
  std::sort(sieve->terms.begin(), sieve->terms.end());
  sieve->terms.erase(std::unique(sieve->terms.begin(), sieve->terms.end()), sieve->terms.end());
  return 0;
}

int write_abc_file_atomically(const std::string& name, const abc_sieve& sieve, std::string* error) {
  // Follow a symbolic link so that the link itself survives the rename.
  std::string target = name;
  int permissions = replace_default_permissions;
  if (os_is_link(name.c_str())) {
    std::string resolved;
    os_file_status linked;
    // A link to a missing file fails here, so no new file is made through it.
    if (!os_real_path(name.c_str(), &resolved) || os_status(resolved.c_str(), &linked) != 0) {
      *error = "Cannot resolve output file " + quoted(name) + ": " + strerror(errno);
      return -1;
    }
    target = resolved;
  }
  os_file_status status;
  if (os_status(target.c_str(), &status) == 0) {
    if (status.kind != os_file_regular) {
      *error = "Output file " + quoted(name) + " is not a regular file";
      return -1;
    }
    permissions = status.permissions;
  }
  // Built from the resolved target, so that the rename stays within one directory.
  std::string temporary = target + ".tmp";
  // Registered before the file exists, so that a stop at any later moment finds the name.
  if (!remove_on_stop(temporary.c_str())) {
    *error = "Output file name " + quoted(name) + " is too long";
    return -1;
  }

  file_replace_result result =
      replace_file_atomically(target.c_str(), temporary.c_str(), permissions, [&](FILE* file) {
        if (fputs(abc_header_line(sieve.mode), file) < 0) return false;
        char line[abc_term_line_size];
        for (const abc_term& term : sieve.terms) {
          size_t length = abc_term_line(line, term.first, term.second);
          if (fwrite(line, 1, length, file) != length) return false;
        }
        return true;
      });

  // Cleared on success and failure alike, ahead of every return below.
  remove_on_stop(nullptr);
  if (result.step == file_replace_create) {
    *error = "Cannot create a temporary file beside " + quoted(name) + ": " + strerror(result.error_number);
    return -1;
  }
  if (result.step != file_replace_done) {
    const char* failed_step = result.step == file_replace_sync     ? "flush to disk"
                              : result.step == file_replace_rename ? "rename"
                                                                   : "write";
    *error = std::string("Cannot ") + failed_step + " the new sieve file " + quoted(temporary) + ": " +
             strerror(result.error_number) + "; " + quoted(name) + " left unchanged";
    return -1;
  }
  return 0;
}
