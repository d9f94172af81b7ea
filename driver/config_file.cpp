// The "cvconfig.txt" layer: one option per line by its exact long name.
#include "driver/config_file.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

#include "base/line_reader.h"
#include "base/numeric_args.h"
#include "driver/options.h"

namespace {

constexpr const char token_separators[] = "= \n\r\t\v";

// Same tokens as strtok(line, token_separators), but with the position kept
// by the caller so that nothing is shared between calls.
char* next_token(char** cursor) {
  char* start = *cursor + strspn(*cursor, token_separators);
  if (*start == '\0') {
    *cursor = start;
    return nullptr;
  }
  char* end = start + strcspn(start, token_separators);
  if (*end != '\0') *end++ = '\0';
  *cursor = end;
  return start;
}

const struct option* find_long_option(const char* name) {
  for (const struct option* row = option_table; row->name; row++)
    if (strcmp(row->name, name) == 0) return row;
  return nullptr;
}

}  // namespace

int config_file_unreadable(const char* file_name, uint64_t line, int error_number) {
  fprintf(stderr, "%s: cannot read line %" PRIu64 ": %s\n", file_name, line, strerror(error_number));
  return 1;
}

int config_file_read(run_state* run, FILE* file, const char* file_name) {
  // Lines of any length are taken whole, so that no tail of a long line is
  // ever read as an option of its own.
  line_reader reader(file);
  std::string line;
  unsigned modes_seen = 0;
  for (;;) {
    line_read_status status = read_line(&reader);
    if (status == line_read_end) return -1;
    if (status == line_read_error) {
      return config_file_unreadable(file_name, reader.number + 1, errno);
    }
    const uint64_t number = reader.number;
    if (status == line_read_nul) {
      fprintf(stderr, "%s:%" PRIu64 ": NUL byte in line\n", file_name, number);
      return 1;
    }
    line.assign(reader.text);
    char* cursor = line.data();
    const char* name = next_token(&cursor);
    if (!name || name[0] == '#') continue;
    // A `#' token starts a comment, after the name or after the value.
    const char* value = next_token(&cursor);
    if (value && value[0] == '#') value = nullptr;
    const char* extra = value ? next_token(&cursor) : nullptr;
    if (extra && extra[0] == '#') extra = nullptr;

    const struct option* row = find_long_option(name);
    if (!row) {
      fprintf(stderr, "%s:%" PRIu64 ": unrecognised option `%s'\n", file_name, number, name);
      return 1;
    }
    if (row->has_arg == no_argument && value) {
      fprintf(stderr, "%s:%" PRIu64 ": option `%s' doesn't allow an argument\n", file_name, number, name);
      return 1;
    }
    if (row->has_arg == required_argument && !value) {
      fprintf(stderr, "%s:%" PRIu64 ": option `%s' requires an argument\n", file_name, number, name);
      return 1;
    }
    // A line holds one option: more words would be silently dropped.
    if (extra) {
      fprintf(stderr, "%s:%" PRIu64 ": unexpected `%s' after the value of `%s'\n", file_name, number, extra, name);
      return 1;
    }
    if (mode_options_conflict(&modes_seen, row->val)) {
      fprintf(stderr, "%s:%" PRIu64 ": `factorial' and `primorial' given together: choose one mode\n", file_name,
              number);
      return 1;
    }
    int result = handle_option(run, row->val, value, file_name);
    if (result == arg_accepted) continue;
    // Only options with a value can be refused as invalid or out of range.
    if (const char* kind = argument_error_kind(result))
      fprintf(stderr, "%s:%" PRIu64 ": %s argument %s %s%s\n", file_name, number, kind, name, value ? value : "",
              argument_error_note(result));
    return 1;
  }
}
