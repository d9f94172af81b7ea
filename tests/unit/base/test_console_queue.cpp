// The console queue with the process's own descriptors 1 and 2 pointed at
// files, pipes and a pseudo-terminal: the order of both streams, a console
// nobody reads, one whose reader is gone, and the live status line's end.
// Checks run only once the descriptors are back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/console_queue.h"
#include "base/console_queue_internal.h"
#include "support/temp_files.h"
#include "support/terminal_screen.h"

namespace {

// Runs body with descriptors 1 and 2 on out and err and the console queue
// running; returns what console_queue_stop returned.
uint64_t with_console(int out, int err, const std::function<void()>& body) {
  fflush(stdout);
  fflush(stderr);
  const int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  console_queue_start();
  body();
  const uint64_t not_shown = console_queue_stop();
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);
  return not_shown;
}

struct small_limits {
  console_queue_limits before;
  explicit small_limits(const console_queue_limits& limits) : before(console_queue_set_limits(limits)) {}
  ~small_limits() { console_queue_set_limits(before); }
};

TEST(console_queue, both_streams_on_one_file_keep_the_order_they_were_printed_in) {
  temp_dir dir;
  const std::string log = dir.file("log.txt");
  const int file = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(file, 0);
  const int threads = 4, lines = 500;
  const uint64_t not_shown = with_console(file, file, [] {
    std::vector<std::thread> printers;
    for (int t = 0; t < threads; t++)
      printers.emplace_back([t] {
        for (int i = 0; i < lines; i++) {
          printf("%d out %d\n", t, i);
          fprintf(stderr, "%d err %d\n", t, i);
        }
      });
    for (std::thread& printer : printers) printer.join();
  });
  close(file);
  EXPECT_EQ(not_shown, 0u);
  std::vector<int> next(threads, 0);  // per thread: 2 i for "out i", 2 i + 1 for "err i"
  const std::vector<std::string> written = split_lines(read_file(log));
  EXPECT_EQ(written.size(), size_t(2 * threads * lines));
  for (const std::string& line : written) {
    int t, i;
    char stream[4];
    ASSERT_EQ(sscanf(line.c_str(), "%d %3s %d", &t, stream, &i), 3) << line;
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    ASSERT_EQ(next[t], 2 * i + (std::string(stream) == "err")) << "out of order: " << line;
    next[t]++;
  }
}

// Standard output a pipe that takes one page and is never read: printing
// never waits, the error stream (a file of its own) gets all its lines
// once the output has been stuck a while, the stop gives up after the stall
// limit, and the count of lines not shown is exact, dropped ones included.
TEST(console_queue, a_console_nobody_reads_holds_up_no_one_and_the_loss_is_counted) {
  signal(SIGPIPE, SIG_IGN);
  small_limits limits({16384, 300000, 100000});
  temp_dir dir;
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  ASSERT_GE(fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096), 4096);
  const int err = open(dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(err, 0);
  const int lines = 5000, errors = 20;
  std::atomic<bool> printed{false};
  bool in_time = false;
  const uint64_t not_shown = with_console(pipe_ends[1], err, [&] {
    std::thread printer([&] {
      for (int i = 0; i < lines; i++) {
        printf("factor line %d\n", i);
        if (i % (lines / errors) == 0) fprintf(stderr, "error line %d\n", i / (lines / errors));
      }
      printed = true;
    });
    // Printing waits for nothing, however loaded the machine.
    for (int wait = 0; wait < 60000 && !printed; wait++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    in_time = printed;
    if (!in_time) close(pipe_ends[0]);  // lets a printer stuck on the pipe go, to fail cleanly
    printer.join();
  });
  close(pipe_ends[1]);
  close(err);
  EXPECT_TRUE(in_time) << "printing waited on the console";
  // What the pipe took: whole lines, the first ones, in order. Only that:
  // reading makes room, and the writer left behind goes on into it.
  int in_pipe = 0;
  ASSERT_EQ(ioctl(pipe_ends[0], FIONREAD, &in_pipe), 0);
  std::string taken(size_t(in_pipe), '\0');
  ASSERT_EQ(read(pipe_ends[0], taken.data(), taken.size()), ssize_t(taken.size()));
  close(pipe_ends[0]);  // the writer left behind gets its write back and ends
  const std::vector<std::string> shown = split_lines(taken);
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(taken.back(), '\n');
  for (size_t i = 0; i < shown.size(); i++) EXPECT_EQ(shown[i], "factor line " + std::to_string(i));
  EXPECT_EQ(not_shown, uint64_t(lines) - shown.size());
  std::string expected_errors;
  for (int i = 0; i < errors; i++) expected_errors += "error line " + std::to_string(i) + "\n";
  EXPECT_EQ(read_file(dir.file("err.txt")), expected_errors);
}

TEST(console_queue, an_output_whose_reader_is_gone_is_said_once_and_goes_nowhere) {
  signal(SIGPIPE, SIG_IGN);
  temp_dir dir;
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  close(pipe_ends[0]);
  const int err = open(dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(err, 0);
  const uint64_t not_shown = with_console(pipe_ends[1], err, [] {
    for (int i = 0; i < 1000; i++) printf("factor line %d\n", i);
    fprintf(stderr, "the last line\n");
  });
  close(pipe_ends[1]);
  close(err);
  EXPECT_EQ(not_shown, 0u);
  // The failure is said when the writer meets it, before or after the last
  // line; once either way.
  std::vector<std::string> said = split_lines(read_file(dir.file("err.txt")));
  std::sort(said.begin(), said.end());
  EXPECT_EQ(said, (std::vector<std::string>{"Cannot write to standard output (Broken pipe); the run goes on without it",
                                            "the last line"}));
}

// A writer held after it has taken a draw of the live line, and before it
// composes the screen.
struct held_write {
  std::mutex lock;
  std::condition_variable changed;
  bool armed = false, holding = false, released = false;
};
held_write hold;

void hold_armed_write() {
  std::unique_lock<std::mutex> guard(hold.lock);
  if (!hold.armed) return;
  hold.armed = false;
  hold.holding = true;
  hold.changed.notify_all();
  hold.changed.wait(guard, [] { return hold.released; });
}

// The line's end overtakes a draw that the writer has taken but not yet
// sent: the screen must hold the line of the last figures alone, not also
// the figures shown before them.
TEST(console_queue, an_ended_live_line_leaves_only_its_last_figures) {
  int master = -1, terminal = -1;
  winsize size = {};
  size.ws_row = 40;
  size.ws_col = 200;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, &size), 0);
  std::mutex sent_lock;
  std::condition_variable sent_changed;
  std::string sent;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t got; (got = read(master, buffer, sizeof buffer)) > 0;) {
      std::lock_guard<std::mutex> guard(sent_lock);
      sent.append(buffer, size_t(got));
      sent_changed.notify_all();
    }
  });
  console_queue_set_terminal_write_hook(hold_armed_write);
  bool drawn = false, held = false;
  with_console(terminal, terminal, [&] {
    console_queue_show_status("p=1 shown");
    {
      std::unique_lock<std::mutex> guard(sent_lock);
      drawn = sent_changed.wait_for(guard, std::chrono::seconds(60),
                                    [&] { return sent.find("p=1 shown") != std::string::npos; });
    }
    {
      std::lock_guard<std::mutex> guard(hold.lock);
      hold.armed = true;
    }
    console_queue_show_status("p=1 last");
    {
      std::unique_lock<std::mutex> guard(hold.lock);
      held = hold.changed.wait_for(guard, std::chrono::seconds(60), [] { return hold.holding; });
    }
    console_queue_end_status();
    std::lock_guard<std::mutex> guard(hold.lock);
    hold.released = true;
    hold.changed.notify_all();
  });
  console_queue_set_terminal_write_hook(nullptr);
  close(terminal);  // the reader's read fails once the terminal's last descriptor is gone
  reader.join();
  close(master);
  EXPECT_TRUE(drawn);
  EXPECT_TRUE(held);
  int unknown = 0;
  EXPECT_EQ(screen_after(sent, size.ws_col, &unknown), (std::vector<std::string>{"p=1 last", ""})) << sent;
  EXPECT_EQ(unknown, 0);
}

}  // namespace
