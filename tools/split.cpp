// corvane-split: cuts a range of p into sub-ranges, prints the command that
// sieves each in a directory of its own, and runs, checks and lists parts.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/file_replace.h"
#include "base/same_file.h"
#include "base/shell_quote.h"
#include "base/standard_streams.h"
#include "base/numeric_args.h"
#include "base/version.h"
#include "tools/split_plan.h"

namespace {

const char usage_text[] =
    "Usage: corvane-split P0 P1 COUNT [options] [-- CORVANE_OPTIONS...]\n"
    "Cuts P0 <= p < P1 into COUNT sub-ranges and prints, as a shell script, the\n"
    "command that sieves each from the same input file in its own directory.\n"
    "  -i --input=FILE      sieve file every part starts from (default sieve.txt)\n"
    "  -d --dir=PREFIX      part K works in PREFIX followed by K (default part-)\n"
    "  -c --corvane=PROG    the sieve program (default corvane)\n"
    "  -k --part=K          print part K only\n"
    "     --fields          print `K P0 P1 DIR' per part, tab-separated\n"
    "  -r --run=K           run part K now; after an interruption it resumes\n"
    "                       from the part's checkpoint and sieve file\n"
    "  -s --status          show how far each part got; exit status 0 when all\n"
    "                       are complete\n"
    "     --factor-files    list the factors files of the parts; those not made\n"
    "                       yet are named on stderr, and the exit status is 1\n"
    "  -h --help            print this help\n"
    "  -V --version         print the version and build lines\n"
    "Options after `--' are given to every corvane run (for example -t 4).\n";

struct split_settings {
  uint64_t p0 = 0, p1 = 0;
  uint32_t count = 0;
  std::string input = "sieve.txt";
  std::string prefix = "part-";
  std::string corvane = "corvane";
  uint32_t only_part = 0;
  bool fields = false, status = false, factor_files = false;
  uint32_t run_part = 0;
  std::vector<std::string> extra;
};

std::string current_directory() {
  char buffer[4096];
  return getcwd(buffer, sizeof buffer) ? buffer : ".";
}

std::string part_directory(const split_settings& s, const split_part& part) {
  return s.prefix + std::to_string(part.index);
}

// The input as seen from inside a part's directory.
std::string input_from_part(const split_settings& s) {
  if (!s.input.empty() && s.input[0] == '/') return s.input;
  if (s.prefix.find('/') == std::string::npos) return "../" + s.input;
  return current_directory() + "/" + s.input;
}

std::string program_from_part(const split_settings& s) {
  if (s.corvane.find('/') == std::string::npos || s.corvane[0] == '/') return s.corvane;
  return current_directory() + "/" + s.corvane;
}

std::vector<std::string> part_arguments(const split_settings& s, const split_part& part, const std::string& program,
                                        const std::string& input) {
  std::vector<std::string> arguments = {program, "-i", input, "-o", "sieve.txt", "-f", "factors.txt",
                                        "-p", std::to_string(part.pmin), "-P", std::to_string(part.pmax)};
  arguments.insert(arguments.end(), s.extra.begin(), s.extra.end());
  return arguments;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += shell_quote(word);
  }
  return text;
}

std::string part_text(const split_part& part) {
  char text[96];
  snprintf(text, sizeof text, "%" PRIu64 " <= p < %" PRIu64, part.pmin, part.pmax);
  return text;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The files each part keeps in its directory, which its run writes.
const char* const part_files[] = {"sieve.txt", "factors.txt", "cvcheckpoint.txt", "cvcheckpoint.txt.lock",
                                  "cvcheckpoint.txt.tmp", "sieve.txt.tmp", "part.txt", "part.txt.new", "done",
                                  "done.new"};

// Every part starts from the input: it must not be a file of a part's
// own, which that part's run would change under the others. 1 after its
// message when it is.
int refuse_input_of_part(const split_settings& s, const split_part& part) {
  for (const char* name : part_files) {
    std::string file = part_directory(s, part) + "/" + name;
    if (!same_file(s.input, file)) continue;
    fprintf(stderr, "corvane-split: input file `%s' and part %u's file `%s' are the same file; not run\n",
            s.input.c_str(), part.index, file.c_str());
    return 1;
  }
  return 0;
}

// The first 64 KiB, which hold a checkpoint with long file names whole.
std::string read_small_file(const std::string& path) {
  std::string text;
  if (FILE* file = fopen(path.c_str(), "r")) {
    text.resize(65536);
    text.resize(fread(text.data(), 1, text.size(), file));
    fclose(file);
  }
  return text;
}

// Writes text to path through a temporary file and a rename.
bool write_small_file(const std::string& path, const std::string& text) {
  std::string temporary = path + ".new";
  file_replace_result result = replace_file_atomically(path.c_str(), temporary.c_str(), replace_default_permissions,
                                                       [&](FILE* file) { return fputs(text.c_str(), file) >= 0; });
  return result.step == file_replace_done;
}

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
  std::string name = read_small_file("/proc/" + std::to_string(sender) + "/comm");
  return name.rfind("slurmstepd", 0) == 0;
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

int run_part(const split_settings& s, const split_part& part) {
  if (refuse_input_of_part(s, part) != 0) return 1;
  std::string input = s.input[0] == '/' ? s.input : current_directory() + "/" + s.input;
  if (access(input.c_str(), R_OK) != 0) {
    fprintf(stderr, "corvane-split: cannot read input file `%s': %s\n", input.c_str(), strerror(errno));
    return 1;
  }
  std::string program = program_from_part(s);
  std::string directory = part_directory(s, part);
  if (mkdir(directory.c_str(), 0777) != 0 && errno != EEXIST) {
    fprintf(stderr, "corvane-split: cannot create `%s': %s\n", directory.c_str(), strerror(errno));
    return 1;
  }
  if (chdir(directory.c_str()) != 0) {
    fprintf(stderr, "corvane-split: cannot enter `%s': %s\n", directory.c_str(), strerror(errno));
    return 1;
  }
  std::string identity = "pmin=" + std::to_string(part.pmin) + " pmax=" + std::to_string(part.pmax) + "\n";
  // A directory left by another split must not be resumed with this range.
  if (exists("part.txt") && read_small_file("part.txt") != identity) {
    // The file's own line, without its newline, inside the message's one line.
    std::string other = read_small_file("part.txt");
    while (!other.empty() && (other.back() == '\n' || other.back() == '\r')) other.pop_back();
    fprintf(stderr, "corvane-split: `%s' belongs to another split (%s); not run\n", directory.c_str(), other.c_str());
    return 1;
  }
  if (!exists("part.txt") && !write_small_file("part.txt", identity)) {
    fprintf(stderr, "corvane-split: cannot write `%s/part.txt'\n", directory.c_str());
    return 1;
  }
  if (exists("done")) {
    fprintf(stderr, "corvane-split: part %u (%s) is already complete\n", part.index, part_text(part).c_str());
    return 0;
  }
  // The output sieve is written before the checkpoint that claims it, so
  // with a checkpoint it holds at least as few terms as the input file.
  bool resume = exists("cvcheckpoint.txt") && exists("sieve.txt");
  int factors = open("factors.txt", O_WRONLY | O_CREAT | O_APPEND, 0666);
  if (factors >= 0) close(factors);
  std::vector<std::string> arguments = part_arguments(s, part, program, resume ? "sieve.txt" : input);
  fprintf(stderr, "corvane-split: part %u (%s) in `%s': %s\n", part.index, part_text(part).c_str(),
          directory.c_str(), joined(arguments).c_str());
  fflush(stderr);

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
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    fprintf(stderr, "corvane-split: cannot run `%s': %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  setpgid(pid, pid);  // also here, so that no signal can come before it
  close(out_channel[1]);
  close(err_channel[1]);
  // The sieve's line of a complete range is what marks the part done, and
  // so is its line for a range it had completed before (when this program
  // was stopped before it could write the mark).
  std::string complete = "Sieve complete: " + part_text(part);
  std::string complete_before = "Sieve already complete: " + part_text(part) + ";";
  bool saw_complete = false;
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
        if (line == complete || line.compare(0, complete_before.size(), complete_before) == 0) saw_complete = true;
        line.clear();
      }
    }
  }
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  if (status == 0 && saw_complete) {
    if (!write_small_file("done", identity)) {
      fprintf(stderr, "corvane-split: cannot write `%s/done'\n", directory.c_str());
      return 1;
    }
    fprintf(stderr, "corvane-split: part %u (%s) complete\n", part.index, part_text(part).c_str());
  } else if (status == 0) {
    fprintf(stderr, "corvane-split: part %u (%s) incomplete; run it again to resume\n", part.index,
            part_text(part).c_str());
  }
  return status;
}

int show_status(const split_settings& s, const std::vector<split_part>& parts) {
  uint32_t complete = 0;
  for (const split_part& part : parts) {
    std::string directory = part_directory(s, part);
    std::string state = "not started";
    if (exists(directory + "/done") ||
        read_small_file(directory + "/cvcheckpoint.txt").find("\ncomplete=1\n") != std::string::npos) {
      state = "complete";
      complete++;
    } else if (exists(directory + "/cvcheckpoint.txt")) {
      unsigned long long pmin = 0, p = 0;
      std::string text = read_small_file(directory + "/cvcheckpoint.txt");
      if (sscanf(text.c_str(), "pmin=%llu,p=%llu", &pmin, &p) == 2)
        state = "interrupted at p=" + std::to_string(p);
      else
        state = "interrupted";
    } else if (exists(directory)) {
      state = "started";
    }
    printf("part %u (%s) in `%s': %s\n", part.index, part_text(part).c_str(), directory.c_str(), state.c_str());
  }
  printf("%u of %zu parts complete\n", complete, parts.size());
  return complete == parts.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened, so that part.txt and done never take the
  // number of a console stream that was closed.
  reopen_closed_standard_descriptors();
  enum { fields_code = 256, factor_files_code };
  static const option long_options[] = {{"input", required_argument, nullptr, 'i'},
                                        {"dir", required_argument, nullptr, 'd'},
                                        {"corvane", required_argument, nullptr, 'c'},
                                        {"part", required_argument, nullptr, 'k'},
                                        {"fields", no_argument, nullptr, fields_code},
                                        {"run", required_argument, nullptr, 'r'},
                                        {"status", no_argument, nullptr, 's'},
                                        {"factor-files", no_argument, nullptr, factor_files_code},
                                        {"help", no_argument, nullptr, 'h'},
                                        {"version", no_argument, nullptr, 'V'},
                                        {nullptr, 0, nullptr, 0}};
  split_settings s;
  for (int c; (c = getopt_long(argc, argv, "i:d:c:k:r:shV", long_options, nullptr)) != -1;) {
    switch (c) {
      case 'i': s.input = optarg; break;
      case 'd': s.prefix = optarg; break;
      case 'c': s.corvane = optarg; break;
      case 'k':
      case 'r': {
        uint32_t value = 0;
        if (parse_u32_arg(&value, optarg, 1, largest_split_count) != arg_accepted) {
          fprintf(stderr, "corvane-split: invalid part number `%s'\n", optarg);
          return 1;
        }
        (c == 'k' ? s.only_part : s.run_part) = value;
        break;
      }
      case fields_code: s.fields = true; break;
      case 's': s.status = true; break;
      case factor_files_code: s.factor_files = true; break;
      case 'h': fputs(usage_text, stdout); return 0;
      case 'V': print_version_lines(stdout, "corvane-split"); return 0;
      default: fputs(usage_text, stderr); return 1;
    }
  }
  if (argc - optind < 3 || s.input.empty()) {
    fputs(usage_text, stderr);
    return 1;
  }
  const char* names[3] = {"P0", "P1", "COUNT"};
  uint64_t count = 0;
  uint64_t* targets[3] = {&s.p0, &s.p1, &count};
  for (int i = 0; i < 3; i++) {
    int code = parse_u64_arg(targets[i], argv[optind + i], 0, UINT64_MAX);
    if (code != arg_accepted) {
      fprintf(stderr, "corvane-split: %s %s `%s'%s\n", code == arg_fractional ? "fractional" : "invalid", names[i],
              argv[optind + i], code == arg_fractional ? " (not a whole number)" : "");
      return 1;
    }
  }
  s.count = count > largest_split_count ? largest_split_count + 1 : uint32_t(count);
  for (int i = optind + 3; i < argc; i++) s.extra.push_back(argv[i]);
  std::vector<split_part> parts;
  std::string error;
  if (plan_split(s.p0, s.p1, s.count, &parts, &error) != 0) {
    fprintf(stderr, "corvane-split: %s\n", error.c_str());
    return 1;
  }
  uint32_t chosen = s.run_part ? s.run_part : s.only_part;
  if (chosen > parts.size()) {
    fprintf(stderr, "corvane-split: there is no part %u of %u\n", chosen, s.count);
    return 1;
  }
  if (s.run_part) return run_part(s, parts[s.run_part - 1]);
  if (s.status) return show_status(s, parts);
  if (s.factor_files) {
    // A part without its file yet is named on stderr, so that applying the
    // list is known to cover only part of the range.
    uint32_t missing = 0;
    for (const split_part& part : parts) {
      std::string file = part_directory(s, part) + "/factors.txt";
      if (exists(file)) {
        printf("%s\n", file.c_str());
        continue;
      }
      missing++;
      fprintf(stderr, "corvane-split: part %u (%s) has no factors file `%s' yet: its range is not covered\n",
              part.index, part_text(part).c_str(), file.c_str());
    }
    if (missing)
      fprintf(stderr, "corvane-split: %u of %zu part%s missing\n", missing, parts.size(), parts.size() == 1 ? "" : "s");
    return missing ? 1 : 0;
  }
  // The commands printed must not change the input either.
  for (const split_part& part : parts)
    if ((!s.only_part || part.index == s.only_part) && refuse_input_of_part(s, part) != 0) return 1;
  if (!s.fields && !s.only_part)
    printf("# %u part%s of %" PRIu64 " <= p < %" PRIu64 ", each sieved from `%s' in a directory of its own.\n"
           "# `corvane-split %s %s %s --run K%s%s' runs part K and resumes it after an\n"
           "# interruption; then apply every part's factors.txt to `%s' with corvane-apply.\n",
           s.count, s.count == 1 ? "" : "s", s.p0, s.p1, s.input.c_str(), argv[optind], argv[optind + 1],
           argv[optind + 2], s.extra.empty() ? "" : " -- ", joined(s.extra).c_str(), s.input.c_str());
  for (const split_part& part : parts) {
    if (s.only_part && part.index != s.only_part) continue;
    std::string directory = part_directory(s, part);
    if (s.fields) {
      printf("%u\t%" PRIu64 "\t%" PRIu64 "\t%s\n", part.index, part.pmin, part.pmax, directory.c_str());
      continue;
    }
    printf("# part %u: %s\n", part.index, part_text(part).c_str());
    printf("(mkdir -p %s && cd %s && %s)\n", shell_quote(directory).c_str(), shell_quote(directory).c_str(),
           joined(part_arguments(s, part, program_from_part(s), input_from_part(s))).c_str());
  }
  return 0;
}
