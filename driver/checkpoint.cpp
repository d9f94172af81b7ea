#include "driver/checkpoint.h"

#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "driver/settings.h"
#include "driver/workers.h"
#include "search/terms.h"

// A rename is durable only once the directory entry itself is on disk.
static void sync_current_directory() {
  int directory = open(".", O_RDONLY | O_DIRECTORY);
  if (directory < 0) return;
  fsync(directory);
  close(directory);
}

static void report_write_failure() {
  fprintf(stderr, "Cannot write checkpoint file `%s'\n", checkpoint_file_name);
}

int checkpoint_write(uint64_t p) {
  FILE* file = fopen(checkpoint_temp_file_name, "w");
  if (!file) {
    // The output sieve file is not rewritten either: it must never run ahead
    // of the checkpoint by more than one write.
    report_write_failure();
    return 1;
  }
  thread_tally totals = run_totals();
  uint64_t pmin = run_settings.pmin;
  uint64_t checksum = pmin + p + totals.count + totals.sum;
  bool written = fprintf(file, "pmin=%" PRIu64 ",p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64
                         ",checksum=0x%016" PRIx64 "\n",
                         pmin, p, totals.count, totals.sum, checksum) > 0;
  if (!written) {
    fclose(file);
    remove(checkpoint_temp_file_name);
    report_write_failure();
    return 1;
  }
  // The output sieve file is replaced before the checkpoint that claims its
  // position; when it fails, the old checkpoint must stay.
  if (search_save_state(file) != 0) {
    fclose(file);
    remove(checkpoint_temp_file_name);
    return 1;
  }
  written = fflush(file) == 0 && !ferror(file) && fsync(fileno(file)) == 0;
  written = (fclose(file) == 0) && written;
  if (!written || rename(checkpoint_temp_file_name, checkpoint_file_name) != 0) {
    remove(checkpoint_temp_file_name);
    report_write_failure();
    return 1;
  }
  sync_current_directory();
  return 0;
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
