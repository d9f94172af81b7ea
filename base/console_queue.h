// The console of a sieve that runs: the standard output and error streams
// go through one bounded queue that a thread of its own writes out, so that
// a console nobody reads (a full pipe, a terminal paused with Ctrl-S) holds
// up only that thread, never a worker, a checkpoint or a stop signal.
#pragma once
#include <cstdint>

// Replaces stdout and stderr by streams that append each line to the
// queue and return at once; the writer keeps the lines of both in the order
// they were printed. A line that finds the queue full is dropped and
// counted. Only while no other thread prints.
void console_queue_start();

// Writes out what is queued, as long as the console takes it: once one
// write has been stuck for console_stall_seconds it gives up, sends the
// stuck descriptor (and the other one, when both are the same file) to
// /dev/null and leaves the writer behind. Restores stdout and stderr.
// Returns how many lines the console did not get: dropped from a full
// queue, or left in it. Only once the other threads have stopped
// printing; 0 and nothing done when the queue is not running.
uint64_t console_queue_stop();

// The live status line, while the queue runs with stderr on a terminal:
// text (one line, without its newline) is drawn in place of the one before,
// cut to the terminal's width, by the writer and never by the caller; every
// line printed on that terminal meanwhile clears it first and draws it again
// after, so that no line mixes with it. False, and nothing done, when the
// queue is not running or stderr is no terminal.
bool console_queue_show_status(const char* text);
// Ends the live line: its last text becomes a line of its own, in order
// with the lines printed around it, and is drawn no more. console_queue_stop
// ends it too, with the newline after what the terminal shows.
void console_queue_end_status();

inline constexpr unsigned console_stall_seconds = 10;
