// The "cvconfig.txt" layer: one option per line by its exact long name.
#include <cstring>
#include "driver/numeric_args.h"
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

int config_file_read(FILE* file, const char* file_name) {
  // A longer line comes back in pieces of at most 127 characters, each
  // taken as a line of its own.
  char line[128];
  while (fgets(line, sizeof line, file)) {
    char* cursor = line;
    const char* name = next_token(&cursor);
    if (!name || name[0] == '#') continue;
    const char* value = next_token(&cursor);

    const struct option* row = find_long_option(name);
    if (!row) {
      fprintf(stderr, "%s: unrecognised option `%s'\n", file_name, name);
      return 1;
    }
    if (row->has_arg == no_argument && value) {
      fprintf(stderr, "%s: option `%s' doesn't allow an argument\n", file_name, name);
      return 1;
    }
    if (row->has_arg == required_argument && !value) {
      fprintf(stderr, "%s: option `%s' requires an argument\n", file_name, name);
      return 1;
    }
    int result = handle_option(row->val, value, file_name);
    if (result == arg_accepted) continue;
    // Only options with a value can be refused as invalid or out of range.
    if (const char* kind = argument_error_kind(result))
      fprintf(stderr, "%s: %s argument %s %s%s\n", file_name, kind, name, value ? value : "",
              result == arg_fractional ? " (not a whole number)" : "");
    return 1;
  }
  // A read error counts as the end of the file.
  return -1;
}
