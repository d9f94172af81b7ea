// libFuzzer target: the "cvconfig.txt" reader on arbitrary data through
// fmemopen. Every setting it accepts must lie within its option's range,
// each input read into a record of its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/file_names.h"
#include "driver/config_file.h"
#include "driver/options.h"
#include "driver/run_state.h"

namespace {

// File names read from the configuration file are copies the program never
// frees (they live as long as it); between inputs they must be.
void forget_file_names(const search_settings& s) {
  free(const_cast<char*>(s.input));
  free(const_cast<char*>(s.output));
  free(const_cast<char*>(s.factors));
}

bool settings_in_range(const run_state& run) {
  const run_settings& r = run.settings;
  const search_settings& s = run.search.settings;
  constexpr uint64_t two_62 = uint64_t{1} << 62;
  return (r.pmin == 0 || (r.pmin >= 3 && r.pmin < two_62)) && (r.pmax == 0 || (r.pmax >= 4 && r.pmax <= two_62)) &&
         r.qmax >= 3 && r.qmax <= 2147483648u && r.blocksize >= 1024 && r.blocksize <= 134217728 &&
         r.chunksize >= 16 && r.chunksize <= 131072 && r.blocks >= 2 && r.blocks <= 4 &&
         // No thread at all only beside a device.
         r.threads >= (r.gpu != gpu_none ? 0u : 1u) && r.threads <= 32 && r.priority <= 20 &&
         (s.nmin == 0 || (s.nmin >= 3 && s.nmin <= 2147483647u)) &&
         (s.nmax == 0 || (s.nmax >= 3 && s.nmax <= 2147483647u)) && s.mode >= mode_unset && s.mode <= mode_primorial;
}

}  // namespace

// A file name given twice replaces the first copy, which the program keeps
// as long as it runs by design; only those copies are exempt from the leak
// check.
extern "C" const char* __lsan_default_suppressions() { return "leak:copy_string\n"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader's messages are expected; the sanitizers report on the
  // descriptor itself and stay visible.
  stderr = fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* file = size ? fmemopen(const_cast<uint8_t*>(data), size, "r") : fopen("/dev/null", "r");
  if (!file) abort();
  // A fresh record per input, so that no setting carries over.
  run_state run;
  int status = config_file_read(&run, file, config_file_name);
  fclose(file);
  if (status != -1 && status != 1) abort();
  if (!settings_in_range(run)) abort();
  forget_file_names(run.search.settings);
  return 0;
}
