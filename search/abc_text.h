// The text of an ABC sieve file, line by line and strictly: the header
// line, and term lines of whole "n sign" pairs. Shared by the sieve's
// reader and the tools'.
#pragma once
#include <cstdint>
#include <string_view>

// The header line's mode character, '!' or '#': "ABC", any white space or
// none, "$a", the mode, "+$b", then anything. 0 when it does not match.
char abc_header_mode(std::string_view line);

// What is wrong with a term line, if anything.
enum abc_line_fault : int {
  abc_line_good = 0,
  abc_line_bad_n,     // not a decimal of digits alone, or above 2^31 - 1
  abc_line_bad_sign,  // none of "+1", "1", "-1"
  abc_line_no_sign,   // the line ends after an n
};

struct abc_line_term {
  uint32_t n;
  int sign;  // +1 or -1
};

// The next white-space-separated token of *rest (removed from it); false
// when none is left.
bool abc_next_token(std::string_view* rest, std::string_view* token);
// Parses an n token or a sign token; false when it is not one.
bool abc_parse_n(std::string_view token, uint32_t* n);
bool abc_parse_sign(std::string_view token, int* sign);

// Splits a term line (white space of any kind separates; a blank line holds
// no term) into whole terms, handing each to each_term in order. Every term
// of the line is checked before the first is handed on, so that a bad line
// adds nothing. On a fault, *bad_token is the offending token as written.
template <class term_function>
abc_line_fault abc_parse_term_line(std::string_view line, std::string_view* bad_token, term_function&& each_term) {
  for (int pass = 0; pass < 2; pass++) {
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
      if (pass == 1) each_term(term);
    }
  }
  return abc_line_good;
}
