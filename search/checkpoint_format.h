// The text of the checkpoint file, written and read strictly: the run it
// belongs to and its last two positions. The run's checkpoint (in the
// driver) and the tools read it through here alone.
#pragma once
#include <cstdint>
#include <string>

#include "search/search_settings.h"

// The run a checkpoint belongs to: the same command again resumes it.
struct checkpoint_identity {
  search_mode mode = mode_unset;  // as given; unset matches either
  uint32_t nmin = 0, nmax = 0;    // the range of n, when input is empty
  std::string input;              // "" when begun from a range of n
  std::string output;             // "" when the survivors are not saved
  std::string factors;
  uint64_t pmin = 0, pmax = 0;
  // Bytes of the factors file when the run began, so that a restart can
  // cut off every line the run wrote; not known for a checkpoint of the
  // earlier formats. Not part of what a command must match.
  bool factors_start_known = false;
  uint64_t factors_start_length = 0;
};

// One position of a run, with what was saved for it.
struct checkpoint_state {
  uint64_t p = 0;  // every candidate below it has been tested
  uint64_t count = 0, sum = 0;
  uint32_t factor_count = 0;
  uint64_t factors_length = 0;  // bytes of the factors file at p
  std::string terms_file;       // the sieve file holding the terms at p; "" for the range of n
  uint64_t terms_hash = 0;      // its content hash
  // The output file could not be written for this state (a full disk): its
  // terms are terms_file's less those that the factors file's lines from
  // byte pending_lines_from up to factors_length name, and the output is
  // still to be written from them. Only for a run with an output file; a
  // state whose output is written reads back with pending_lines_from =
  // factors_length, whatever it held.
  bool output_pending = false;
  uint64_t pending_lines_from = 0;
};

enum : int {
  checkpoint_format_two_lines = 1,
  checkpoint_format_with_run = 2,
  // Also records the factors file's length at the run's start, and whether
  // the sieve is complete, which its checkpoint then stays to say.
  checkpoint_format_with_start = 3,
  // Also records, for each state, whether its output is still to be
  // written; a sieve is complete only once it is.
  checkpoint_format_with_pending = 4,
};

// A checkpoint's contents. The format with the run holds the latest state
// and the one before it: the sieve file of the latest is renamed into place
// only after the checkpoint, so a stop in between leaves the previous one.
struct checkpoint_contents {
  int format = checkpoint_format_with_pending;
  checkpoint_identity run;
  checkpoint_state latest;
  checkpoint_state previous;
};

// The file's text (always of the latest format), and its strict reading: 0
// when text is a well-formed checkpoint of any format (every number
// without sign and in range, every checksum right, the complete mark true
// to the position and the pending output), else nonzero. The formats
// before the pending output read as states whose output is written
// (pending_lines_from = factors_length). The two-line format fills only run.pmin
// and latest's p, count, sum and factor_count.
std::string checkpoint_text(const checkpoint_contents& contents);
// Whether the latest state is of a complete sieve: its end reached, and
// its output written.
bool checkpoint_complete(const checkpoint_contents& contents);
int checkpoint_parse(const std::string& text, checkpoint_contents* contents);
