#include "driver/checkpoint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/file_replace.h"
#include "base/plural.h"
#include "base/same_file.h"
#include "base/shell_quote.h"
#include "driver/candidate_source.h"
#include "driver/options.h"
#include "search/factor_read_back.h"
#include "search/sieve_file.h"
#include "base/file_hash.h"

namespace {

// ---- the text of the file ----

// File names are written on one line each: bytes below 0x20, 0x7f and the
// backslash as \xHH.
void append_name(std::string* text, const std::string& name) {
  static const char digits[] = "0123456789abcdef";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      text->push_back('\\');
      text->push_back('x');
      text->push_back(digits[c >> 4]);
      text->push_back(digits[c & 15]);
    } else {
      text->push_back(char(c));
    }
  }
}

void append_field(std::string* text, const char* key, const char* format, ...) __attribute__((format(printf, 3, 4)));
void append_field(std::string* text, const char* key, const char* format, ...) {
  char value[64];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(value, sizeof value, format, arguments);
  va_end(arguments);
  *text += key;
  *text += '=';
  *text += value;
  *text += '\n';
}

void append_name_field(std::string* text, const char* key, const std::string& name) {
  *text += key;
  *text += '=';
  append_name(text, name);
  *text += '\n';
}

uint64_t text_hash(const std::string& text, size_t length) {
  return content_hash_step(content_hash_start, text.data(), length);
}

// A strict reader over the text: every number is digits only, without sign
// or blanks, and must fit its field.
struct text_cursor {
  const char* at;
  const char* end;
};

bool take(text_cursor* cursor, const char* literal) {
  size_t length = strlen(literal);
  if (size_t(cursor->end - cursor->at) < length || memcmp(cursor->at, literal, length) != 0) return false;
  cursor->at += length;
  return true;
}

bool take_decimal(text_cursor* cursor, uint64_t max, uint64_t* value) {
  uint64_t v = 0;
  const char* start = cursor->at;
  for (; cursor->at < cursor->end && *cursor->at >= '0' && *cursor->at <= '9'; cursor->at++) {
    unsigned digit = unsigned(*cursor->at - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return cursor->at > start;
}

bool take_u32(text_cursor* cursor, uint32_t* value) {
  uint64_t v;
  if (!take_decimal(cursor, UINT32_MAX, &v)) return false;
  *value = uint32_t(v);
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Any number of digits of either case, as long as the value fits.
bool take_hex(text_cursor* cursor, uint64_t* value) {
  uint64_t v = 0;
  const char* start = cursor->at;
  for (int digit; cursor->at < cursor->end && (digit = hex_digit(*cursor->at)) >= 0; cursor->at++) {
    if (v >> 60) return false;
    v = v << 4 | unsigned(digit);
  }
  *value = v;
  return cursor->at > start;
}

bool take_name(text_cursor* cursor, std::string* name) {
  name->clear();
  while (cursor->at < cursor->end && *cursor->at != '\n') {
    unsigned char c = static_cast<unsigned char>(*cursor->at);
    if (c < 0x20 || c == 0x7f) return false;
    if (c != '\\') {
      name->push_back(char(c));
      cursor->at++;
      continue;
    }
    if (cursor->end - cursor->at < 4 || cursor->at[1] != 'x') return false;
    int high = hex_digit(cursor->at[2]), low = hex_digit(cursor->at[3]);
    if (high < 0 || low < 0) return false;
    name->push_back(char(high << 4 | low));
    cursor->at += 4;
  }
  return true;
}

bool take_decimal_line(text_cursor* cursor, const char* key, uint64_t max, uint64_t* value) {
  return take(cursor, key) && take(cursor, "=") && take_decimal(cursor, max, value) && take(cursor, "\n");
}

bool take_u32_line(text_cursor* cursor, const char* key, uint32_t* value) {
  return take(cursor, key) && take(cursor, "=") && take_u32(cursor, value) && take(cursor, "\n");
}

bool take_hex_line(text_cursor* cursor, const char* key, uint64_t* value) {
  return take(cursor, key) && take(cursor, "=0x") && take_hex(cursor, value) && take(cursor, "\n");
}

bool take_name_line(text_cursor* cursor, const char* key, std::string* name) {
  return take(cursor, key) && take(cursor, "=") && take_name(cursor, name) && take(cursor, "\n");
}

bool take_state_lines(text_cursor* cursor, const char* prefix, checkpoint_state* state, bool with_position) {
  std::string key = prefix;
  auto named = [&key](const char* field) { return key + field; };
  constexpr uint64_t length_limit = uint64_t(INT64_MAX);
  if (with_position &&
      !(take_decimal_line(cursor, named("p").c_str(), UINT64_MAX, &state->p) &&
        take_decimal_line(cursor, named("count").c_str(), UINT64_MAX, &state->count) &&
        take_hex_line(cursor, named("sum").c_str(), &state->sum) &&
        take_u32_line(cursor, named("factor_count").c_str(), &state->factor_count)))
    return false;
  return take_decimal_line(cursor, named("factors_length").c_str(), length_limit, &state->factors_length) &&
         take_name_line(cursor, named("terms").c_str(), &state->terms_file) &&
         take_hex_line(cursor, named("terms_hash").c_str(), &state->terms_hash);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string checkpoint_text(const checkpoint_contents& contents) {
  const checkpoint_identity& run = contents.run;
  const checkpoint_state& latest = contents.latest;
  const checkpoint_state& previous = contents.previous;
  std::string text;
  // The two lines of the earlier format come first, for the tools that
  // show how far a run has got.
  char line[256];
  snprintf(line, sizeof line,
           "pmin=%" PRIu64 ",p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64 ",checksum=0x%016" PRIx64
           "\nfactor_count=%u\n",
           run.pmin, latest.p, latest.count, latest.sum, run.pmin + latest.p + latest.count + latest.sum,
           latest.factor_count);
  text += line;
  text += "format=3\n";
  text += std::string("mode=") + mode_name(run.mode) + "\n";
  append_field(&text, "nmin", "%u", run.nmin);
  append_field(&text, "nmax", "%u", run.nmax);
  append_name_field(&text, "input", run.input);
  append_name_field(&text, "output", run.output);
  append_name_field(&text, "factors", run.factors);
  append_field(&text, "pmax", "%" PRIu64, run.pmax);
  if (run.factors_start_known)
    append_field(&text, "factors_start_length", "%" PRIu64, run.factors_start_length);
  else
    text += "factors_start_length=unknown\n";
  append_field(&text, "complete", "%d", latest.p >= run.pmax ? 1 : 0);
  append_field(&text, "factors_length", "%" PRIu64, latest.factors_length);
  append_name_field(&text, "terms", latest.terms_file);
  append_field(&text, "terms_hash", "0x%016" PRIx64, latest.terms_hash);
  append_field(&text, "previous_p", "%" PRIu64, previous.p);
  append_field(&text, "previous_count", "%" PRIu64, previous.count);
  append_field(&text, "previous_sum", "0x%016" PRIx64, previous.sum);
  append_field(&text, "previous_factor_count", "%u", previous.factor_count);
  append_field(&text, "previous_factors_length", "%" PRIu64, previous.factors_length);
  append_name_field(&text, "previous_terms", previous.terms_file);
  append_field(&text, "previous_terms_hash", "0x%016" PRIx64, previous.terms_hash);
  append_field(&text, "file_checksum", "0x%016" PRIx64, text_hash(text, text.size()));
  return text;
}

int checkpoint_parse(const std::string& text, checkpoint_contents* contents) {
  *contents = {};
  checkpoint_identity& run = contents->run;
  checkpoint_state& latest = contents->latest;
  text_cursor cursor = {text.data(), text.data() + text.size()};
  uint64_t checksum = 0;
  if (!(take(&cursor, "pmin=") && take_decimal(&cursor, UINT64_MAX, &run.pmin) && take(&cursor, ",p=") &&
        take_decimal(&cursor, UINT64_MAX, &latest.p) && take(&cursor, ",count=") &&
        take_decimal(&cursor, UINT64_MAX, &latest.count) && take(&cursor, ",sum=0x") &&
        take_hex(&cursor, &latest.sum) && take(&cursor, ",checksum=0x") && take_hex(&cursor, &checksum)))
    return 1;
  // Wraps around modulo 2^64, as written.
  if (checksum != run.pmin + latest.p + latest.count + latest.sum) return 1;
  // The earlier format allows any white space between its two lines.
  while (cursor.at < cursor.end && is_space(*cursor.at)) cursor.at++;
  if (!(take(&cursor, "factor_count=") && take_u32(&cursor, &latest.factor_count))) return 1;
  // Anything after the two lines was never read by the earlier format.
  if (!take(&cursor, "\nformat=")) {
    contents->format = checkpoint_format_two_lines;
    return 0;
  }
  uint64_t nmin = 0, nmax = 0;
  if (take(&cursor, "2\n"))
    contents->format = checkpoint_format_with_run;
  else if (take(&cursor, "3\n"))
    contents->format = checkpoint_format_with_start;
  else
    return 1;
  if (!take(&cursor, "mode=")) return 1;
  if (take(&cursor, "factorial\n"))
    run.mode = mode_factorial;
  else if (take(&cursor, "primorial\n"))
    run.mode = mode_primorial;
  else
    return 1;
  checkpoint_state& previous = contents->previous;
  if (!(take_decimal_line(&cursor, "nmin", largest_term_n, &nmin) &&
        take_decimal_line(&cursor, "nmax", largest_term_n, &nmax) && take_name_line(&cursor, "input", &run.input) &&
        take_name_line(&cursor, "output", &run.output) && take_name_line(&cursor, "factors", &run.factors) &&
        take_decimal_line(&cursor, "pmax", p_limit, &run.pmax)))
    return 1;
  uint32_t complete = 0;
  if (contents->format == checkpoint_format_with_start) {
    constexpr uint64_t length_limit = uint64_t(INT64_MAX);
    run.factors_start_known = !take(&cursor, "factors_start_length=unknown\n");
    if (run.factors_start_known &&
        !take_decimal_line(&cursor, "factors_start_length", length_limit, &run.factors_start_length))
      return 1;
    if (!take_u32_line(&cursor, "complete", &complete) || complete > 1) return 1;
  }
  if (!(take_state_lines(&cursor, "", &latest, false) && take_state_lines(&cursor, "previous_", &previous, true)))
    return 1;
  const size_t checksum_at = size_t(cursor.at - text.data());
  uint64_t file_checksum = 0;
  if (!take_hex_line(&cursor, "file_checksum", &file_checksum) || cursor.at != cursor.end) return 1;
  if (file_checksum != text_hash(text, checksum_at)) return 1;
  run.nmin = uint32_t(nmin);
  run.nmax = uint32_t(nmax);
  const bool range_ok = run.input.empty() ? 3 <= nmin && nmin <= nmax : nmin <= nmax;
  // A run's end may lie past pmax: its last chunk or range ends there.
  const bool p_ok = 3 <= run.pmin && run.pmin < run.pmax && run.pmin <= previous.p && previous.p <= latest.p;
  // The mark says what the position says: a file changed by hand in one
  // and not the other is refused.
  const bool complete_ok =
      contents->format != checkpoint_format_with_start || (complete == 1) == (latest.p >= run.pmax);
  return range_ok && p_ok && complete_ok && !run.factors.empty() ? 0 : 1;
}

namespace {

// ---- files and directories ----

int read_whole_file(const char* file_name, std::string* text) {
  text->clear();
  return read_file_blocks(file_name, [text](const char* data, size_t length) { text->append(data, length); });
}

// 0 when a new file can be made in the directory of path, else the errno.
int directory_writable(const std::string& path) {
  return faccessat(AT_FDCWD, directory_of(path).c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// 0 when the file that is replaced by a rename beside it (links followed)
// can be replaced, or, when it is a device or pipe, written.
int replaceable(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return errno == ENOENT ? directory_writable(path) : errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISREG(info.st_mode)) return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
  char* resolved = realpath(path.c_str(), nullptr);
  int error = directory_writable(resolved ? resolved : path);
  free(resolved);
  return error;
}

// 0 when lines can be appended to the file.
int appendable(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return errno == ENOENT ? directory_writable(path) : errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

bool is_regular_file(const std::string& path) {
  struct stat info;
  return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The length of the factors file, or 0 for none or one that is not a
// regular file (a device, a pipe).
uint64_t factors_file_length(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
  return uint64_t(info.st_size);
}

// Replaces the checkpoint file with text; 0, or the errno of the failure
// (EIO when a write came short without one).
int replace_checkpoint_file(const std::string& text) {
  file_replace_result result = replace_file_atomically(
      checkpoint_file_name, checkpoint_temp_file_name, replace_default_permissions,
      [&text](FILE* out) { return fwrite(text.data(), 1, text.size(), out) == text.size(); });
  if (result.step == file_replace_done) return 0;
  return result.error_number != 0 ? result.error_number : EIO;
}

// ---- the run of this command ----

checkpoint_identity command_identity(const run_state_record* run) {
  const search_settings_record& search = run->search.settings;
  checkpoint_identity command;
  command.mode = search.mode;
  if (search.input) {
    command.input = search.input;
  } else {
    command.nmin = search.nmin < 3 ? 3 : search.nmin;
    command.nmax = search.nmax;
  }
  if (search.output) command.output = search.output;
  command.factors = search.factors ? search.factors : default_factors_file_name;
  command.pmin = run->settings.pmin;
  command.pmax = run->settings.pmax;
  return command;
}

// Names of the settings in which the command differs from the
// checkpoint's run, or "" when it resumes it. A command that reads the
// checkpoint's output file resumes it too.
std::string differences(const checkpoint_identity& command, const checkpoint_identity& run) {
  std::string differ;
  auto add = [&differ](const char* what) {
    if (!differ.empty()) differ += ", ";
    differ += what;
  };
  if (command.mode != mode_unset && command.mode != run.mode) add("mode");
  if (!command.input.empty()) {
    if (!(same_file(command.input, run.input) || same_file(command.input, run.output)))
      add(run.input.empty() ? "input (the run began from a range of n)" : "input");
  } else if (!run.input.empty()) {
    add("range of n (the run began from an input file)");
  } else if (command.nmin != run.nmin || command.nmax != run.nmax) {
    add("range of n");
  }
  // Neither saving its survivors is the same too.
  if (!(command.output.empty() && run.output.empty()) && !same_file(command.output, run.output)) add("output");
  if (!same_file(command.factors, run.factors)) add("factors");
  if (command.pmin != run.pmin) add("pmin");
  // pmax is not the run's: a resume may move the end (checkpoint_start).
  return differ;
}

// Whether an option names the run (then the checkpoint's value stands in
// the command that resumes it) rather than how it runs.
bool names_the_run(int code) {
  return (code > 0 && code < 256 && strchr("xynNiofpP", code)) || code == option_code_restart;
}

// The command that resumes the checkpoint's run: its own mode, terms,
// files and range of p, and every other option this command gave
// (threads, periods, code path), as given.
std::string resume_command(const checkpoint_identity& run, const run_state_record* command_run) {
  std::string command = run.mode == mode_primorial ? "corvane -y" : "corvane -x";
  if (run.input.empty())
    command += " -n " + std::to_string(run.nmin) + " -N " + std::to_string(run.nmax);
  else
    command += " -i " + shell_quote(run.input);
  command += " -p " + std::to_string(run.pmin) + " -P " + std::to_string(run.pmax);
  if (!run.output.empty()) command += " -o " + shell_quote(run.output);
  if (run.factors != default_factors_file_name) command += " -f " + shell_quote(run.factors);
  for (const given_option& given : command_run->command_options) {
    if (names_the_run(given.code)) continue;
    if (given.code < 256) {
      command += " -";
      command += char(given.code);
      if (given.argument) command.append(" ").append(shell_quote(given.argument));
      continue;
    }
    for (const struct option* entry = option_table; entry->name; entry++) {
      if (entry->val != given.code) continue;
      command.append(" --").append(entry->name);
      if (given.argument) command.append("=").append(shell_quote(given.argument));
      break;
    }
  }
  return command;
}

std::string run_description(const checkpoint_identity& run, uint64_t p) {
  std::string text = mode_name(run.mode);
  if (run.input.empty())
    text += " " + std::to_string(run.nmin) + " <= n <= " + std::to_string(run.nmax);
  else
    text += " from `" + run.input + "'";
  text += ", " + std::to_string(run.pmin) + " <= p < " + std::to_string(run.pmax);
  text += run.output.empty() ? ", no output" : ", output `" + run.output + "'";
  if (run.factors != default_factors_file_name) text += ", factors `" + run.factors + "'";
  return text + ", at p=" + std::to_string(p);
}

// Whether the state's sieve file is still the one the checkpoint saw.
bool terms_in_place(const checkpoint_state& state) {
  uint64_t hash = 0;
  // Read only when it is a plain file: a pipe would lose what it holds.
  return is_regular_file(state.terms_file) && hash_file(state.terms_file.c_str(), &hash) == 0 &&
         hash == state.terms_hash;
}

// The state whose terms are still where the checkpoint saw them; nullptr
// when neither's are.
const checkpoint_state* usable_state(const checkpoint_contents& contents) {
  for (const checkpoint_state* state : {&contents.latest, &contents.previous})
    if (state->terms_file.empty() || terms_in_place(*state)) return state;
  return nullptr;
}

int another_run() {
  fprintf(stderr, "Another run is using %s in this directory (it holds `%s'); not started\n", checkpoint_file_name,
          checkpoint_lock_file_name);
  return 1;
}

// Whether a running program holds the lock; makes nothing.
bool lock_held_elsewhere() {
  int fd = open(checkpoint_lock_file_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

int cannot_read_checkpoint(int error) {
  fprintf(stderr, "Cannot read checkpoint file `%s': %s\n", checkpoint_file_name, strerror(error));
  return 1;
}

int check_writable(const char* what, const std::string& path, int error) {
  if (error == 0) return -1;
  fprintf(stderr, "Cannot write %s file `%s': %s\n", what, path.c_str(), strerror(error));
  return 1;
}

void start_fresh(checkpoint_session* session, const checkpoint_identity& command) {
  session->run = command;
  session->resumed = false;
  session->cut_factors = false;
  session->saved = {};
  session->saved.p = command.pmin;
  session->saved.terms_file = command.input;
  if (is_regular_file(command.input)) hash_file(command.input.c_str(), &session->saved.terms_hash);
}

const std::string invalid_line = "Ignoring invalid checkpoint in " + std::string(checkpoint_file_name) + "\n";
const std::string restart_line =
    "Starting over: the checkpoint in " + std::string(checkpoint_file_name) + " will be replaced\n";

// The earlier two-line format keeps its meaning: it belongs to any run
// with its pmin that reads an input file, and p must lie inside the range.
void resume_two_lines(checkpoint_session* session, const checkpoint_contents& contents,
                      const checkpoint_identity& command) {
  const checkpoint_state& latest = contents.latest;
  start_fresh(session, command);
  if (contents.run.pmin != command.pmin || !(command.pmin < latest.p && latest.p < command.pmax) ||
      command.input.empty()) {
    session->ignored = invalid_line.c_str();
    return;
  }
  session->resumed = true;
  session->saved.p = latest.p;
  session->saved.count = latest.count;
  session->saved.sum = latest.sum;
  session->saved.factor_count = latest.factor_count;
}

// --restart: the lines that the restarted run wrote are cut off, since
// this run finds them again and no term may get two. Not when this run's
// terms come from that run's output: the terms removed there are not found
// again, so their lines stay, up to the state the file holds. Nor when
// this run writes another factors file.
void plan_restart_cut(checkpoint_session* session, const checkpoint_contents& contents,
                      const checkpoint_identity& command) {
  const checkpoint_identity& restarted = contents.run;
  if (!same_file(command.factors, restarted.factors)) return;
  if (!command.input.empty() && same_file(command.input, restarted.output)) {
    for (const checkpoint_state* state : {&contents.latest, &contents.previous}) {
      if (!same_file(state->terms_file, command.input) || !terms_in_place(*state)) continue;
      session->cut_for_restart = true;
      session->restart_length = state->factors_length;
      session->restart_point = "at the checkpoint of the restarted run";
      break;
    }
    return;
  }
  if (!restarted.factors_start_known) return;
  session->cut_for_restart = true;
  session->restart_length = restarted.factors_start_length;
  session->restart_point = "at the start of the restarted run";
}

}  // namespace

int checkpoint_start(run_state_record* run, checkpoint_session* session) {
  const checkpoint_identity command = command_identity(run);
  struct stat info;
  session->found = false;
  session->read_text.clear();
  // A run that is going on says so at once, before its files, which may be
  // in the middle of a checkpoint, are looked at; the lock is taken for
  // good only once the search has started.
  if (lock_held_elsewhere()) return another_run();
  if (stat(checkpoint_file_name, &info) == 0) {
    session->found = true;
    if (S_ISDIR(info.st_mode)) return cannot_read_checkpoint(EISDIR);
    int error = read_whole_file(checkpoint_file_name, &session->read_text);
    if (error != 0) return cannot_read_checkpoint(error);
  } else if (errno != ENOENT) {
    return cannot_read_checkpoint(errno);
  }
  // The checkpoint and its lock are made and replaced in the current
  // directory, whatever a link there points at.
  int status = check_writable("checkpoint", checkpoint_file_name, directory_writable(checkpoint_file_name));
  if (status < 0 && !command.output.empty())
    status = check_writable("output", command.output, replaceable(command.output));
  if (status < 0) status = check_writable("factors", command.factors, appendable(command.factors));
  if (status >= 0) return status;

  start_fresh(session, command);
  if (!session->found) return -1;
  checkpoint_contents contents;
  const bool parsed = checkpoint_parse(session->read_text, &contents) == 0;
  if (run->settings.restart) {
    session->ignored = restart_line.c_str();
    if (parsed && contents.format != checkpoint_format_two_lines) plan_restart_cut(session, contents, command);
    return -1;
  }
  if (!parsed) {
    session->ignored = invalid_line.c_str();
    return -1;
  }
  if (contents.format == checkpoint_format_two_lines) {
    resume_two_lines(session, contents, command);
    return -1;
  }
  const checkpoint_state* state = usable_state(contents);
  // How far the files on disk have got; a complete sieve whose output was
  // changed since is still complete.
  const uint64_t reached = state ? state->p : contents.latest.p;
  std::string differ = differences(command, contents.run);
  if (!differ.empty()) {
    if (reached >= contents.run.pmax) {
      // A finished sieve holds nothing more to resume: a new run, such as
      // the next range of p from its output, replaces its checkpoint.
      session->notice = "Checkpoint in " + std::string(checkpoint_file_name) + " is of a complete sieve (" +
                        run_description(contents.run, reached) + "); this command starts a new run\n";
      return -1;
    }
    fprintf(stderr,
            "Checkpoint in %s is of another run (%s); this command differs in %s. Resume it with `%s', or start "
            "over with --restart\n",
            checkpoint_file_name, run_description(contents.run, contents.latest.p).c_str(), differ.c_str(),
            resume_command(contents.run, run).c_str());
    return 1;
  }
  if (command.pmax <= reached) {
    const checkpoint_identity& done = contents.run;
    fprintf(stderr, "Sieve already complete: %" PRIu64 " <= p < %" PRIu64 "; ", command.pmin, command.pmax);
    if (done.output.empty())
      fprintf(stderr, "no output file, its factors are in `%s'", done.factors.c_str());
    else
      fprintf(stderr, "its survivors are in `%s', its factors in `%s'", done.output.c_str(), done.factors.c_str());
    fprintf(stderr, " (checkpoint at p=%" PRIu64 " in %s); nothing done\n", reached, checkpoint_file_name);
    return 0;
  }
  if (!state) {
    fprintf(stderr,
            "Checkpoint in %s does not match its sieve file `%s' (changed since); start over with --restart\n",
            checkpoint_file_name, contents.latest.terms_file.c_str());
    return 1;
  }
  if (command.pmax != contents.run.pmax) {
    session->notice = "pmax changed from " + std::to_string(contents.run.pmax) + " to " +
                      std::to_string(command.pmax) + "\n";
    contents.run.pmax = command.pmax;
  }
  session->run = contents.run;
  session->saved = *state;
  session->resumed = true;
  session->cut_factors = true;
  // The terms come from where that state saved them.
  search_settings_record& search = run->search.settings;
  search.mode = contents.run.mode;
  if (state->terms_file.empty()) {
    search.input = nullptr;
    search.nmin = contents.run.nmin;
    search.nmax = contents.run.nmax;
  } else {
    session->terms_source = state->terms_file;
    search.input = session->terms_source.c_str();
  }
  return -1;
}

int checkpoint_take_over(run_state_record* run, checkpoint_session* session) {
  // A lock file that its holder removed at its end is no lock any more:
  // take the one that now stands under the name.
  for (int attempt = 0;; attempt++) {
    int fd = open(checkpoint_lock_file_name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return check_writable("lock", checkpoint_lock_file_name, errno);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      int error = errno;
      close(fd);
      if (error == EWOULDBLOCK) return another_run();
      fprintf(stderr, "Cannot lock `%s': %s\n", checkpoint_lock_file_name, strerror(error));
      return 1;
    }
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(checkpoint_lock_file_name, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      session->lock_fd = fd;
      break;
    }
    close(fd);
    if (attempt == 100) {
      fprintf(stderr, "Cannot lock `%s': it keeps being replaced\n", checkpoint_lock_file_name);
      return 1;
    }
  }
  // What was decided from must still be there, now that no other run can
  // change it.
  std::string now;
  int error = read_whole_file(checkpoint_file_name, &now);
  if ((error != 0 && error != ENOENT) || (error == ENOENT) == session->found || now != session->read_text) {
    fprintf(stderr, "%s changed while this run started; not started\n", checkpoint_file_name);
    checkpoint_finish(session);
    return 1;
  }

  checkpoint_state& saved = session->saved;
  const std::string& factors = session->run.factors;
  uint64_t length = factors_file_length(factors);
  // Lines found after the checkpoint are found again from it; so are those
  // of a restarted run.
  const bool cut = session->cut_factors || session->cut_for_restart;
  const uint64_t cut_length = session->cut_factors ? saved.factors_length : session->restart_length;
  if (cut && length > cut_length) {
    if (truncate(factors.c_str(), off_t(cut_length)) != 0) {
      fprintf(stderr, "Cannot cut factors file `%s' back to its checkpoint: %s\n", factors.c_str(), strerror(errno));
      checkpoint_finish(session);
      return 1;
    }
    fprintf(stderr, "Cut factors file `%s' back to its %" PRIu64 " bytes %s\n", factors.c_str(), cut_length,
            session->cut_factors ? "at the checkpoint" : session->restart_point);
    length = cut_length;
  }
  if (!session->cut_factors) saved.factors_length = length;
  // A file shortened by hand since holds no line of the run before its
  // length.
  if (!session->resumed || (session->run.factors_start_known && session->run.factors_start_length > length)) {
    session->run.factors_start_known = true;
    session->run.factors_start_length = length;
  }
  if (!session->cut_factors) {
    // The run is this command's: its mode and range as the search fixed them.
    const search_settings_record& search = run->search.settings;
    session->run.mode = search.mode;
    session->run.nmin = search.nmin;
    session->run.nmax = search.nmax;
  }
  run->tally_base = {saved.count, saved.sum};
  run->search.factors_found = saved.factor_count;
  // Without a sieve file of its own, a resumed run has its terms from
  // where it began; those it removed are named by its lines up to the
  // checkpoint, and must not be found again.
  if (session->cut_factors && session->run.output.empty()) {
    const uint64_t from = session->run.factors_start_known ? session->run.factors_start_length : 0;
    const int64_t cleared = clear_factored_terms(&run->search, factors.c_str(), from, saved.factors_length);
    if (cleared < 0) {
      checkpoint_finish(session);
      return 1;
    }
    fprintf(stderr, "Removed %" PRId64 " term%s factored before the checkpoint, as factors file `%s' names them\n",
            cleared, plural(uint64_t(cleared)), factors.c_str());
  }
  return -1;
}

uint64_t checkpoint_announce(const checkpoint_session* session) {
  if (session->ignored) fputs(session->ignored, stderr);
  fputs(session->notice.c_str(), stderr);
  if (session->resumed)
    fprintf(stderr, "Resuming from checkpoint p=%" PRIu64 " in %s\n", session->saved.p, checkpoint_file_name);
  return session->saved.p;
}

int checkpoint_write_start(checkpoint_session* session) {
  checkpoint_contents contents;
  contents.run = session->run;
  contents.latest = contents.previous = session->saved;
  int error = replace_checkpoint_file(checkpoint_text(contents));
  if (error == 0) return -1;
  fprintf(stderr, "Cannot write checkpoint file `%s': %s\n", checkpoint_file_name, strerror(error));
  checkpoint_finish(session);
  return 1;
}

int checkpoint_write(run_state_record* state, checkpoint_session* session, uint64_t p) {
  search_state_record* search = &state->search;
  // A factor line was lost: no later position may be claimed (already
  // reported where it happened).
  if (search->factors_file_failed.load(std::memory_order_relaxed)) return 1;
  const checkpoint_identity& run = session->run;
  candidate_tally totals = run_totals(state);
  checkpoint_contents contents;
  contents.run = run;
  contents.previous = session->saved;
  checkpoint_state& latest = contents.latest;
  latest.p = p;
  latest.count = totals.count;
  latest.sum = totals.sum;
  latest.factor_count = search->factors_found;
  latest.factors_length = factors_file_length(run.factors);
  // Without an output file the terms are where the run began.
  latest.terms_file = session->saved.terms_file;
  latest.terms_hash = session->saved.terms_hash;
  if (!run.output.empty()) {
    latest.terms_file = run.output;
    latest.terms_hash = sieve_file_hash(search);
  }
  // The checkpoint names the new sieve file before it is written, and keeps
  // the state before it, whose sieve file stays in place until the new one
  // is complete: a stop at any moment leaves a state that matches the disk.
  int error = replace_checkpoint_file(checkpoint_text(contents));
  if (error != 0) {
    fprintf(stderr, "Cannot write checkpoint file `%s': %s\n", checkpoint_file_name, strerror(error));
    return 1;
  }
  if (!run.output.empty() && write_sieve_file(search, run.output.c_str()) != 0) return 1;
  session->saved = latest;
  return 0;
}

void checkpoint_finish(checkpoint_session* session) {
  if (session->lock_fd >= 0) {
    // Removed while still held: a run that opened it meanwhile sees that it
    // is gone and takes a new one.
    unlink(checkpoint_lock_file_name);
    close(session->lock_fd);
    session->lock_fd = -1;
  }
}
