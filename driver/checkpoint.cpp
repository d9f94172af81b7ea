#include "driver/checkpoint.h"

#include <cinttypes>
#include <cstdio>

#include "base/file_replace.h"
#include "driver/settings.h"
#include "driver/workers.h"
#include "search/terms.h"

static void report_write_failure() {
  fprintf(stderr, "Cannot write checkpoint file `%s'\n", checkpoint_file_name);
}

int checkpoint_write(uint64_t p) {
  thread_tally totals = run_totals();
  uint64_t pmin = run_settings.pmin;
  uint64_t checksum = pmin + p + totals.count + totals.sum;
  // The output sieve file is replaced before the checkpoint that claims its
  // position; when it fails (its own message printed), the old checkpoint
  // must stay.
  bool output_failed = false;
  file_replace_result result = replace_file_atomically(
      checkpoint_file_name, checkpoint_temp_file_name, replace_default_permissions, [&](FILE* file) {
        if (fprintf(file, "pmin=%" PRIu64 ",p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64
                    ",checksum=0x%016" PRIx64 "\n",
                    pmin, p, totals.count, totals.sum, checksum) < 0)
          return false;
        output_failed = search_save_state(file) != 0;
        return !output_failed;
      });
  if (result.step == file_replace_done) return 0;
  // Without a checkpoint file the output sieve file is not rewritten either:
  // it must never run ahead of the checkpoint by more than one write.
  if (!output_failed) report_write_failure();
  return 1;
}

uint64_t checkpoint_read() {
  uint64_t pmin = run_settings.pmin;
  FILE* file = fopen(checkpoint_file_name, "r");
  if (!file) return pmin;
  uint64_t stored_pmin = 0, p = 0, count = 0, sum = 0, checksum = 0;
  int fields = fscanf(file, "pmin=%" SCNu64 ",p=%" SCNu64 ",count=%" SCNu64 ",sum=0x%" SCNx64 ",checksum=0x%" SCNx64 "\n",
                      &stored_pmin, &p, &count, &sum, &checksum);
  bool accepted = fields == 5 && stored_pmin == pmin && pmin < p && p < run_settings.pmax &&
                  checksum == p + pmin + count + sum && search_load_state(file) != 0;
  fclose(file);
  if (!accepted) {
    fprintf(stderr, "Ignoring invalid checkpoint in %s\n", checkpoint_file_name);
    return pmin;
  }
  fprintf(stderr, "Resuming from checkpoint p=%" PRIu64 " in %s\n", p, checkpoint_file_name);
  tally_base = {count, sum};
  return p;
}
