/*
 * Writes a run's checkpoint as key=value text and reads it back. The writer appends the fields in
 * one fixed order and ends with a hash of everything before it. The reader moves a single cursor
 * forward over the same order through small take functions, chained with && so that the first
 * mismatch refuses the text. It also accepts the shorter earlier formats, and checks ranges and
 * positions only once the fields are in. The order is spelled out in both writer and reader, so a
 * field added to one must be added to the other.
 */
#include "search/checkpoint_format.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/file_hash.h"

namespace {

// File names are written on one line each: bytes below 0x20, 0x7f and the
// backslash as \xHH.
void append_name(std::string* text, const std::string& name) {
  // Escaping the backslash too keeps the text unambiguous: a name holding the four characters \x41
  // is written \x5cx41 and reads back unchanged. Bytes from 0x80 up pass through as they are.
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

// The attribute lets the compiler check the arguments against the format; it stands on a separate
// declaration because GCC does not accept it after the declarator of a definition.
void append_field(std::string* text, const char* key, const char* format, ...) __attribute__((format(printf, 3, 4)));
void append_field(std::string* text, const char* key, const char* format, ...) {
  // Room for numbers only, the longest being 20 decimal digits. A name would be cut off at 63
  // characters, so names go through append_name_field.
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

// Hashes only the first length bytes, so the reader can hash the text up to the checksum line and
// get what the writer got before appending it.
uint64_t text_hash(const std::string& text, size_t length) {
  return content_hash_step(content_hash_start, text.data(), length);
}

// A strict reader over the text: every number is digits only, without sign
// or blanks, and must fit its field.
struct text_cursor {
  const char* at;
  const char* end;
};

// Moves the cursor only on a full match. A failed take therefore costs nothing, and
// checkpoint_parse can try one literal after another at the same place. The length is compared
// first, so memcmp stays within the text.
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
  // At least one digit is required, so an empty field is refused; leading zeros are accepted.
  return cursor->at > start;
}

bool take_u32(text_cursor* cursor, uint32_t* value) {
  uint64_t v;
  // The bound is tested before each digit is added: after 429496729 a digit 5 gives 4294967295 and
  // is taken, while a 6 is refused.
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
    // A nonzero top digit would be shifted out by the next one, so a 17th significant digit is
    // refused; leading zeros do not count towards that.
    if (v >> 60) return false;
    v = v << 4 | unsigned(digit);
  }
  *value = v;
  return cursor->at > start;
}

// Undoes append_name. It stops in front of the newline or at the end of the text, and may return
// an empty name; the caller's take of the newline is what refuses a line cut short.
bool take_name(text_cursor* cursor, std::string* name) {
  name->clear();
  while (cursor->at < cursor->end && *cursor->at != '\n') {
    unsigned char c = static_cast<unsigned char>(*cursor->at);
    // The writer escapes these bytes, so a raw one means the text was changed, for instance by a
    // conversion to carriage return and newline.
    if (c < 0x20 || c == 0x7f) return false;
    if (c != '\\') {
      name->push_back(char(c));
      cursor->at++;
      continue;
    }
    // All four characters of an escape must be present before the two digits are looked at.
    if (cursor->end - cursor->at < 4 || cursor->at[1] != 'x') return false;
    int high = hex_digit(cursor->at[2]), low = hex_digit(cursor->at[3]);
    if (high < 0 || low < 0) return false;
    name->push_back(char(high << 4 | low));
    cursor->at += 4;
  }
  return true;
}

// A failure may leave the cursor in the middle of the line, unlike take, so callers give up then
// instead of trying another reading.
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

// Reads what append_state_lines writes, with prefix in front of each key. The latest state is read
// without its position, which the first two lines have already given.
bool take_state_lines(text_cursor* cursor, const char* prefix, checkpoint_state* state, bool with_position,
                      bool with_pending) {
  std::string key = prefix;
  auto named = [&key](const char* field) { return key + field; };
  constexpr uint64_t length_limit = uint64_t(INT64_MAX);
  if (with_position &&
      !(take_decimal_line(cursor, named("p").c_str(), UINT64_MAX, &state->p) &&
        take_decimal_line(cursor, named("count").c_str(), UINT64_MAX, &state->count) &&
        take_hex_line(cursor, named("sum").c_str(), &state->sum) &&
        take_u32_line(cursor, named("factor_count").c_str(), &state->factor_count)))
    return false;
  if (!(take_decimal_line(cursor, named("factors_length").c_str(), length_limit, &state->factors_length) &&
        take_name_line(cursor, named("terms").c_str(), &state->terms_file) &&
        take_hex_line(cursor, named("terms_hash").c_str(), &state->terms_hash)))
    return false;
  // The value for formats without the pending fields: an empty range of lines to apply.
  state->pending_lines_from = state->factors_length;
  if (!with_pending) return true;
  uint32_t pending = 0;
  if (!take_u32_line(cursor, named("output_pending").c_str(), &pending) || pending > 1) return false;
  state->output_pending = pending == 1;
  // The lines still to apply lie within the factors file of the state; a
  // state whose output is written has none.
  return take_decimal_line(cursor, named("pending_lines_from").c_str(), state->factors_length,
                           &state->pending_lines_from) &&
         (state->output_pending || state->pending_lines_from == state->factors_length);
}

// The order of these lines must stay that of take_state_lines, which accepts no other.
void append_state_lines(std::string* text, const char* prefix, const checkpoint_state& state, bool with_position) {
  std::string key = prefix;
  auto named = [&key](const char* field) { return key + field; };
  if (with_position) {
    append_field(text, named("p").c_str(), "%" PRIu64, state.p);
    append_field(text, named("count").c_str(), "%" PRIu64, state.count);
    append_field(text, named("sum").c_str(), "0x%016" PRIx64, state.sum);
    append_field(text, named("factor_count").c_str(), "%u", state.factor_count);
  }
  append_field(text, named("factors_length").c_str(), "%" PRIu64, state.factors_length);
  append_name_field(text, named("terms").c_str(), state.terms_file);
  append_field(text, named("terms_hash").c_str(), "0x%016" PRIx64, state.terms_hash);
  append_field(text, named("output_pending").c_str(), "%d", state.output_pending ? 1 : 0);
  // A leftover pending_lines_from is replaced when nothing is pending, since the reader refuses
  // such a state unless the two lengths are equal.
  append_field(text, named("pending_lines_from").c_str(), "%" PRIu64,
               state.output_pending ? state.pending_lines_from : state.factors_length);
}

// The white space of isspace in the "C" locale, whatever locale is set.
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
  // At most 151 characters with every number at its widest, so the buffer holds it. The checksum
  // is a plain sum: pmin 3, p 100, count 20 and sum 0x10 give 139, written as 0x000000000000008b.
  snprintf(line, sizeof line,
           "pmin=%" PRIu64 ",p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64 ",checksum=0x%016" PRIx64
           "\nfactor_count=%u\n",
           run.pmin, latest.p, latest.count, latest.sum, run.pmin + latest.p + latest.count + latest.sum,
           latest.factor_count);
  text += line;
  // Written whatever contents.format says, so a checkpoint read in an earlier format is saved
  // again in this one.
  text += "format=4\n";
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
  // Derived from the latest state and not stored in contents, so the mark and the position agree.
  append_field(&text, "complete", "%d", checkpoint_complete(contents) ? 1 : 0);
  append_state_lines(&text, "", latest, false);
  append_state_lines(&text, "previous_", previous, true);
  // The hash is computed as an argument, before append_field adds to text, so it covers every byte
  // up to this line and none of it.
  append_field(&text, "file_checksum", "0x%016" PRIx64, text_hash(text, text.size()));
  return text;
}

bool checkpoint_complete(const checkpoint_contents& contents) {
  // The position may pass the end: with pmax 1000, p = 1024 counts as complete, but not while the
  // output is pending.
  return contents.latest.p >= contents.run.pmax && !contents.latest.output_pending;
}

// Fills contents as it goes, so after a nonzero return they may be partly filled and must not be
// used.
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
    // Returns before the range and position checks below; the mode stays unset and the previous
    // state zero.
    contents->format = checkpoint_format_two_lines;
    return 0;
  }
  uint64_t nmin = 0, nmax = 0;
  // The newline belongs to each literal, so that format=20 is not taken for format 2.
  if (take(&cursor, "2\n"))
    contents->format = checkpoint_format_with_run;
  else if (take(&cursor, "3\n"))
    contents->format = checkpoint_format_with_start;
  else if (take(&cursor, "4\n"))
    contents->format = checkpoint_format_with_pending;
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
  // Stays 0 for the format that has no mark, where the comparison with the position is skipped.
  uint32_t complete = 0;
  const bool with_pending = contents->format == checkpoint_format_with_pending;
  if (contents->format >= checkpoint_format_with_start) {
    constexpr uint64_t length_limit = uint64_t(INT64_MAX);
    // The literal is tried first; when it does not match, the cursor has not moved and the same
    // line is read as a number.
    run.factors_start_known = !take(&cursor, "factors_start_length=unknown\n");
    if (run.factors_start_known &&
        !take_decimal_line(&cursor, "factors_start_length", length_limit, &run.factors_start_length))
      return 1;
    if (!take_u32_line(&cursor, "complete", &complete) || complete > 1) return 1;
  }
  if (!(take_state_lines(&cursor, "", &latest, false, with_pending) &&
        take_state_lines(&cursor, "previous_", &previous, true, with_pending)))
    return 1;
  // Noted before the checksum line is read, as the hash covers only the bytes in front of it.
  const size_t checksum_at = size_t(cursor.at - text.data());
  uint64_t file_checksum = 0;
  // Nothing may follow the checksum line, since the hash would not cover it.
  if (!take_hex_line(&cursor, "file_checksum", &file_checksum) || cursor.at != cursor.end) return 1;
  if (file_checksum != text_hash(text, checksum_at)) return 1;
  run.nmin = uint32_t(nmin);
  run.nmax = uint32_t(nmax);
  // A range of n must begin at 3 or above; with an input file only the order of the two is
  // checked.
  const bool range_ok = run.input.empty() ? 3 <= nmin && nmin <= nmax : nmin <= nmax;
  // A run's end may lie past pmax: its last chunk or range ends there.
  const bool p_ok = 3 <= run.pmin && run.pmin < run.pmax && run.pmin <= previous.p && previous.p <= latest.p;
  // The mark says what the position says: a file changed by hand in one
  // and not the other is refused.
  const bool complete_ok =
      contents->format < checkpoint_format_with_start || (complete == 1) == checkpoint_complete(*contents);
  return range_ok && p_ok && complete_ok && !run.factors.empty() ? 0 : 1;
}
