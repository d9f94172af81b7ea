// Captures what in-process code prints on stdout or stderr.
#pragma once
#include <cstdio>
#include <string>

struct stream_capture {
  explicit stream_capture(FILE* stream);
  ~stream_capture();
  stream_capture(const stream_capture&) = delete;
  stream_capture& operator=(const stream_capture&) = delete;
  // Puts the stream back and returns what was printed since construction.
  std::string finish();

 private:
  FILE* stream;
  FILE* sink;
  int saved_descriptor;
};
