#include "driver/workers.h"
std::atomic<bool> stop_requested{false}, checkpoint_requested{false}, worker_finished{false};
os_semaphore* checkpoint_arrived;
os_semaphore* checkpoint_resume;
thread_tally worker_tallies[max_threads];
thread_tally tally_base;
block_pool* sieve_pool;
checkpoint_mark_record checkpoint_mark;
thread_tally run_totals() { return tally_base; }
unsigned worker_entry(unsigned) { return 0; }
int worker_main(unsigned) { return 0; }
void checkpoint_barrier(uint64_t) {}
