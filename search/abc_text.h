// The text of an ABC sieve file, line by line and strictly: the header
// line, and term lines of whole "n sign" pairs, and one pass over a file of
// them. Shared by the sieve's reader and the tools'.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "base/line_reader.h"
#include "base/os_files.h"
#include "search/search_settings.h"

// The header line's mode character, '!' or '#': "ABC", any white space or
// none, "$a", the mode, "+$b", then anything. 0 when it does not match.
char abc_header_mode(std::string_view line);

// The header line as written, newline included, for mode '!' or '#'.
inline const char* abc_header_line(char mode) { return mode == primorial_char ? "ABC $a#+$b\n" : "ABC $a!+$b\n"; }

// Room for the longest term line, "4294967295 +1\n" and its NUL.
inline constexpr size_t abc_term_line_size = 16;
// Formats the term line "n -1\n" or "n +1\n" into line; returns its length.
inline size_t abc_term_line(char (&line)[abc_term_line_size], uint32_t n, int sign) {
  return size_t(snprintf(line, sizeof line, "%u %+d\n", n, sign < 0 ? -1 : 1));
}

// What is wrong with a term line, if anything.
enum abc_line_fault : int {
  abc_line_good = 0,
  abc_line_bad_n,     // not a decimal of digits alone, or above 2^31 - 1
  abc_line_bad_sign,  // none of "+1", "1", "-1"
  abc_line_no_sign,   // the line ends after an n
  abc_line_nul,       // the line holds a NUL byte (found by the pass, not the parser)
};

struct abc_line_term {
  uint32_t n;
  int sign;  // +1 or -1
};

inline bool abc_is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The next white-space-separated token of *rest (removed from it); false
// when none is left. Inline, with the two parsers below: they run for
// every term of a file of millions.
inline bool abc_next_token(std::string_view* rest, std::string_view* token) {
  size_t start = 0;
  while (start < rest->size() && abc_is_white_space((*rest)[start])) start++;
  if (start == rest->size()) {
    *rest = {};
    return false;
  }
  size_t end = start;
  while (end < rest->size() && !abc_is_white_space((*rest)[end])) end++;
  *token = rest->substr(start, end - start);
  *rest = rest->substr(end);
  return true;
}

// Parses an n token (digits alone, at most 2^31 - 1) or a sign token;
// false when it is not one.
inline bool abc_parse_n(std::string_view token, uint32_t* n) {
  if (token.empty()) return false;
  // Below 2^31 after every digit, so value * 10 + 9 fits 64 bits easily.
  uint64_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + uint64_t(c - '0');
    if (value > largest_term_n) return false;
  }
  *n = uint32_t(value);
  return true;
}

inline bool abc_parse_sign(std::string_view token, int* sign) {
  if (token == "+1" || token == "1") *sign = 1;
  else if (token == "-1") *sign = -1;
  else return false;
  return true;
}

// Splits a term line (white space of any kind separates; a blank line holds
// no term) into whole terms, handing each to each_term in order. On a
// fault, *bad_token is the offending token as written; the terms before it
// on the line have been handed on, so a caller refuses the whole file.
template <class term_function>
abc_line_fault abc_parse_term_line(std::string_view line, std::string_view* bad_token, term_function&& each_term) {
  std::string_view rest = line, token;
  while (abc_next_token(&rest, &token)) {
    abc_line_term term;
    if (!abc_parse_n(token, &term.n)) {
      *bad_token = token;
      return abc_line_bad_n;
    }
    std::string_view n_token = token;
    if (!abc_next_token(&rest, &token)) {
      *bad_token = n_token;
      return abc_line_no_sign;
    }
    if (!abc_parse_sign(token, &term.sign)) {
      *bad_token = token;
      return abc_line_bad_sign;
    }
    each_term(term);
  }
  return abc_line_good;
}

// How a pass over a file ended.
enum abc_pass_end : int {
  abc_pass_complete = 0,  // every line read and handed on
  abc_pass_stopped,       // a handler refused, or a line was not well formed
  abc_pass_cannot_open,   // the file could not be opened (errno kept)
  abc_pass_read_error,    // reading failed (errno kept)
};

// One pass over the file by name: on_header(mode) gets the header line's
// mode character (0 when it does not match or the file is empty), then
// on_term(term, reader) every term in file order, and on_fault(fault,
// bad_token, reader) the first line that is not well formed (bad_token
// empty for a NUL); reader holds the line's number and text. on_header and
// on_term return false to stop: the pass stops after the line in which
// on_term refused (no later term of the line is handed on, but a fault of
// the line is still reported) and at a fault.
template <class header_function, class term_function, class fault_function>
abc_pass_end abc_read_pass(const char* file_name, header_function&& on_header, term_function&& on_term,
                           fault_function&& on_fault) {
  FILE* file = os_fopen(file_name, "r");
  // Linux opens a directory and fails its first read; Windows does not open
  // it: a read error on both.
  if (!file) return errno == EISDIR ? abc_pass_read_error : abc_pass_cannot_open;
  abc_pass_end end = abc_pass_complete;
  {
    line_reader reader(file);
    line_read_status status = read_line(&reader);
    if (status == line_read_error) {
      end = abc_pass_read_error;
    } else if (!on_header(status == line_read_ok ? abc_header_mode(reader.text) : 0)) {
      end = abc_pass_stopped;
    }
    while (end == abc_pass_complete) {
      status = read_line(&reader);
      if (status == line_read_end) break;
      if (status == line_read_error) {
        end = abc_pass_read_error;
        break;
      }
      bool going = true;
      std::string_view bad_token;
      abc_line_fault fault = abc_line_nul;
      if (status != line_read_nul)
        fault = abc_parse_term_line(reader.text, &bad_token, [&](const abc_line_term& term) {
          if (going) going = on_term(term, static_cast<const line_reader&>(reader));
        });
      if (fault != abc_line_good) on_fault(fault, bad_token, static_cast<const line_reader&>(reader));
      if (fault != abc_line_good || !going) end = abc_pass_stopped;
    }
  }
  const int read_errno = errno;
  fclose(file);
  if (end == abc_pass_read_error) errno = read_errno;
  return end;
}
