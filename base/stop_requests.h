// The requests from outside to stop a run cleanly: SIGINT, SIGTERM and
// SIGHUP on Linux; Ctrl-C, Ctrl-Break and the console's close, log-off and
// shut-down events on Windows.
#pragma once
#include <atomic>

// What stop_requests_install replaced, for stop_requests_remove.
struct stop_requests_saved;

// From now on each request sets *flag. A request that the program was
// started with ignored stays ignored (a process started in the background,
// or on Windows in a new process group, which Ctrl-C does not reach).
stop_requests_saved* stop_requests_install(std::atomic<bool>* flag);
// Puts back what was there before. On Windows, a close of the console
// waits for this (the process ends when its handler returns), so that the
// final checkpoint is written first.
void stop_requests_remove(stop_requests_saved* saved);

// A console or pipe that goes away ends the echo (flush_console), never the
// run: writes to a closed pipe fail instead of ending the process.
void ignore_broken_pipes();

// For a program without a run's stop flag (the tools): while it writes the
// temporary named here, a stop request removes the temporary and then ends
// the process as the request would have; nullptr ends that. A name too long
// to keep returns false and changes nothing.
bool remove_on_stop(const char* temporary);
