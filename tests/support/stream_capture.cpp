/*
 * Swaps the stream's descriptor for a temporary file's until finish restores it and reads the file
 * back; with sink null, finish only returns "".
 */
#include "support/stream_capture.h"

#include <unistd.h>

#include "support/temp_files.h"

stream_capture::stream_capture(FILE* captured) : stream(captured), sink(temporary_stream()), saved_descriptor(-1) {
  fflush(stream);
  if (!sink) return;
  saved_descriptor = dup(fileno(stream));
  dup2(fileno(sink), fileno(stream));
}

stream_capture::~stream_capture() { finish(); }

std::string stream_capture::finish() {
  std::string text;
  if (!sink) return text;
  // Buffered text must reach the sink before the descriptor moves back.
  fflush(stream);
  dup2(saved_descriptor, fileno(stream));
  close(saved_descriptor);
  rewind(sink);
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, sink)) > 0) text.append(buffer, got);
  fclose(sink);
  sink = nullptr;
  return text;
}
