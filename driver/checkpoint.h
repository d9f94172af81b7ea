// The checkpoint file "cvcheckpoint.txt": the driver's line with checksum,
// then the search's line.
#pragma once
#include <cstdint>

// The new checkpoint is written here first and renamed over the old one
// only once it and the output sieve file are safely on disk.
inline constexpr const char* checkpoint_temp_file_name = "cvcheckpoint.txt.tmp";

// Replaces the checkpoint for position p (and, through the search, the
// output sieve file). Returns 0 when the new checkpoint is in place;
// otherwise the old one is kept.
int checkpoint_write(uint64_t p);
// The resume position of an accepted checkpoint (tally_base set), else pmin.
uint64_t checkpoint_read();
