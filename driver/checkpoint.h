// The checkpoint file "cvcheckpoint.txt": what run it belongs to, how far
// that run has got, and where its terms are; the lock that keeps a second
// run out of the same directory; the factors file cut back on a resume.
#pragma once
#include <cstdint>
#include <string>

#include "driver/run_state.h"

// The new checkpoint is written here first and renamed over the old one
// only once it is safely on disk.
inline constexpr const char* checkpoint_temp_file_name = "cvcheckpoint.txt.tmp";
// Held locked (flock) for the whole run; removed by the run at its end.
inline constexpr const char* checkpoint_lock_file_name = "cvcheckpoint.txt.lock";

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
};

enum : int {
  checkpoint_format_two_lines = 1,
  checkpoint_format_with_run = 2,
  // Also records the factors file's length at the run's start, and whether
  // the sieve is complete, which its checkpoint then stays to say.
  checkpoint_format_with_start = 3,
};

// A checkpoint's contents. The format with the run holds the latest state
// and the one before it: the sieve file of the latest is renamed into place
// only after the checkpoint, so a stop in between leaves the previous one.
struct checkpoint_contents {
  int format = checkpoint_format_with_start;
  checkpoint_identity run;
  checkpoint_state latest;
  checkpoint_state previous;
};

// The file's text (always of the latest format), and its strict reading: 0
// when text is a well-formed checkpoint of any format (every number
// without sign and in range, every checksum right, the complete mark true
// to the position), else nonzero. The two-line format fills only run.pmin
// and latest's p, count, sum and factor_count.
std::string checkpoint_text(const checkpoint_contents& contents);
int checkpoint_parse(const std::string& text, checkpoint_contents* contents);

// A run's checkpoint: what it belongs to, the state whose files are on
// disk, and the lock.
struct checkpoint_session {
  checkpoint_identity run;
  checkpoint_state saved;
  std::string read_text;       // the checkpoint as found at start, "" when none
  bool found = false;          // a checkpoint file was there
  bool resumed = false;        // going on from it
  bool cut_factors = false;    // resumed from the format that records the factors file's length
  const char* ignored = nullptr;  // the line to print when it is not used
  std::string notice;             // lines to print before the resume line ("pmax changed ...")
  std::string terms_source;       // the sieve file the search's input names on a resume
  // A restart cuts the factors file back to this length: the lines of the
  // run it restarts go, since this run finds them again.
  bool cut_for_restart = false;
  uint64_t restart_length = 0;
  const char* restart_point = "";  // where that length stood, for the message
  int lock_fd = -1;
};

// Before the search starts: checks that the checkpoint, output and factors
// files can be written, reads the checkpoint and decides whether this run
// resumes it; when it does, points the search's settings at the sieve file
// that holds its terms (their input then points into the session, which
// must outlive the search), and takes this command's pmax when it lies
// above the checkpoint's position. A checkpoint of a complete sieve stays
// to say so: the same command again, or one whose pmax the sieve has
// reached, does nothing (status 0 after its line); another command starts
// a new run over it. Returns -1 to go on, or the exit status after its one
// line: 1 for a checkpoint that cannot be read, a directory that cannot be
// written, a checkpoint of another run that is not complete (the line
// names that run and the command that resumes it).
int checkpoint_start(run_state_record* run, checkpoint_session* session);
// After the search has started: takes the directory's lock (refusing when
// another run holds it), cuts the factors file back to the checkpoint's
// length (or, for --restart, to where the restarted run began), and sets
// tally_base and the search's factors_found. Returns -1 or 1 as above.
int checkpoint_take_over(run_state_record* run, checkpoint_session* session);
// The resume or ignore line, after the line of the sieve's start; the
// position to start from.
uint64_t checkpoint_announce(const checkpoint_session* session);
// Saves the starting state as the checkpoint (the output file is left as it
// is), so that whatever the run appends to the factors file is cut off again
// by a resume, even before its first periodic checkpoint. Returns -1, or 1
// after its message (the lock released).
int checkpoint_write_start(checkpoint_session* session);
// Saves the checkpoint for position p: the output sieve file first beside
// its target, then the checkpoint, then the output renamed into place.
// Returns 0 when both are in place; otherwise the files on disk still
// describe one position, the last saved (message printed).
int checkpoint_write(run_state_record* run, checkpoint_session* session, uint64_t p);
// At the end of the run: releases the lock. The checkpoint stays, also
// that of a complete sieve, whose rerun it stops.
void checkpoint_finish(checkpoint_session* session);
