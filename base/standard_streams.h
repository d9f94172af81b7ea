// The three standard descriptors and the console echo: a run must never
// write its files through a descriptor the console left closed, nor end
// because the console went away.
#pragma once

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file opened later takes its number and receives console output. To be
// called first thing, before any file is opened. Returns false when one of
// them stays closed.
bool reopen_closed_standard_descriptors();

// Opens /dev/null on descriptor, so that what is written there goes nowhere
// and never blocks.
void send_to_dev_null(int descriptor);
// Sends descriptor 2 to /dev/null, for a library call that prints on its
// own, until the returned value goes to restore_standard_error. Only while
// no other thread prints.
int silence_standard_error();
void restore_standard_error(int saved);

// Says on the error stream that the standard output failed with
// error_number, and sends descriptor 1 to /dev/null, so that it fails no
// more and is said once: the echo ends there.
void standard_output_lost(int error_number);

// True when descriptor is a terminal; then *columns (when given) is its
// width, or 80 when the terminal does not say. The one place that asks the
// system, so that a port gives it its own form.
bool stream_is_terminal(int descriptor, unsigned* columns = nullptr);

// Flushes the standard output stream. When that fails (a closed pipe, a
// terminal gone), says so once on the error stream and sends all further
// standard output to /dev/null: the echo ends, the run goes on. Safe to
// call from several threads at once.
void flush_console();
