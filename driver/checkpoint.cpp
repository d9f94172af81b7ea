#include "driver/checkpoint.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/file_checks.h"
#include "base/file_hash.h"
#include "base/file_replace.h"
#include "base/os_files.h"
#include "base/plural.h"
#include "base/same_file.h"
#include "base/shell_quote.h"
#include "driver/candidate_source.h"
#include "driver/options.h"
#include "search/factor_read_back.h"
#include "search/sieve_file.h"

namespace {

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

checkpoint_identity command_identity(const run_state* run) {
  const search_settings& search = run->search.settings;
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
std::string resume_command(const checkpoint_identity& run, const run_state* command_run) {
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
    text += ' ' + std::to_string(run.nmin) + " <= n <= " + std::to_string(run.nmax);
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

// Where a state's terms come from, for the messages.
std::string terms_source_text(const checkpoint_state& state) {
  return state.terms_file.empty() ? std::string("the range of n") : "`" + state.terms_file + "'";
}

std::string pending_text(const checkpoint_state& state, const std::string& factors) {
  return terms_source_text(state) + " less the terms that the lines of factors file `" + factors + "' after byte " +
         std::to_string(state.pending_lines_from) + " name";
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
      // What the file holds: the state's terms, or those before the lines
      // its output still lacks.
      session->restart_length = state->pending_lines_from;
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

// The output of the latest state could not be written (a full disk): the
// state is saved all the same, its terms those of the last sieve file
// written less the ones its factor lines name, so that a rerun goes on
// from it (or only writes the output) instead of sieving the span again.
void save_output_pending(checkpoint_session* session, checkpoint_contents* contents) {
  const checkpoint_state& saved = session->saved;
  checkpoint_state& latest = contents->latest;
  latest.terms_file = saved.terms_file;
  latest.terms_hash = saved.terms_hash;
  latest.output_pending = true;
  latest.pending_lines_from = saved.pending_lines_from;
  int error = replace_checkpoint_file(checkpoint_text(*contents));
  if (error != 0) {
    fprintf(stderr, "Cannot write checkpoint file `%s': %s\n", checkpoint_file_name, strerror(error));
    return;
  }
  session->saved = latest;
  fprintf(stderr,
          "Output file `%s' not written: the checkpoint at p=%" PRIu64 " in %s keeps its terms (%s); the same "
          "command again writes it once it can be written\n",
          contents->run.output.c_str(), latest.p, checkpoint_file_name,
          pending_text(latest, contents->run.factors).c_str());
}

}  // namespace

int checkpoint_start(run_state* run, checkpoint_session* session) {
  const checkpoint_identity command = command_identity(run);
  session->found = false;
  session->read_text.clear();
  // A run that is going on says so at once, before its files, which may be
  // in the middle of a checkpoint, are looked at; the lock is taken for
  // good only once the search has started.
  if (checkpoint_lock_held_elsewhere()) return checkpoint_lock_refused();
  os_file_status info;
  if (int found = os_status(checkpoint_file_name, &info); found == 0) {
    session->found = true;
    if (info.kind == os_file_directory) return cannot_read_checkpoint(EISDIR);
    int error = read_whole_file(checkpoint_file_name, &session->read_text);
    if (error != 0) return cannot_read_checkpoint(error);
  } else if (found != ENOENT) {
    return cannot_read_checkpoint(found);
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
  // changed since is still complete, but not one whose output is still to
  // be written: only its own command writes it.
  const uint64_t reached = state ? state->p : contents.latest.p;
  const bool output_pending = state && state->output_pending;
  std::string differ = differences(command, contents.run);
  if (!differ.empty()) {
    if (reached >= contents.run.pmax && !output_pending) {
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
  if (command.pmax <= reached && !output_pending) {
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
  // The latest state's sieve file is not what it saved (a write that did
  // not finish, or a change since): the run goes back to the state before.
  if (state == &contents.previous && contents.latest.p != contents.previous.p)
    session->notice += "Sieve file `" + contents.latest.terms_file + "' does not match the checkpoint's state at p=" +
                       std::to_string(contents.latest.p) + " (changed since, or its write did not finish); going " +
                       "back to the state before it, at p=" + std::to_string(state->p) + "\n";
  if (command.pmax <= reached) {
    // Nothing to sieve: the output of the state is written from its terms.
    session->notice += "The sieve is complete, but its output file `" + contents.run.output +
                       "' is still to be written: writing it from " + pending_text(*state, contents.run.factors) +
                       ", nothing to sieve\n";
  } else if (command.pmax != contents.run.pmax) {
    session->notice += "pmax changed from " + std::to_string(contents.run.pmax) + " to " +
                       std::to_string(command.pmax) + "\n";
    contents.run.pmax = command.pmax;
  }
  session->run = contents.run;
  session->saved = *state;
  session->resumed = true;
  session->cut_factors = true;
  // The terms come from where that state saved them.
  search_settings& search = run->search.settings;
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

int checkpoint_take_over(run_state* run, checkpoint_session* session) {
  if (int status = checkpoint_lock_take(&session->lock); status != -1) return status;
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
  uint64_t length = regular_file_length(factors);
  // Lines found after the checkpoint are found again from it; so are those
  // of a restarted run.
  const bool cut = session->cut_factors || session->cut_for_restart;
  const uint64_t cut_length = session->cut_factors ? saved.factors_length : session->restart_length;
  if (cut && length > cut_length) {
    if (int error = os_truncate(factors.c_str(), cut_length); error != 0) {
      fprintf(stderr, "Cannot cut factors file `%s' back to its checkpoint: %s\n", factors.c_str(), strerror(error));
      checkpoint_finish(session);
      return 1;
    }
    fprintf(stderr, "Cut factors file `%s' back to its %" PRIu64 " bytes %s\n", factors.c_str(), cut_length,
            session->cut_factors ? "at the checkpoint" : session->restart_point);
    length = cut_length;
  }
  if (!session->cut_factors) saved.factors_length = saved.pending_lines_from = length;
  // A file shortened by hand since holds no line of the run before its
  // length.
  if (!session->resumed || (session->run.factors_start_known && session->run.factors_start_length > length)) {
    session->run.factors_start_known = true;
    session->run.factors_start_length = length;
  }
  if (!session->cut_factors) {
    // The run is this command's: its mode and range as the search fixed them.
    const search_settings& search = run->search.settings;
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
  // The output of the state could not be written: the terms its lines
  // name are removed from those of the file it was to replace.
  if (session->cut_factors && saved.output_pending) {
    const int64_t cleared = clear_factored_terms(&run->search, factors.c_str(), saved.pending_lines_from,
                                                 saved.factors_length);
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

int checkpoint_write(run_state* state, checkpoint_session* session, uint64_t p) {
  search_state* search = &state->search;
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
  latest.factors_length = latest.pending_lines_from = regular_file_length(run.factors);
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
  if (!run.output.empty()) {
    const int written = write_sieve_file(search, run.output.c_str());
    // Live terms that disagree with their count: no later state may be
    // saved, and the run may not go on.
    if (written == sieve_file_fault) exit(1);
    if (written != 0) {
      save_output_pending(session, &contents);
      return 1;
    }
  }
  session->saved = latest;
  return 0;
}

void checkpoint_finish(checkpoint_session* session) {
  checkpoint_lock_release(&session->lock);
}
