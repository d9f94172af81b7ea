// The run's checkpoint: whether this command resumes the one found and
// from where, the factors file cut back on a resume, and the writes of the
// checkpoint at the start and as the run goes on. Its text is
// search/checkpoint_format.h's, the directory's lock checkpoint_lock.h's.
#pragma once
#include <cstdint>
#include <string>

#include "base/file_names.h"
#include "driver/checkpoint_lock.h"
#include "driver/run_state.h"
#include "search/checkpoint_format.h"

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
  os_file_lock lock;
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
int checkpoint_start(run_state* run, checkpoint_session* session);
// After the search has started: takes the directory's lock (refusing when
// another run holds it), cuts the factors file back to the checkpoint's
// length (or, for --restart, to where the restarted run began), and sets
// tally_base and the search's factors_found. Returns -1 or 1 as above.
int checkpoint_take_over(run_state* run, checkpoint_session* session);
// The resume or ignore line, after the line of the sieve's start; the
// position to start from.
uint64_t checkpoint_announce(const checkpoint_session* session);
// Saves the starting state as the checkpoint (the output file is left as it
// is), so that whatever the run appends to the factors file is cut off again
// by a resume, even before its first periodic checkpoint. Returns -1, or 1
// after its message (the lock released).
int checkpoint_write_start(checkpoint_session* session);
// Saves the checkpoint for position p: the checkpoint first, naming the
// output sieve file about to be written and keeping the state before it,
// then the output (written beside its target and renamed into place).
// Returns 0 when both are in place; otherwise the files on disk still
// describe one position, the last saved (message printed).
int checkpoint_write(run_state* run, checkpoint_session* session, uint64_t p);
// At the end of the run: releases the lock. The checkpoint stays, also
// that of a complete sieve, whose rerun it stops.
void checkpoint_finish(checkpoint_session* session);
