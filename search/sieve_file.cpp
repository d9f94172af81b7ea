// ABC sieve files: the two-pass reader and the writer of the survivors.
#include "search/sieve_file.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/file_hash.h"
#include "base/file_replace.h"
#include "base/plural.h"
#include "base/line_reader.h"
#include "base/os_files.h"
#include "search/search_settings.h"
#include "search/abc_text.h"
#include "search/terms.h"

namespace {

int invalid_line(const line_reader& reader, const char* file_name) {
  fprintf(stderr, "Invalid line %" PRIu64 " in `%s': `%s'\n", reader.number, file_name,
          printable_text(reader.text).c_str());
  return sieve_file_invalid_line;
}

// Both with the reason errno holds.
int cannot_open(const char* file_name) {
  fprintf(stderr, "Cannot open input file `%s': %s\n", file_name, strerror(errno));
  return sieve_file_cannot_open;
}

int read_error(const char* file_name) {
  fprintf(stderr, "Error reading input file `%s': %s\n", file_name, strerror(errno));
  return sieve_file_read_error;
}

int take_mode(search_mode* settings_mode, char header_char, const char* file_name) {
  search_mode& mode = *settings_mode;
  const search_mode found = mode_of_char(header_char);
  if (found == mode_factorial && mode == mode_primorial) {
    fprintf(stderr, "Primorial mode selected but input file `%s' is factorial\n", file_name);
    return sieve_file_mode_mismatch;
  }
  if (found == mode_primorial && mode == mode_factorial) {
    fprintf(stderr, "Factorial mode selected but input file `%s' is primorial\n", file_name);
    return sieve_file_mode_mismatch;
  }
  if (found == mode_unset) {
    fprintf(stderr, "Invalid header in input file `%s'\n", file_name);
    return sieve_file_invalid_header;
  }
  mode = found;
  return sieve_file_ok;
}

// One pass over the file: on_header gets the header's mode character (0
// when the header does not match), on_term every term in file order with
// the reader at its line; each returns sieve_file_ok or the code to stop
// with, its message printed. Every line must be whole and well formed: a
// line that is not ends the pass with its number and text, so that no term
// after it is silently lost.
template <class header_function, class term_function>
int read_pass(search_state* search, const char* file_name, header_function&& on_header,
              term_function&& on_term) {
  int code = sieve_file_ok;
  abc_pass_end end = abc_read_pass(
      file_name,
      [&](char mode_char) {
        code = on_header(mode_char);
        return code == sieve_file_ok;
      },
      [&](const abc_line_term& term, const line_reader& reader) {
        code = on_term(term, reader);
        return code == sieve_file_ok;
      },
      [&](abc_line_fault, std::string_view, const line_reader& reader) { code = invalid_line(reader, file_name); });
  if (end == abc_pass_cannot_open) return cannot_open(file_name);
  if (end == abc_pass_read_error) code = read_error(file_name);
  if (code != sieve_file_ok) terms_free(search);
  return code;
}

int header_code(char mode_char, const char* file_name) {
  if (mode_char) return sieve_file_ok;
  fprintf(stderr, "Invalid header in input file `%s'\n", file_name);
  return sieve_file_invalid_header;
}

}  // namespace

int read_sieve_file(search_state* search, const char* file_name) {
  search_settings& settings = search->settings;
  terms_free(search);
  // First pass: the mode and the range, and every line checked, so that
  // nothing is set up from a file that cannot be read whole.
  uint32_t nmin = 2147483648u, nmax = 0;
  bool any_term = false;
  int code = read_pass(
      search, file_name,
      [&](char mode_char) {
        int result = header_code(mode_char, file_name);
        return result == sieve_file_ok ? take_mode(&settings.mode, mode_char, file_name) : result;
      },
      [&](const abc_line_term& term, const line_reader&) {
        any_term = true;
        if (term.n < nmin) nmin = term.n;
        if (term.n > nmax) nmax = term.n;
        return int(sieve_file_ok);
      });
  if (code != sieve_file_ok) return code;
  if (!any_term) return sieve_file_empty;
  if (nmax == 0) {
    fprintf(stderr, "Invalid input file `%s'\n", file_name);
    return sieve_file_no_terms;
  }
  settings.nmin = nmin;
  settings.nmax = nmax;
  terms_allocate(search, 0);

  // Second pass: the terms. The file is read again by name, so it may have
  // changed in between; what the first pass did not see is refused.
  const bool primorial = settings.mode == mode_primorial;
  const char expected_mode = primorial ? primorial_char : factorial_char;
  const uint32_t* table = primorial ? search->small_primes + search->first_prime_index : nullptr;
  term_bitmaps& bitmaps = search->bitmaps;
  uint32_t table_position = 0, term_count = 0;
  code = read_pass(
      search, file_name,
      [&](char mode_char) { return header_code(mode_char == expected_mode ? mode_char : 0, file_name); },
      [&](const abc_line_term& term, const line_reader& reader) {
        if (term.n < nmin || term.n > nmax) return invalid_line(reader, file_name);
        uint32_t slot = term.n - nmin;
        if (primorial) {
          // n <= nmax, and the table holds every prime up to nmax and then
          // a larger entry, so this scan stops inside the slots or on the
          // entry just past them.
          while (table[table_position] < term.n) table_position++;
          if (table[table_position] != term.n) {
            fprintf(stderr, "non-prime %u in input file `%s' on line %" PRIu64 "\n", term.n, file_name,
                    reader.number);
            return int(sieve_file_non_prime);
          }
          slot = table_position;
        }
        uint8_t* bits = term.sign > 0 ? bitmaps.plus_bits : bitmaps.minus_bits;
        if (!bit_is_set(bits, slot)) {
          bits[slot >> 3] |= uint8_t(1u << (slot & 7));
          term_count++;
        }
        return int(sieve_file_ok);
      });
  if (code != sieve_file_ok) return code;
  search->remaining_terms = term_count;
  fprintf(stderr, "Read %u term%s from input file `%s'\n", term_count, plural(term_count), file_name);
  return sieve_file_ok;
}

int check_sieve_file_opens(const char* file_name) {
  // Without opening it: a pipe's writer would take the open for the read.
  return os_readable(file_name) == 0 ? int(sieve_file_ok) : cannot_open(file_name);
}

namespace {

// Hands the header and then one line per live term to take, which returns
// false to stop; false when it did. *lines counts the term lines.
template <typename take_text>
bool each_line(const search_state* search, uint32_t* lines, take_text take) {
  const char* header = abc_header_line(mode_char(search->settings.mode));
  const term_bitmaps& bitmaps = search->bitmaps;
  *lines = 0;
  if (!take(header, strlen(header))) return false;
  char line[abc_term_line_size];
  for (uint32_t slot = 0; slot < search->slot_count; slot++) {
    uint32_t n = slot_n(search, slot);
    for (int sign : {-1, +1}) {
      if (!bit_is_set(sign < 0 ? bitmaps.minus_bits : bitmaps.plus_bits, slot)) continue;
      if (!take(line, abc_term_line(line, n, sign))) return false;
      ++*lines;
    }
  }
  return true;
}

// Writes the header and one line per live term; false at the first failed
// write. *lines counts the term lines written.
bool write_terms(const search_state* search, FILE* out, uint32_t* lines) {
  return each_line(search, lines, [out](const char* text, size_t length) { return fwrite(text, 1, length, out) == length; });
}

// The lines written must be the live terms counted as they were removed;
// anything else is a fault that no file may record.
int check_line_count(const search_state* search, uint32_t lines) {
  if (lines == search->remaining_terms) return 0;
  fprintf(stderr, "internal error or hardware fault detected\n");
  return sieve_file_fault;
}

// Both with the system's reason; EIO for a write that came short without one.
int cannot_write(const char* file_name, int error) {
  fprintf(stderr, "Cannot write output file `%s': %s\n", file_name, strerror(error != 0 ? error : EIO));
  return 1;
}

int cannot_open_output(const char* file_name, int error) {
  fprintf(stderr, "Cannot open output file `%s': %s\n", file_name, strerror(error != 0 ? error : EIO));
  return 1;
}

// A device or pipe named as the output cannot be replaced by a rename: it
// is written in place, as before.
int write_in_place(const search_state* search, const char* file_name) {
  FILE* out = os_fopen(file_name, "w");
  if (!out) return cannot_open_output(file_name, errno);
  uint32_t lines = 0;
  errno = 0;
  bool written = write_terms(search, out, &lines);
  int error = errno;
  if (fclose(out) != 0) {
    if (written) error = errno;
    written = false;
  }
  if (!written) return cannot_write(file_name, error);
  return check_line_count(search, lines);
}

// The new contents replace the target only once complete and on disk, so
// that a stop or a full disk leaves the previous file whole. The temporary
// has a fixed name, so that one left by a killed run is replaced by the next
// write instead of piling up.
int write_replacing(const search_state* search, const char* file_name, const char* target, int permissions) {
  std::string temporary = std::string(target) + output_temp_suffix;
  uint32_t lines = 0;
  bool miscounted = false;
  file_replace_result result =
      replace_file_atomically(target, temporary.c_str(), permissions, [&](FILE* out) {
        if (!write_terms(search, out, &lines)) return false;
        miscounted = lines != search->remaining_terms;
        return !miscounted;
      });
  if (miscounted) return check_line_count(search, lines);
  if (result.step == file_replace_create) return cannot_open_output(file_name, result.error_number);
  if (result.step != file_replace_done) return cannot_write(file_name, result.error_number);
  return 0;
}

}  // namespace

uint64_t sieve_file_hash(const search_state* search) {
  uint64_t hash = content_hash_start;
  uint32_t lines = 0;
  each_line(search, &lines, [&hash](const char* text, size_t length) {
    hash = content_hash_step(hash, text, length);
    return true;
  });
  return hash;
}

int write_sieve_file(search_state* search, const char* file_name) {
  // A symbolic link keeps pointing at the file: its target is replaced.
  std::string resolved;
  const char* target = os_real_path(file_name, &resolved) ? resolved.c_str() : file_name;
  os_file_status old_file;
  const bool exists = os_status(target, &old_file) == 0;
  int result;
  if (exists && old_file.kind != os_file_regular) {
    result = write_in_place(search, file_name);
  } else {
    int permissions = exists ? old_file.permissions : replace_default_permissions;
    result = write_replacing(search, file_name, target, permissions);
  }
  if (result == 0)
    fprintf(stderr, "Wrote %u term%s to output file `%s'\n", search->remaining_terms, plural(search->remaining_terms),
           file_name);
  return result;
}
