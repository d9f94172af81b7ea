#include "tools/split_run.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Signals noted by the handler, by number, and the last sender of each.
volatile sig_atomic_t noted_count[NSIG];
volatile sig_atomic_t noted_sender[NSIG];
int passed_count[NSIG];

void note_signal(int signal_number, siginfo_t* info, void*) {
  noted_sender[signal_number] = info ? sig_atomic_t(info->si_pid) : 0;
  noted_count[signal_number] = noted_count[signal_number] + 1;
}

bool sent_by_slurm(pid_t sender) {
  if (sender <= 0) return false;
  char name[64] = {};
  if (FILE* file = fopen(("/proc/" + std::to_string(sender) + "/comm").c_str(), "r")) {
    size_t length = fread(name, 1, sizeof name - 1, file);
    name[length] = '\0';
    fclose(file);
  }
  return strncmp(name, "slurmstepd", 10) == 0;
}

// Only the first stop request is passed on: the sieve then finishes its
// chunks and writes its checkpoint, and a second signal would end it in
// the middle of that (GNU parallel repeats its signal unless told not to).
void pass_on_signals(pid_t child) {
  static bool stop_passed = false;
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    while (passed_count[signal_number] < noted_count[signal_number]) {
      passed_count[signal_number]++;
      if (stop_passed || sent_by_slurm(pid_t(noted_sender[signal_number]))) continue;
      kill(-child, signal_number == SIGHUP ? SIGTERM : signal_number);
      stop_passed = true;
    }
  }
}

}  // namespace

int run_sieve_child(const std::vector<std::string>& arguments, const std::string& complete,
                    const std::string& complete_before, bool* saw_complete) {
  // Both output streams of the sieve pass through this process, which
  // keeps reading them even when its own reader has gone (an engine that
  // was killed): the sieve then never meets a broken pipe in the middle of
  // its checkpoint.
  int out_channel[2], err_channel[2];
  if (pipe(out_channel) != 0 || pipe(err_channel) != 0) {
    perror("corvane-split: pipe");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  // The sieve runs in a process group of its own, and the first interrupt,
  // termination or hangup that reaches this process is passed on to it
  // (a hangup as a termination, so that it stops cleanly): GNU parallel
  // and kill signal only this process, a terminal only its foreground
  // group. Slurm signals every process of a job itself, so what comes from
  // its step daemon is not passed on: a second signal during the sieve's
  // shutdown would end it before its final checkpoint.
  struct sigaction note = {};
  note.sa_sigaction = note_signal;
  note.sa_flags = SA_SIGINFO;
  sigemptyset(&note.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &note, nullptr);
  // Held back outside ppoll, so that none slips in between a check and
  // the wait for the sieve's output.
  sigset_t held, open_mask;
  sigemptyset(&held);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, signal_number);
  sigprocmask(SIG_BLOCK, &held, &open_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&open_mask, signal_number);
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    perror("corvane-split: fork");
    return 1;
  }
  if (pid == 0) {
    setpgid(0, 0);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(signal_number, SIG_DFL);
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
    dup2(out_channel[1], 1);
    dup2(err_channel[1], 2);
    for (int descriptor : {out_channel[0], out_channel[1], err_channel[0], err_channel[1]}) close(descriptor);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    fprintf(stderr, "corvane-split: cannot run `%s': %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so that no signal can come before it
  close(out_channel[1]);
  close(err_channel[1]);
  std::string line;
  pollfd streams[2] = {{out_channel[0], POLLIN, 0}, {err_channel[0], POLLIN, 0}};
  const int targets[2] = {1, 2};
  bool target_open[2] = {true, true};
  char buffer[4096];
  while (streams[0].fd >= 0 || streams[1].fd >= 0) {
    int ready = ppoll(streams, 2, nullptr, &open_mask);
    pass_on_signals(pid);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; k++) {
      if (streams[k].fd < 0 || !(streams[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t length = read(streams[k].fd, buffer, sizeof buffer);
      if (length < 0 && errno == EINTR) continue;
      if (length <= 0) {
        close(streams[k].fd);
        streams[k].fd = -1;  // ppoll skips negative descriptors
        continue;
      }
      for (ssize_t written = 0; written < length && target_open[k];) {
        ssize_t w = write(targets[k], buffer + written, size_t(length - written));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) target_open[k] = false;
        else written += w;
      }
      if (k == 0) continue;
      for (ssize_t i = 0; i < length; i++) {
        if (buffer[i] != '\n') {
          if (line.size() < 256) line.push_back(buffer[i]);
          continue;
        }
        if (line == complete || line.compare(0, complete_before.size(), complete_before) == 0) *saw_complete = true;
        line.clear();
      }
    }
  }
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}
