// corvane-split: cuts a range of p into sub-ranges, prints the command that
// sieves each in a directory of its own, and runs, checks and lists parts.
#include <getopt.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/file_names.h"
#include "base/file_replace.h"
#include "base/os_files.h"
#include "base/same_file.h"
#include "base/shell_quote.h"
#include "base/standard_streams.h"
#include "base/numeric_args.h"
#include "base/version.h"
#include "search/checkpoint_format.h"
#include "tools/split_plan.h"
#include "tools/split_run.h"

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

std::string current_directory() { return os_current_directory(); }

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

bool exists(const std::string& path) {
  os_file_status status;
  return os_status(path.c_str(), &status) == 0;
}

// The files each part keeps in its directory, which its run writes.
const char* const part_files[] = {"sieve.txt", "factors.txt", checkpoint_file_name, checkpoint_lock_file_name,
                                  checkpoint_temp_file_name, "sieve.txt.tmp", "part.txt", "part.txt.new", "done",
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
  if (FILE* file = os_fopen(path.c_str(), "r")) {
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

int run_part(const split_settings& s, const split_part& part) {
  if (refuse_input_of_part(s, part) != 0) return 1;
  std::string input = s.input[0] == '/' ? s.input : current_directory() + "/" + s.input;
  if (int error = os_readable(input.c_str()); error != 0) {
    fprintf(stderr, "corvane-split: cannot read input file `%s': %s\n", input.c_str(), strerror(error));
    return 1;
  }
  std::string program = program_from_part(s);
  std::string directory = part_directory(s, part);
  if (int error = os_make_directory(directory.c_str()); error != 0) {
    fprintf(stderr, "corvane-split: cannot create `%s': %s\n", directory.c_str(), strerror(error));
    return 1;
  }
  if (int error = os_change_directory(directory.c_str()); error != 0) {
    fprintf(stderr, "corvane-split: cannot enter `%s': %s\n", directory.c_str(), strerror(error));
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
  // sieve.txt, once there, is a whole sieve file (written beside and renamed
  // into place) of a position no earlier than the part's start, so it holds
  // at most the input's terms. The checkpoint is written before each new
  // sieve file and names it and the state before it, so the sieve's resume
  // finds whichever of the two is on disk.
  bool resume = exists(checkpoint_file_name) && exists("sieve.txt");
  os_append_whole("factors.txt", "", 0);
  std::vector<std::string> arguments = part_arguments(s, part, program, resume ? "sieve.txt" : input);
  fprintf(stderr, "corvane-split: part %u (%s) in `%s': %s\n", part.index, part_text(part).c_str(),
          directory.c_str(), joined(arguments).c_str());
  fflush(stderr);

  // The sieve's line of a complete range is what marks the part done, and
  // so is its line for a range it had completed before (when this program
  // was stopped before it could write the mark).
  bool saw_complete = false;
  const int status = run_sieve_child(arguments, "Sieve complete: " + part_text(part),
                                     "Sieve already complete: " + part_text(part) + ";", &saw_complete);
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
    const std::string checkpoint = directory + "/" + checkpoint_file_name;
    const std::string text = read_small_file(checkpoint);
    checkpoint_contents contents;
    const bool read = checkpoint_parse(text, &contents) == 0;
    // The mark alone, as the sieve reads it: a run that completed stays so.
    if (exists(directory + "/done") || text.find("\ncomplete=1\n") != std::string::npos) {
      state = "complete";
      complete++;
    } else if (exists(checkpoint)) {
      state = read ? "interrupted at p=" + std::to_string(contents.latest.p) : "interrupted";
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
  os_utf8_arguments(&argc, &argv);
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
