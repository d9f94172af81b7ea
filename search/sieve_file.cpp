// ABC sieve files: the two-pass reader and the writer of the survivors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "driver/numeric_args.h"
#include "driver/settings.h"
#include "primes/prime_table.h"
#include "search/terms.h"

namespace {

// One scanned decimal field: its sign and its magnitude, saturated just
// above 2^32 so that no digit string can overflow it.
struct scanned_number {
  bool negative;
  uint64_t magnitude;
};

// Skips white space, then reads an optional sign and at least one digit,
// as a scanf conversion would; the first character after the field is put
// back.
bool scan_number(FILE* file, scanned_number* number) {
  int c;
  do c = getc_unlocked(file);
  while (c != EOF && isspace(c));
  number->negative = c == '-';
  if (c == '-' || c == '+') c = getc_unlocked(file);
  if (c == EOF || !isdigit(c)) {
    if (c != EOF) ungetc(c, file);
    return false;
  }
  uint64_t magnitude = 0;
  constexpr uint64_t saturated = uint64_t{1} << 33;
  for (; c != EOF && isdigit(c); c = getc_unlocked(file))
    if (magnitude < saturated) magnitude = magnitude * 10 + unsigned(c - '0');
  if (c != EOF) ungetc(c, file);
  number->magnitude = magnitude;
  return true;
}

// The 32-bit values that " %u %d" stores: out-of-range magnitudes saturate
// as strtoul and strtol do with 32-bit longs, and a minus sign before an
// unsigned field negates modulo 2^32.
uint32_t as_unsigned(const scanned_number& number) {
  if (number.magnitude > UINT32_MAX) return UINT32_MAX;
  uint32_t value = uint32_t(number.magnitude);
  return number.negative ? 0u - value : value;
}

int32_t as_signed(const scanned_number& number) {
  if (number.negative) return number.magnitude >= uint64_t{1} << 31 ? INT32_MIN : -int32_t(number.magnitude);
  return number.magnitude > INT32_MAX ? INT32_MAX : int32_t(number.magnitude);
}

struct term_line {
  uint32_t n;
  int32_t sign;
  bool n_too_large;  // above largest_term_n, or negative
};

// One " %u %d" scan; false when it does not yield both values.
bool scan_term_line(FILE* file, term_line* line) {
  scanned_number n, sign;
  if (!scan_number(file, &n) || !scan_number(file, &sign)) return false;
  line->n = as_unsigned(n);
  line->sign = as_signed(sign);
  line->n_too_large = n.magnitude > largest_term_n || (n.negative && n.magnitude != 0);
  return true;
}

// The header's mode character, or 0 when the header does not match.
char scan_header(FILE* file) {
  char mode_char, b_char;
  if (fscanf(file, "ABC $a%c+$%c%*[^\n]", &mode_char, &b_char) != 2 || b_char != 'b') return 0;
  return mode_char;
}

int fail(FILE* file, int code) {
  if (file) fclose(file);
  terms_free();
  return code;
}

int invalid_line(FILE* file, const term_line& line, const char* file_name) {
  fprintf(stderr, "Invalid line `%u %d' in `%s'\n", line.n, line.sign, file_name);
  return fail(file, sieve_file_invalid_line);
}

int read_error(FILE* file, const char* file_name) {
  fprintf(stderr, "Error reading input file `%s'\n", file_name);
  return fail(file, sieve_file_read_error);
}

// Opens the file and checks its header; nullptr after the message.
FILE* open_with_header(const char* file_name, char* mode_char, int* code) {
  FILE* file = fopen(file_name, "r");
  if (!file) {
    fprintf(stderr, "Cannot open input file `%s'\n", file_name);
    *code = sieve_file_cannot_open;
    return nullptr;
  }
  *mode_char = scan_header(file);
  if (*mode_char == 0) {
    fprintf(stderr, "Invalid header in input file `%s'\n", file_name);
    fclose(file);
    *code = sieve_file_invalid_header;
    return nullptr;
  }
  return file;
}

int take_mode(char mode_char, const char* file_name) {
  search_mode& mode = search_settings.mode;
  if (mode_char == '!' && mode == mode_primorial) {
    fprintf(stderr, "Primorial mode selected but input file `%s' is factorial\n", file_name);
    return sieve_file_mode_mismatch;
  }
  if (mode_char == '#' && mode == mode_factorial) {
    fprintf(stderr, "Factorial mode selected but input file `%s' is primorial\n", file_name);
    return sieve_file_mode_mismatch;
  }
  if (mode_char == '!') {
    mode = mode_factorial;
  } else if (mode_char == '#') {
    mode = mode_primorial;
  } else {
    fprintf(stderr, "Invalid header in input file `%s'\n", file_name);
    return sieve_file_invalid_header;
  }
  return sieve_file_ok;
}

}  // namespace

int read_sieve_file(const char* file_name) {
  terms_free();
  char mode_char;
  int code = sieve_file_ok;
  FILE* file = open_with_header(file_name, &mode_char, &code);
  if (!file) return code;
  code = take_mode(mode_char, file_name);
  if (code != sieve_file_ok) return fail(file, code);

  // First pass: only the range. An n the terms cannot hold is refused here,
  // before it can size the bitmaps.
  uint32_t nmin = 2147483648u, nmax = 0;
  term_line line;
  while (scan_term_line(file, &line)) {
    if (line.n_too_large) return invalid_line(file, line, file_name);
    if (line.n < nmin) nmin = line.n;
    if (line.n > nmax) nmax = line.n;
  }
  if (ferror(file)) return read_error(file, file_name);
  fclose(file);
  if (nmax == 0) {
    fprintf(stderr, "Invalid input file `%s'\n", file_name);
    return sieve_file_no_terms;
  }
  search_settings.nmin = nmin;
  search_settings.nmax = nmax;
  terms_allocate(0);

  file = open_with_header(file_name, &mode_char, &code);
  if (!file) return fail(nullptr, code);
  const bool primorial = search_settings.mode == mode_primorial;
  const uint32_t* table = prime_table.primes + first_prime_index;
  uint32_t table_position = 0, term_count = 0;
  while (scan_term_line(file, &line)) {
    if (line.n_too_large || line.n < nmin || line.n > nmax || (line.sign != 1 && line.sign != -1))
      return invalid_line(file, line, file_name);
    uint32_t slot = line.n - nmin;
    if (primorial) {
      // n <= nmax, and the table holds every prime up to nmax and then a
      // larger entry, so this scan stops inside the slots or on the entry
      // just past them.
      while (table[table_position] < line.n) table_position++;
      if (table[table_position] != line.n) {
        fprintf(stderr, "non-prime %u in input file `%s'\n", line.n, file_name);
        return fail(file, sieve_file_non_prime);
      }
      slot = table_position;
    }
    uint8_t* bits = line.sign > 0 ? term_bitmaps.plus_bits : term_bitmaps.minus_bits;
    if (!bit_is_set(bits, slot)) {
      bits[slot >> 3] |= uint8_t(1u << (slot & 7));
      term_count++;
    }
  }
  if (ferror(file)) return read_error(file, file_name);
  fclose(file);
  remaining_terms = term_count;
  printf("Read %u term%s from input file `%s'\n", term_count, plural(term_count), file_name);
  return sieve_file_ok;
}

uint64_t content_hash_step(uint64_t hash, const void* data, size_t length) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < length; i++) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

int read_file_blocks(const char* file_name, const std::function<void(const char*, size_t)>& consume) {
  int fd = open(file_name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buffer[65536];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      close(fd);
      return error;
    }
    if (got == 0) break;
    consume(buffer, size_t(got));
  }
  close(fd);
  return 0;
}

int hash_file(const char* file_name, uint64_t* hash) {
  uint64_t value = content_hash_start;
  int error = read_file_blocks(file_name, [&value](const char* data, size_t length) {
    value = content_hash_step(value, data, length);
  });
  if (error == 0) *hash = value;
  return error;
}

namespace {

// Writes the header and one line per live term; false at the first failed
// write. *lines counts the term lines written, *hash is the content hash of
// what was written.
bool write_terms(FILE* out, uint32_t* lines, uint64_t* hash) {
  const char* header = search_settings.mode == mode_primorial ? "ABC $a#+$b\n" : "ABC $a!+$b\n";
  *lines = 0;
  uint64_t value = content_hash_step(content_hash_start, header, strlen(header));
  if (fputs(header, out) < 0) return false;
  char line[32];
  for (uint32_t slot = 0; slot < slot_count; slot++) {
    uint32_t n = slot_n(slot);
    for (int sign : {-1, +1}) {
      if (!bit_is_set(sign < 0 ? term_bitmaps.minus_bits : term_bitmaps.plus_bits, slot)) continue;
      int length = snprintf(line, sizeof line, "%u %+d\n", n, sign);
      value = content_hash_step(value, line, size_t(length));
      if (fwrite(line, 1, size_t(length), out) != size_t(length)) return false;
      ++*lines;
    }
  }
  *hash = value;
  return true;
}

void check_line_count(uint32_t lines, const char* temporary) {
  if (lines == remaining_terms) return;
  if (temporary) unlink(temporary);
  fprintf(stderr, "internal error or hardware fault detected\n");
  exit(1);
}

int cannot_write(const char* file_name) {
  fprintf(stderr, "Cannot write output file `%s'\n", file_name);
  return 1;
}

// A device or pipe named as the output cannot be replaced by a rename: it
// is written in place, as before.
int write_in_place(const char* file_name, uint64_t* hash) {
  FILE* out = fopen(file_name, "w");
  if (!out) {
    fprintf(stderr, "Cannot open output file `%s'\n", file_name);
    return 1;
  }
  uint32_t lines = 0;
  bool written = write_terms(out, &lines, hash);
  if (fclose(out) != 0) written = false;
  if (!written) return cannot_write(file_name);
  check_line_count(lines, nullptr);
  return 0;
}

// Makes a rename in the directory of path durable; a failure here costs
// only durability, not the file, so it is not reported.
void sync_directory_of(const char* path) {
  const char* slash = strrchr(path, '/');
  size_t length = slash ? size_t(slash - path) + 1 : 0;
  char* directory = static_cast<char*>(alloc_or_die(length + 2));
  memcpy(directory, path, length);
  directory[length] = length ? '\0' : '.';
  directory[length + 1] = '\0';
  int fd = open(directory, O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
  free(directory);
}

// The new contents go to a temporary file beside the target, complete and
// on disk before the commit renames it over the target, so that a stop or a
// full disk leaves the previous file whole. The temporary has a fixed name,
// so that one left by a killed run is replaced by the next write instead of
// piling up; whatever stands under that name is removed first and the file
// made afresh, so a planted link is never followed.
int write_temporary(prepared_sieve_file* prepared, mode_t permissions) {
  const char* file_name = prepared->file_name;
  size_t length = strlen(prepared->target);
  char* temporary = static_cast<char*>(alloc_or_die(length + sizeof output_temp_suffix));
  memcpy(temporary, prepared->target, length);
  memcpy(temporary + length, output_temp_suffix, sizeof output_temp_suffix);
  unlink(temporary);
  int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    free(temporary);
    fprintf(stderr, "Cannot open output file `%s'\n", file_name);
    return 1;
  }
  FILE* out = fdopen(fd, "w");
  if (!out) {
    close(fd);
    unlink(temporary);
    free(temporary);
    return cannot_write(file_name);
  }
  uint32_t lines = 0;
  bool written = fchmod(fd, permissions) == 0 && write_terms(out, &lines, &prepared->hash);
  written = written && fflush(out) == 0 && fsync(fd) == 0;
  if (fclose(out) != 0) written = false;
  if (written) check_line_count(lines, temporary);
  if (!written) {
    unlink(temporary);
    free(temporary);
    return cannot_write(file_name);
  }
  prepared->temporary = temporary;
  return 0;
}

}  // namespace

int sieve_file_prepare(const char* file_name, prepared_sieve_file* prepared) {
  *prepared = {};
  prepared->file_name = file_name;
  // A symbolic link keeps pointing at the file: its target is replaced.
  prepared->target = realpath(file_name, nullptr);
  const char* target = prepared->target ? prepared->target : file_name;
  struct stat old_file;
  const bool exists = stat(target, &old_file) == 0;
  int result;
  if (exists && !S_ISREG(old_file.st_mode)) {
    result = write_in_place(file_name, &prepared->hash);
  } else {
    if (!prepared->target) prepared->target = copy_string(file_name);
    mode_t permissions;
    if (exists) {
      permissions = old_file.st_mode & 07777;
    } else {
      // Only the main thread runs here, with every worker held, so the
      // momentary umask change cannot reach another thread's file.
      mode_t mask = umask(0);
      umask(mask);
      permissions = 0666 & ~mask;
    }
    result = write_temporary(prepared, permissions);
  }
  if (result != 0) sieve_file_discard(prepared);
  return result;
}

int sieve_file_commit(prepared_sieve_file* prepared) {
  int result = 0;
  if (prepared->temporary) {
    if (rename(prepared->temporary, prepared->target) != 0) {
      unlink(prepared->temporary);
      result = cannot_write(prepared->file_name);
    } else {
      sync_directory_of(prepared->target);
    }
  }
  if (result == 0)
    printf("Wrote %u term%s to output file `%s'\n", remaining_terms, plural(remaining_terms), prepared->file_name);
  free(prepared->temporary);
  free(prepared->target);
  prepared->temporary = prepared->target = nullptr;
  return result;
}

void sieve_file_discard(prepared_sieve_file* prepared) {
  if (prepared->temporary) unlink(prepared->temporary);
  free(prepared->temporary);
  free(prepared->target);
  prepared->temporary = prepared->target = nullptr;
}

int write_sieve_file(const char* file_name) {
  prepared_sieve_file prepared;
  if (sieve_file_prepare(file_name, &prepared) != 0) return 1;
  return sieve_file_commit(&prepared);
}
