#include "base/console_queue.h"
#include "base/console_queue_internal.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/os_services.h"
#include "base/standard_streams.h"

namespace {

console_queue_limits limits = {size_t(1) << 20, uint64_t(console_stall_seconds) * 1000000u, 1000000u};
void (*terminal_write_hook)() = nullptr;

// The most one write hands the console, so that a write to a pipe goes in
// whole or not at all (PIPE_BUF) and the count of lines not shown is exact.
constexpr size_t batch_bytes = 4096;
// A record in a ring: its number in the order of printing (8 bytes), its
// length (4 bytes), then the text.
constexpr size_t record_header = 12;
constexpr uint64_t no_record = UINT64_MAX;

using steady = std::chrono::steady_clock;

// The lines of one descriptor and the thread that writes them.
struct channel {
  int descriptor = 0;
  std::vector<char> ring;
  size_t head = 0, used = 0;
  uint64_t queued_lines = 0;
  // The batch in the writer's hands while it writes.
  std::vector<char> batch;
  bool writing = false;
  uint64_t writing_lines = 0, writing_first = no_record;
  steady::time_point write_started;
  pthread_t writer{};
  // Its descriptor is the terminal of the live status line.
  bool on_status_terminal = false;
  // What a write to that terminal hands it: the batch between the clearing
  // of the status line and its drawing again.
  std::vector<char> screen;
  // The error channel's: a new status text waits to be drawn, or, once
  // the line has ended, its newline.
  bool status_due = false;
};

// The longest status line drawn, a terminal's width at most.
constexpr size_t status_capacity = 512;
// Back to the start of the line, and clear it to its end.
constexpr char carriage_return = '\r';
constexpr char clear_to_end[] = "\033[K";

struct queue_state {
  std::mutex lock;
  std::condition_variable changed;  // queued, written, stopping or abandoned
  channel channels[2];              // standard output, standard error
  uint64_t next_record = 0, dropped_lines = 0;
  // Both descriptors are one file (a terminal, or 2>&1): their lines never
  // pass each other, and one stuck is both stuck.
  bool one_console = false;
  bool stopping = false;
  // Set by a stop that gave up on a stuck console: the writers end as soon
  // as they can, and the last one frees the state.
  bool abandoned = false;
  unsigned live_writers = 0;
  FILE* real_out = nullptr;
  FILE* real_err = nullptr;
  FILE* queued_out = nullptr;
  FILE* queued_err = nullptr;
  // The live status line, drawn while status_active on the error stream's
  // terminal; status_on_screen while the terminal shows it, the cursor at
  // its end. Changed under lock, and, for what the terminal shows, under
  // screen_lock too, which every write to that terminal holds, so that
  // the two writers of one terminal never interleave.
  bool status_terminal = false;
  bool status_active = false, status_on_screen = false;
  // The queue stops with the line shown: the terminal keeps it, with a
  // newline. Ended by console_queue_end_status instead, it gives way to the
  // line of its last figures, which comes through the queue.
  bool status_kept = false;
  char status_text[status_capacity] = {};
  size_t status_length = 0;
  std::mutex screen_lock;
};

// Set and cleared only while no other thread prints.
queue_state* running = nullptr;

// A record that ends in no newline still counts as one line.
uint64_t lines_in(const char* text, size_t length) {
  const uint64_t lines = uint64_t(std::count(text, text + length, '\n'));
  return lines ? lines : 1;
}

void ring_put(channel* c, const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  const size_t capacity = c->ring.size(), at = (c->head + c->used) % capacity;
  const size_t first = std::min(length, capacity - at);
  memcpy(c->ring.data() + at, bytes, first);
  memcpy(c->ring.data(), bytes + first, length - first);
  c->used += length;
}

void ring_copy(const channel* c, size_t offset, void* data, size_t length) {
  char* bytes = static_cast<char*>(data);
  const size_t capacity = c->ring.size(), at = (c->head + offset) % capacity;
  const size_t first = std::min(length, capacity - at);
  memcpy(bytes, c->ring.data() + at, first);
  memcpy(bytes + first, c->ring.data(), length - first);
}

void ring_drop(channel* c, size_t length) {
  c->head = (c->head + length) % c->ring.size();
  c->used -= length;
}

// The number of the record at the head of the ring, and its length.
uint64_t head_record(const channel* c, uint32_t* length) {
  if (c->used == 0) return no_record;
  char header[record_header];
  ring_copy(c, 0, header, record_header);
  uint64_t number;
  memcpy(&number, header, sizeof number);
  memcpy(length, header + sizeof number, sizeof *length);
  return number;
}

// The lowest record number of the channel not yet written.
uint64_t first_unwritten(const channel* c) {
  uint32_t length;
  return c->writing ? c->writing_first : head_record(c, &length);
}

bool stuck_for(const channel* c, steady::time_point now, uint64_t usec) {
  return c->writing && now - c->write_started >= std::chrono::microseconds(usec);
}

bool done(const channel* c) { return c->used == 0 && !c->writing && !c->status_due; }

// The streams' write function: queues the text or, when it does not fit,
// counts its lines as dropped; either way the stream sees success, so
// that nothing printing ever waits on or fails for the console.
template <int index>
ssize_t queue_text(void* cookie, const char* text, size_t length) {
  queue_state* q = static_cast<queue_state*>(cookie);
  channel* c = &q->channels[index];
  std::lock_guard<std::mutex> guard(q->lock);
  if (length > UINT32_MAX || record_header + length > c->ring.size() - c->used) {
    q->dropped_lines += lines_in(text, length);
    return ssize_t(length);
  }
  const uint64_t number = q->next_record++;
  const uint32_t length32 = uint32_t(length);
  char header[record_header];
  memcpy(header, &number, sizeof number);
  memcpy(header + sizeof number, &length32, sizeof length32);
  ring_put(c, header, record_header);
  ring_put(c, text, length);
  c->queued_lines += lines_in(text, length);
  q->changed.notify_all();
  return ssize_t(length);
}

// The records of c that may go out now: those printed before every line
// of the other channel not yet written, or all of them once the other
// channel has been stuck for a while on a console of its own.
uint64_t may_write_below(const queue_state* q, const channel* c, steady::time_point now) {
  const channel* other = &q->channels[c == &q->channels[0]];
  if (!q->one_console && stuck_for(other, now, limits.pass_usec)) return no_record;
  return first_unwritten(other);
}

// Takes the head records below the bound, up to batch_bytes (or one longer
// record), into c->batch; under the lock.
void take_batch(channel* c, uint64_t below) {
  c->batch.clear();
  c->writing_lines = 0;
  c->writing_first = no_record;
  uint32_t length;
  for (uint64_t number; (number = head_record(c, &length)) < below;) {
    if (c->writing_first != no_record && c->batch.size() + length > batch_bytes) break;
    if (c->writing_first == no_record) c->writing_first = number;
    const size_t at = c->batch.size();
    // batch holds the whole ring's capacity, so this never allocates.
    c->batch.resize(at + length);
    ring_copy(c, record_header, c->batch.data() + at, length);
    ring_drop(c, record_header + length);
    const uint64_t lines = lines_in(c->batch.data() + at, length);
    c->writing_lines += lines;
    c->queued_lines -= lines;
  }
}

void append(std::vector<char>* out, const char* text, size_t length) { out->insert(out->end(), text, text + length); }

// What c's write hands the status line's terminal, under the lock and
// screen_lock: the status line cleared when lines come, the lines, and the
// status line drawn again after them; or, with no line, the new status text
// over the old, or, once the line has ended, the newline that keeps it.
// Within the capacity reserved at the start, so that this never allocates.
void compose_screen(queue_state* q, channel* c) {
  std::vector<char>* out = &c->screen;
  out->clear();
  const bool lines = !c->batch.empty();
  if (q->status_on_screen) {
    if (lines) {
      out->push_back(carriage_return);
      append(out, clear_to_end, sizeof clear_to_end - 1);
    } else if (q->status_active) {
      out->push_back(carriage_return);
    } else if (q->status_kept) {
      out->push_back('\n');
    } else {
      // A draw that the line's end overtook: the shown line stays until the
      // line of its last figures clears it, or a newline here would keep
      // both.
      c->status_due = false;
      return;
    }
  }
  append(out, c->batch.data(), c->batch.size());
  if (q->status_active) {
    append(out, q->status_text, q->status_length);
    append(out, clear_to_end, sizeof clear_to_end - 1);
  }
  q->status_on_screen = q->status_active;
  c->status_due = false;
}

int write_to_status_terminal(queue_state* q, channel* c) {
  if (terminal_write_hook) terminal_write_hook();
  std::lock_guard<std::mutex> screen(q->screen_lock);
  {
    std::lock_guard<std::mutex> guard(q->lock);
    compose_screen(q, c);
  }
  size_t written = 0;
  return os_write_all(c->descriptor, c->screen.data(), c->screen.size(), &written);
}

// The queue ends with the live line: kept on the terminal, with the newline
// after it. Under the lock.
void close_status(queue_state* q) {
  if (!q->status_active) return;
  q->status_active = false;
  q->status_kept = true;
  q->channels[1].status_due = true;
  q->changed.notify_all();
}

// Called on the way out of a writer, under the lock; true when this
// writer must free the state.
bool leave(queue_state* q) {
  q->live_writers--;
  return q->abandoned && q->live_writers == 0;
}

template <int index>
void* write_out(void* argument) {
  queue_state* q = static_cast<queue_state*>(argument);
  channel* c = &q->channels[index];
  std::unique_lock<std::mutex> guard(q->lock);
  for (;;) {
    uint64_t below = 0;
    while (!q->abandoned) {
      if (c->used == 0) {
        if (c->status_due || q->stopping) break;
        q->changed.wait(guard);
        continue;
      }
      below = may_write_below(q, c, steady::now());
      uint32_t length;
      if (head_record(c, &length) < below) break;
      // The lines wait; the status line is drawn without them.
      if (c->status_due) {
        below = 0;
        break;
      }
      // Held behind the other channel, which may get stuck meanwhile.
      q->changed.wait_for(guard, std::chrono::milliseconds(20));
    }
    if (q->abandoned || (c->used == 0 && !c->status_due)) break;
    take_batch(c, below);
    c->writing = true;
    c->write_started = steady::now();
    guard.unlock();
    size_t written = 0;
    const int error = c->on_status_terminal ? write_to_status_terminal(q, c)
                                            : os_write_all(c->descriptor, c->batch.data(), c->batch.size(), &written);
    guard.lock();
    // A console given up on is nobody's any more: this writer only leaves.
    if (q->abandoned) break;
    // An error stream that fails has no one to tell; standard output that
    // fails is said once, on the error stream, and goes to /dev/null.
    if (error != 0 && c->descriptor == STDOUT_FILENO) {
      guard.unlock();
      standard_output_lost(error);
      guard.lock();
    }
    c->writing = false;
    c->writing_lines = 0;
    c->writing_first = no_record;
    q->changed.notify_all();
  }
  if (leave(q)) {
    guard.unlock();
    delete q;
  }
  return nullptr;
}

// Waits until everything queued is written, or a channel has been stuck for
// the stall limit while the other has nothing left it could write; true
// when everything was written.
bool wait_written(queue_state* q, std::unique_lock<std::mutex>& guard) {
  for (;;) {
    const channel* out = &q->channels[0];
    const channel* err = &q->channels[1];
    if (done(out) && done(err)) return true;
    const steady::time_point now = steady::now();
    const bool out_stuck = stuck_for(out, now, limits.stall_usec), err_stuck = stuck_for(err, now, limits.stall_usec);
    if (out_stuck || err_stuck) {
      // A channel of its own console that is still going is waited for.
      const channel* other = out_stuck ? err : out;
      const bool other_going = !q->one_console && !done(other) && !stuck_for(other, now, limits.stall_usec);
      if (!other_going) return false;
    }
    q->changed.wait_for(guard, std::chrono::milliseconds(20));
  }
}

bool same_open_file(int a, int b) {
  struct stat first, second;
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// A program that ends while the queue runs (exit on a fatal error) still
// writes what it said last, as far as the console takes it.
void write_out_at_exit() {
  queue_state* q = running;
  if (!q) return;
  fflush(q->queued_out);
  fflush(q->queued_err);
  std::unique_lock<std::mutex> guard(q->lock);
  close_status(q);
  wait_written(q, guard);
}

}  // namespace

bool console_queue_show_status(const char* text) {
  queue_state* q = running;
  if (!q || !q->status_terminal) return false;
  unsigned columns = 80;
  stream_is_terminal(STDERR_FILENO, &columns);
  // A line that filled the last column would leave the cursor waiting to
  // wrap, and the next draw on a line of its own.
  const size_t length = std::min({strlen(text), size_t(std::max(columns, 2u) - 1), status_capacity});
  std::lock_guard<std::mutex> guard(q->lock);
  memcpy(q->status_text, text, length);
  q->status_length = length;
  q->status_active = true;
  q->channels[1].status_due = true;
  q->changed.notify_all();
  return true;
}

void console_queue_end_status() {
  queue_state* q = running;
  if (!q) return;
  char last[status_capacity];
  size_t length = 0;
  {
    std::lock_guard<std::mutex> guard(q->lock);
    if (!q->status_active) return;
    q->status_active = false;
    // The line comes next, as a line: no newline of its own before it.
    q->channels[1].status_due = false;
    length = q->status_length;
    memcpy(last, q->status_text, length);
  }
  fprintf(stderr, "%.*s\n", static_cast<int>(length), last);
}

void console_queue_set_terminal_write_hook(void (*hook)()) { terminal_write_hook = hook; }

console_queue_limits console_queue_set_limits(const console_queue_limits& next) {
  const console_queue_limits before = limits;
  limits = next;
  return before;
}

void console_queue_start() {
  if (running) return;
  static const bool exit_hook = atexit(write_out_at_exit) == 0;
  (void)exit_hook;
  fflush(stdout);
  fflush(stderr);
  queue_state* q = new queue_state;
  q->one_console = same_open_file(STDOUT_FILENO, STDERR_FILENO);
  q->status_terminal = stream_is_terminal(STDERR_FILENO);
  for (int i = 0; i < 2; i++) {
    channel* c = &q->channels[i];
    c->descriptor = i == 0 ? STDOUT_FILENO : STDERR_FILENO;
    c->ring.resize(std::max(limits.capacity_bytes, record_header + 1));
    c->batch.reserve(c->ring.size());
    c->on_status_terminal = q->status_terminal && (i == 1 || q->one_console);
    // The batch, the clearing, the status text and its clearing.
    if (c->on_status_terminal) c->screen.reserve(c->ring.size() + status_capacity + 2 * sizeof clear_to_end + 2);
  }
  q->real_out = stdout;
  q->real_err = stderr;
  q->queued_out = fopencookie(q, "w", cookie_io_functions_t{nullptr, queue_text<0>, nullptr, nullptr});
  q->queued_err = fopencookie(q, "w", cookie_io_functions_t{nullptr, queue_text<1>, nullptr, nullptr});
  // Without the streams or the writers the console stays as it was.
  bool ready = q->queued_out && q->queued_err;
  if (ready) {
    setvbuf(q->queued_out, nullptr, _IOLBF, 0);
    setvbuf(q->queued_err, nullptr, _IONBF, 0);
    q->live_writers = 2;
    ready = pthread_create(&q->channels[0].writer, nullptr, write_out<0>, q) == 0;
    if (ready && pthread_create(&q->channels[1].writer, nullptr, write_out<1>, q) != 0) {
      {
        std::lock_guard<std::mutex> guard(q->lock);
        q->live_writers = 1;
        q->stopping = true;
        q->changed.notify_all();
      }
      pthread_join(q->channels[0].writer, nullptr);
      ready = false;
    }
  }
  if (!ready) {
    if (q->queued_out) fclose(q->queued_out);
    if (q->queued_err) fclose(q->queued_err);
    delete q;
    return;
  }
  stdout = q->queued_out;
  stderr = q->queued_err;
  running = q;
}

uint64_t console_queue_stop() {
  queue_state* q = running;
  if (!q) return 0;
  fflush(q->queued_out);
  fflush(q->queued_err);
  std::unique_lock<std::mutex> guard(q->lock);
  close_status(q);
  q->stopping = true;
  q->changed.notify_all();
  const bool written = wait_written(q, guard);
  uint64_t not_shown = q->dropped_lines;
  int stuck_descriptors[2], stuck_count = 0;
  for (const channel& c : q->channels) {
    if (done(&c)) continue;
    not_shown += c.queued_lines + (c.writing ? c.writing_lines : 0);
    stuck_descriptors[stuck_count++] = c.descriptor;
  }
  FILE* const queued_out = q->queued_out;
  FILE* const queued_err = q->queued_err;
  const pthread_t writers[2] = {q->channels[0].writer, q->channels[1].writer};
  stdout = q->real_out;
  stderr = q->real_err;
  running = nullptr;
  if (!written) {
    // From here on q belongs to the writers that are left.
    for (pthread_t writer : writers) pthread_detach(writer);
    q->abandoned = true;
    q->changed.notify_all();
  }
  guard.unlock();
  if (written) {
    for (pthread_t writer : writers) pthread_join(writer, nullptr);
    delete q;
  } else {
    // Whatever else is printed there must not block either.
    for (int i = 0; i < stuck_count; i++) send_to_dev_null(stuck_descriptors[i]);
  }
  // Both are flushed, and no writer calls them.
  fclose(queued_out);
  fclose(queued_err);
  return not_shown;
}
