#include "base/stop_requests.h"

#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>

namespace {

// The flag the stop signals set, while the handlers are installed. A
// lock-free atomic store is safe in a signal handler.
std::atomic<bool>* signalled_stop = nullptr;
static_assert(std::atomic<bool>::is_always_lock_free);

void stop_signal_handler(int signal_number) {
  // A hangup (a closed terminal or session) stops as cleanly as an
  // interrupt or a termination, with its final checkpoint.
  if (signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP)
    if (std::atomic<bool>* stop = signalled_stop) stop->store(true, std::memory_order_relaxed);
}

struct saved_handler {
  int signal_number;
  struct sigaction previous;
  bool was_ignored;
};

void install_stop_handler(saved_handler* saved) {
  struct sigaction action = {};
  action.sa_handler = stop_signal_handler;
  sigemptyset(&action.sa_mask);
  // As signal() would: a write to a pipe that the signal interrupts goes on
  // instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(saved->signal_number, &action, &saved->previous);
  saved->was_ignored = saved->previous.sa_handler == SIG_IGN && !(saved->previous.sa_flags & SA_SIGINFO);
  // A signal the program was started with ignored stays ignored.
  if (saved->was_ignored) sigaction(saved->signal_number, &saved->previous, nullptr);
}

void restore_handler(const saved_handler* saved) {
  if (!saved->was_ignored) sigaction(saved->signal_number, &saved->previous, nullptr);
}

}  // namespace

struct stop_requests_saved {
  saved_handler handlers[3] = {{SIGINT, {}, false}, {SIGTERM, {}, false}, {SIGHUP, {}, false}};
};

stop_requests_saved* stop_requests_install(std::atomic<bool>* flag) {
  signalled_stop = flag;
  stop_requests_saved* saved = new stop_requests_saved;
  for (saved_handler& handler : saved->handlers) install_stop_handler(&handler);
  return saved;
}

void stop_requests_remove(stop_requests_saved* saved) {
  for (const saved_handler& handler : saved->handlers) restore_handler(&handler);
  signalled_stop = nullptr;
  delete saved;
}

void ignore_broken_pipes() { signal(SIGPIPE, SIG_IGN); }

namespace {

// The temporary file being written, for the signal handler to remove.
char pending_temporary[PATH_MAX + 64];
volatile sig_atomic_t pending_set = 0;
struct sigaction previous_actions[3];
constexpr int tool_stop_signals[3] = {SIGINT, SIGTERM, SIGHUP};

void remove_pending_and_die(int signal_number) {
  if (pending_set) unlink(pending_temporary);
  ::signal(signal_number, SIG_DFL);
  raise(signal_number);
}

}  // namespace

bool remove_on_stop(const char* temporary) {
  if (temporary && strlen(temporary) >= sizeof pending_temporary) return false;
  // Stop signals wait until the handler knows the temporary file, so that
  // none can leave it behind.
  sigset_t stop_signals, previous_mask;
  sigemptyset(&stop_signals);
  for (int signal_number : tool_stop_signals) sigaddset(&stop_signals, signal_number);
  sigprocmask(SIG_BLOCK, &stop_signals, &previous_mask);
  if (temporary) {
    memcpy(pending_temporary, temporary, strlen(temporary) + 1);
    pending_set = 1;
    struct sigaction action = {};
    action.sa_handler = remove_pending_and_die;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; i++) sigaction(tool_stop_signals[i], &action, &previous_actions[i]);
  } else {
    pending_set = 0;
    for (int i = 0; i < 3; i++) sigaction(tool_stop_signals[i], &previous_actions[i], nullptr);
  }
  sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
  return true;
}
