// The worker threads: chunks from the pool into batches for the search, and
// the checkpoint barrier at which they all pause.
#pragma once
#include <cstdint>

#include "driver/run_state.h"
#include "driver/worker_signals.h"
#include "search/batch_test.h"
#include "search/kernels/kernel_choice.h"

struct os_thread;
struct checkpoint_session;

// The barrier's protocol: the main thread raises checkpoint_requested;
// every worker, after its current chunk, tests its partial batch, publishes
// its tally in worker_tallies, releases checkpoint_arrived once and waits
// on checkpoint_resume. A worker that ends sets worker_finished and
// releases checkpoint_arrived too. Workers stop at stop_requested, or once
// the search's factors file has failed.

// Starts worker thread_index of the run (its start record is kept in the
// run); nullptr with errno set when the thread cannot be created.
os_thread* worker_launch(run_state* run, unsigned thread_index);
// Main thread: pauses every worker, writes the session's checkpoint for the
// candidates' position, moves last_checkpoint to (now_wall, position),
// resumes them.
void checkpoint_barrier(run_state* run, uint64_t now_wall, checkpoint_session* session);
