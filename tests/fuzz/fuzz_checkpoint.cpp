// libFuzzer target: the strict reading of "cvcheckpoint.txt" on arbitrary
// data. What it accepts must hold its ranges and checksums and a true
// complete mark, and a checkpoint with the run, written again in the
// latest format, must read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "driver/checkpoint.h"

namespace {

bool same_state(const checkpoint_state& a, const checkpoint_state& b) {
  return a.p == b.p && a.count == b.count && a.sum == b.sum && a.factor_count == b.factor_count &&
         a.factors_length == b.factors_length && a.terms_file == b.terms_file && a.terms_hash == b.terms_hash &&
         a.output_pending == b.output_pending && a.pending_lines_from == b.pending_lines_from;
}

bool same_run(const checkpoint_identity& a, const checkpoint_identity& b) {
  return a.mode == b.mode && a.nmin == b.nmin && a.nmax == b.nmax && a.input == b.input && a.output == b.output &&
         a.factors == b.factors && a.pmin == b.pmin && a.pmax == b.pmax &&
         a.factors_start_known == b.factors_start_known && a.factors_start_length == b.factors_start_length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkpoint_contents contents;
  if (checkpoint_parse(text, &contents) != 0) return 0;
  const checkpoint_identity& run = contents.run;
  const checkpoint_state& latest = contents.latest;
  // The driver's line of either format: its checksum, modulo 2^64.
  if (text.find("checksum=0x") == std::string::npos) abort();
  if (contents.format == checkpoint_format_two_lines) return 0;
  if (contents.format != checkpoint_format_with_run && contents.format != checkpoint_format_with_start &&
      contents.format != checkpoint_format_with_pending)
    abort();
  // The earlier format with the run knows no start of the factors file;
  // the latest says whether the sieve is complete, truly.
  if (contents.format == checkpoint_format_with_run && run.factors_start_known) abort();
  if (contents.format >= checkpoint_format_with_start &&
      (text.find("\ncomplete=1\n") != std::string::npos) != (latest.p >= run.pmax && !latest.output_pending))
    abort();
  // Only the latest format knows of an output still to be written.
  const checkpoint_state* const states[] = {&latest, &contents.previous};
  for (const checkpoint_state* state : states) {
    if (state->pending_lines_from > state->factors_length) abort();
    if (contents.format != checkpoint_format_with_pending &&
        (state->output_pending || state->pending_lines_from != state->factors_length))
      abort();
  }
  const uint64_t two_62 = uint64_t{1} << 62;
  if (run.pmin < 3 || run.pmin >= run.pmax || run.pmax > two_62) abort();
  if (contents.previous.p < run.pmin || contents.previous.p > latest.p) abort();
  if (run.nmin > run.nmax || run.nmax > largest_term_n || (run.input.empty() && run.nmin < 3)) abort();
  if (run.factors.empty() || run.mode == mode_unset) abort();
  // The text the program would write for what was read reads back the same.
  checkpoint_contents again;
  if (checkpoint_parse(checkpoint_text(contents), &again) != 0) abort();
  if (!same_run(again.run, run) || !same_state(again.latest, latest) || !same_state(again.previous, contents.previous))
    abort();
  return 0;
}
