// The faults a user meets, on the real program in fresh directories:
// places that cannot be written, a checkpoint or input that is a directory,
// an input that changes between the two passes, is cut short or holds a
// malformed line, links planted at the temporaries, a full device for the
// factors file, too many threads, and the largest range of n. Each must
// give a clear message and leave no file lost or corrupted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/directory_entries.h"
#include "support/run_program.h"
#include "support/unwritable.h"
#include "support/term_reference.h"

using namespace std::string_literals;

namespace {

run_options in_directory(const std::string& path) {
  run_options options;
  options.directory = path;
  return options;
}

bool has_line(const std::string& text, const std::string& line) {
  for (const std::string& candidate : split_lines(text))
    if (candidate == line) return true;
  return false;
}

size_t count_lines(const std::string& text, const std::string& line) {
  size_t count = 0;
  for (const std::string& candidate : split_lines(text)) count += candidate == line;
  return count;
}

// Where a line with this prefix stands in text, or npos.
size_t line_at(const std::string& text, const std::string& prefix) {
  const size_t at = text.find("\n" + prefix);
  if (text.compare(0, prefix.size(), prefix) == 0) return 0;
  return at == std::string::npos ? at : at + 1;
}

bool is_directory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A sieve of n from 20 to 80 that has been sieved up to p = 1001 (in this
// test every term is still live there), with the checkpoint that says so.
constexpr uint32_t job_nmin = 20, job_nmax = 80;
constexpr uint64_t resume_p = 1001, job_pmax = 20000;

std::string start_sieve() { return reference_abc_file(false, reference_terms(false, job_nmin, job_nmax)); }

std::string resume_checkpoint() {
  uint64_t count = 0, sum = 0;
  for (uint64_t p : reference_odd_primes(3, resume_p)) count++, sum += p;
  char text[256];
  snprintf(text, sizeof text,
           "pmin=3,p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64 ",checksum=0x%016" PRIx64 "\nfactor_count=0\n",
           resume_p, count, sum, 3 + resume_p + count + sum);
  return text;
}

// The sieve file after the whole job: terms of the range without a factor
// in [from, job_pmax).
std::string finished_sieve(uint64_t from) {
  std::map<term_key, uint64_t> factors =
      reference_factors(false, job_nmin, job_nmax, reference_odd_primes(from, job_pmax));
  std::vector<term_key> survivors;
  for (const term_key& term : reference_terms(false, job_nmin, job_nmax))
    if (!factors.count(term)) survivors.push_back(term);
  return reference_abc_file(false, survivors);
}

TEST(faults, an_unwritable_output_directory_keeps_the_sieve_file_and_the_checkpoint) {
  for (const unwritable_way& way : unwritable_ways()) {
    SCOPED_TRACE(way.name);
    temp_dir dir;
    open_to_all(dir.path);
    const std::string ro = dir.file("ro");
    open_to_all(ro);
    write_file(ro + "/sieve.txt", start_sieve());
    write_file(dir.file("cvcheckpoint.txt"), resume_checkpoint());
    const std::vector<std::string> job = {"-i", "ro/sieve.txt", "-o", "ro/sieve.txt", "-P", "20000", "-c", "1"};

    block(way, ro, "sieve.txt.tmp");
    program_result result = run_as(way.unprivileged, CORVANE_BIN, job, in_directory(dir.path));
    unblock(way, ro, "sieve.txt.tmp");
    EXPECT_EQ(result.exit_status, 1) << result.err;
    if (way.unprivileged) {
      // A directory that cannot be written is found before anything is done.
      EXPECT_EQ(split_lines(result.err), std::vector<std::string>{"Cannot write output file `ro/sieve.txt': "
                                                                  "Permission denied"});
    } else {
      EXPECT_TRUE(has_line(result.err, "Resuming from checkpoint p=1001 in cvcheckpoint.txt")) << result.err;
      EXPECT_TRUE(has_line(result.err, "Cannot open output file `ro/sieve.txt': File exists")) << result.err;
    }
    EXPECT_EQ(result.err.find("Wrote "), std::string::npos) << result.err;
    EXPECT_EQ(read_file(ro + "/sieve.txt"), start_sieve());
    if (way.unprivileged) {
      EXPECT_EQ(read_file(dir.file("cvcheckpoint.txt")), resume_checkpoint()) << "nothing is touched";
    } else {
      // The checkpoint names the end whose output is still to be written,
      // from the sieve file the run began with, still in place, and the
      // factor lines since; and keeps the state before it.
      const std::string checkpoint = read_file(dir.file("cvcheckpoint.txt"));
      EXPECT_NE(checkpoint.find("\nterms=ro/sieve.txt\n"), std::string::npos) << checkpoint;
      EXPECT_NE(checkpoint.find("\noutput_pending=1\n"), std::string::npos) << checkpoint;
      EXPECT_NE(checkpoint.find("\ncomplete=0\n"), std::string::npos) << checkpoint;
      EXPECT_NE(checkpoint.find("\nprevious_p=1001\n"), std::string::npos) << checkpoint;
    }
    EXPECT_EQ(directory_entries(ro), std::set<std::string>{"sieve.txt"});
    EXPECT_FALSE(file_exists(dir.file("cvcheckpoint.txt.tmp")));

    // Once the directory can be written again, the next run writes the
    // output the last one could not; as nobody, it redoes the range that
    // was never begun.
    result = run_corvane(job, in_directory(dir.path));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(has_line(result.err, way.unprivileged ? "Resuming from checkpoint p=1001 in cvcheckpoint.txt"
                                                      : "Resuming from checkpoint p=20001 in cvcheckpoint.txt"))
        << result.err;
    EXPECT_TRUE(has_line(result.err, "Sieve complete: 3 <= p < 20000")) << result.err;
    EXPECT_EQ(read_file(ro + "/sieve.txt"), finished_sieve(resume_p));
    EXPECT_EQ(directory_entries(ro), std::set<std::string>{"sieve.txt"});
    EXPECT_NE(read_file(dir.file("cvcheckpoint.txt")).find("\ncomplete=1\n"), std::string::npos);
  }
}

TEST(faults, an_unwritable_checkpoint_directory_keeps_the_checkpoint_and_holds_the_output_back) {
  for (const unwritable_way& way : unwritable_ways()) {
    SCOPED_TRACE(way.name);
    temp_dir dir;
    open_to_all(dir.path);
    const std::string run = dir.file("run"), out = dir.file("out");
    open_to_all(run);
    open_to_all(out);
    write_file(run + "/sieve.txt", start_sieve());
    write_file(run + "/cvcheckpoint.txt", resume_checkpoint());
    const std::vector<std::string> job = {"-i", "sieve.txt", "-o", "../out/sieve.txt", "-f", "../out/factors.txt",
                                          "-P", "20000"};

    block(way, run, "cvcheckpoint.txt.tmp");
    program_result result = run_as(way.unprivileged, CORVANE_BIN, job, in_directory(run));
    unblock(way, run, "cvcheckpoint.txt.tmp");
    EXPECT_EQ(result.exit_status, 1) << result.err;
    // Found before anything is done: as a directory that cannot be written,
    // or when the starting checkpoint cannot be written.
    EXPECT_TRUE(has_line(result.err, way.unprivileged
                                         ? "Cannot write checkpoint file `cvcheckpoint.txt': Permission denied"
                                         : "Cannot write checkpoint file `cvcheckpoint.txt': File exists"))
        << result.err;
    EXPECT_EQ(result.err.find("Sieve started"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(run + "/cvcheckpoint.txt"), resume_checkpoint());
    EXPECT_EQ(read_file(run + "/sieve.txt"), start_sieve());
    // The output may not run ahead of a checkpoint that could not be kept.
    EXPECT_FALSE(file_exists(out + "/sieve.txt"));
    EXPECT_FALSE(file_exists(out + "/factors.txt"));
    EXPECT_EQ(directory_entries(run), (std::set<std::string>{"cvcheckpoint.txt", "sieve.txt"}));

    result = run_corvane(job, in_directory(run));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_TRUE(has_line(result.err, "Resuming from checkpoint p=1001 in cvcheckpoint.txt")) << result.err;
    EXPECT_EQ(read_file(out + "/sieve.txt"), finished_sieve(resume_p));
    EXPECT_EQ(directory_entries(run), (std::set<std::string>{"cvcheckpoint.txt", "sieve.txt"}));
  }
}

TEST(faults, a_checkpoint_that_is_a_directory_cannot_be_read_and_nothing_is_touched) {
  temp_dir dir;
  mkdir(dir.file("cvcheckpoint.txt").c_str(), 0755);
  write_file(dir.file("sieve.txt"), start_sieve());
  program_result result =
      run_corvane({"-i", "sieve.txt", "-o", "sieve.txt", "-P", "20000", "-c", "1"}, in_directory(dir.path));
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(split_lines(result.err),
            std::vector<std::string>{"Cannot read checkpoint file `cvcheckpoint.txt': Is a directory"});
  EXPECT_EQ(read_file(dir.file("sieve.txt")), start_sieve());
  EXPECT_TRUE(is_directory(dir.file("cvcheckpoint.txt")));
  EXPECT_EQ(directory_entries(dir.path), (std::set<std::string>{"cvcheckpoint.txt", "sieve.txt"}));
}

// A run killed inside the write of the sieve file leaves its temporary;
// the next write must replace it, and never write through a link planted
// in its place.
TEST(faults, a_temporary_left_beside_the_sieve_file_is_replaced_and_never_followed) {
  struct leftover {
    const char* name;
    bool link;
  };
  for (const leftover& left : {leftover{"a half-written temporary", false}, leftover{"a planted link", true}}) {
    SCOPED_TRACE(left.name);
    temp_dir dir;
    write_file(dir.file("sieve.txt"), start_sieve());
    write_file(dir.file("victim.txt"), "precious\n");
    if (left.link)
      ASSERT_EQ(symlink("victim.txt", dir.file("sieve.txt.tmp").c_str()), 0);
    else
      write_file(dir.file("sieve.txt.tmp"), "ABC $a!+$b\n20 -1\n2");
    program_result result = run_corvane({"-i", "sieve.txt", "-o", "sieve.txt", "-P", "20000"}, in_directory(dir.path));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(read_file(dir.file("sieve.txt")), finished_sieve(3));
    EXPECT_EQ(read_file(dir.file("victim.txt")), "precious\n");
    EXPECT_EQ(directory_entries(dir.path),
              (std::set<std::string>{"cvcheckpoint.txt", "cvfactors.txt", "sieve.txt", "victim.txt"}));
  }
}

// The sieve writes its checkpoint through the routine: a link planted at
// the checkpoint's temporary leaves the file it points at alone.
TEST(file_replace, the_checkpoint_temporary_is_never_followed) {
  temp_dir dir;
  write_file(dir.file("victim.txt"), "victim\n");
  ASSERT_EQ(symlink("victim.txt", dir.file("cvcheckpoint.txt.tmp").c_str()), 0);
  // A complete run writes its final checkpoint before it deletes it.
  program_result result =
      run_corvane({"-n", "3", "-N", "50", "-p", "3", "-P", "1e6", "-t", "1", "-o", "out.txt"}, {dir.path, {}, {}, 60});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir.file("victim.txt")), "victim\n");
  EXPECT_FALSE(file_exists(dir.file("cvcheckpoint.txt.tmp")));
}

TEST(faults, an_input_that_is_a_directory_is_refused_before_anything_is_written) {
  temp_dir dir;
  mkdir(dir.file("sieve.txt").c_str(), 0755);
  write_file(dir.file("out.txt"), "keep\n");
  program_result result = run_corvane({"-i", "sieve.txt", "-o", "out.txt", "-P", "20000"}, in_directory(dir.path));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(has_line(result.err, "Error reading input file `sieve.txt': Is a directory")) << result.err;
  EXPECT_EQ(result.err.find("Sieve started"), std::string::npos);
  EXPECT_EQ(read_file(dir.file("out.txt")), "keep\n");
  EXPECT_EQ(directory_entries(dir.path), (std::set<std::string>{"out.txt", "sieve.txt"}));
}

// Opens the FIFO for writing once a reader has it open; -1 when no reader
// comes within 60 s.
int open_fifo_writer(const std::string& fifo) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int fd;
  // A non-blocking open succeeds only while a reader is there.
  while ((fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A FIFO as the input file hands the first pass one text, and the name
// then holds another file, or none, for the second pass: the file changed,
// or vanished, in between. The program opens it through a link, which is
// replaced (or removed) while the first pass holds the FIFO open, so the
// second pass can only find the new file. Nothing waits on the first
// pass's close: a reader that is closing still counts as the FIFO's reader
// for a moment, so a writer opened on that sign could meet the old pass.
TEST(faults, an_input_that_changes_or_vanishes_between_the_two_passes_is_refused) {
  struct change {
    const char* name;
    bool vanish;
    std::string second_pass;
    std::string message;
  };
  const change changes[] = {
      {"removed", true, "", "Cannot open input file `sieve.txt': No such file or directory"},
      {"emptied", false, "", "Invalid header in input file `sieve.txt'"},
      {"a term outside the first pass's range", false, "ABC $a!+$b\n20 -1\n81 +1\n",
       "Invalid line 3 in `sieve.txt': `81 +1'"},
  };
  for (const change& c : changes) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string fifo = dir.file("fifo"), link = dir.file("sieve.txt");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(symlink("fifo", link.c_str()), 0);
    write_file(dir.file("out.txt"), "keep\n");
    std::thread feeder([&] {
      int fd = open_fifo_writer(fifo);
      if (fd < 0) return;
      // The first pass has the FIFO open: the name is free to change.
      if (c.vanish) {
        unlink(link.c_str());
      } else {
        write_file(dir.file("second.txt"), c.second_pass);
        EXPECT_EQ(rename(dir.file("second.txt").c_str(), link.c_str()), 0);
      }
      std::string first = start_sieve();
      EXPECT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
      close(fd);
    });
    program_result result = run_corvane({"-i", "sieve.txt", "-o", "out.txt", "-P", "20000"}, in_directory(dir.path));
    feeder.join();
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_TRUE(has_line(result.err, c.message)) << result.err;
    EXPECT_EQ(result.err.find("Sieve started"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("out.txt")), "keep\n");
    std::set<std::string> left = {"fifo", "out.txt"};
    if (!c.vanish) left.insert("sieve.txt");
    EXPECT_EQ(directory_entries(dir.path), left);
  }
}

// A file cut anywhere gives the terms of its lines when the cut falls at
// the end of a line, and otherwise one clear refusal that quotes the cut
// line; the file itself is never touched.
TEST(faults, a_truncated_input_file_gives_all_its_terms_or_a_clear_refusal) {
  const std::string whole = "ABC $a!+$b\n20 -1\n20 +1\n21 -1\n1234 +1\n";
  // Offsets just past each term line's sign digit, and the header's end.
  const std::vector<size_t> line_ends = {16, 22, 28, 36};
  const size_t header_end = 10;
  for (size_t cut = 0; cut <= whole.size(); cut++) {
    SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
    temp_dir dir;
    const std::string cut_text = whole.substr(0, cut);
    write_file(dir.file("cut.txt"), cut_text);
    program_result result = run_corvane({"-i", "cut.txt", "-o", "out.txt", "-P", "30"}, in_directory(dir.path));
    size_t complete = 0;
    for (size_t end : line_ends) complete += cut >= end;
    // The last line, when the cut falls inside it.
    size_t line_start = cut_text.rfind('\n') == std::string::npos ? 0 : cut_text.rfind('\n') + 1;
    bool at_line_end =
        line_start == cut || cut == header_end || std::count(line_ends.begin(), line_ends.end(), cut) == 1;
    if (cut < header_end) {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_TRUE(has_line(result.err, "Invalid header in input file `cut.txt'")) << result.err;
    } else if (!at_line_end) {
      EXPECT_EQ(result.exit_status, 1);
      std::string message = "Invalid line " + std::to_string(std::count(cut_text.begin(), cut_text.end(), '\n') + 1) +
                            " in `cut.txt': `" + cut_text.substr(line_start) + "'";
      EXPECT_TRUE(has_line(result.err, message)) << result.err;
      EXPECT_FALSE(file_exists(dir.file("out.txt")));
    } else if (complete == 0) {
      // The header alone: a sieve of no terms.
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_TRUE(has_line(result.err, "Input file `cut.txt' holds no terms: nothing to sieve")) << result.err;
      EXPECT_FALSE(file_exists(dir.file("out.txt")));
    } else {
      EXPECT_EQ(result.exit_status, 0) << result.err;
      std::string read_line = "Read " + std::to_string(complete) + (complete == 1 ? " term" : " terms") +
                              " from input file `cut.txt'";
      EXPECT_TRUE(has_line(result.err, read_line)) << result.err;
    }
    EXPECT_EQ(read_file(dir.file("cut.txt")), cut_text);
  }
}

// The whole program with the input as its own output: a bad line anywhere
// ends it before anything is written, so no term after the line is lost.
TEST(sieve_file_program, a_malformed_input_line_ends_the_run_and_the_file_in_place_keeps_every_term) {
  const std::string good = "ABC $a!+$b\n20 -1\n20 +1\n21 -1\n";
  const struct {
    const char* what;
    std::string bad_line;
    std::string message;
  } cases[] = {
      {"garbage", "garbage\n", "Invalid line 5 in `f.txt': `garbage'"},
      {"a sign with a tail", "151 +1x\n", "Invalid line 5 in `f.txt': `151 +1x'"},
      {"a truncated last line", "15", "Invalid line 5 in `f.txt': `15'"},
      {"a NUL", "22 -\0" "1\n"s, "Invalid line 5 in `f.txt': `22 -\\x001'"},
      {"binary bytes", "\x7f\x80\n", "Invalid line 5 in `f.txt': `\\x7f\\x80'"},
      {"n out of range", "99999999999 +1\n", "Invalid line 5 in `f.txt': `99999999999 +1'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    // Terms follow the bad line, except after a last line cut short.
    const std::string text = good + c.bad_line + (c.bad_line.back() == '\n' ? "30 +1\n" : "");
    write_file(dir.file("f.txt"), text);
    program_result result = run_corvane({"-i", "f.txt", "-o", "f.txt", "-P", "1000"}, {dir.path, {}, {}, 60});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(split_lines(result.err).back(), c.message) << result.err;
    EXPECT_EQ(read_file(dir.file("f.txt")), text);
    EXPECT_EQ(directory_entries(dir.path), std::set<std::string>{"f.txt"});
  }
}

// The first factor line that cannot be written stops the run: its term
// stays, the reason is given once, no checkpoint is written past the last
// one, the closing lines say what that one holds, and the status is 1.
TEST(faults, a_factors_file_on_a_full_device_stops_the_run_at_its_first_factor) {
  temp_dir dir;
  program_result result =
      run_corvane({"-x", "-n", "20", "-N", "80", "-P", "20000", "-f", "/dev/full", "-o", "out.txt"},
                  in_directory(dir.path));
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(count_lines(result.err, "Cannot write factors file `/dev/full': No space left on device"), 1u)
      << result.err;
  EXPECT_TRUE(has_line(result.err, "Sieve incomplete: 3 <= p < 3")) << result.err;
  for (const std::string& line : split_lines(result.out)) EXPECT_EQ(line.find(" | "), std::string::npos) << line;
  EXPECT_TRUE(has_line(result.err, "count=0,sum=0x0000000000000000")) << result.err;
  EXPECT_NE(line_at(result.err, "Elapsed time: "), std::string::npos) << result.err;
  // The starting checkpoint stays; a rerun with a factors file that takes
  // the lines goes on from it and ends as one run would.
  EXPECT_FALSE(file_exists(dir.file("out.txt")));
  EXPECT_TRUE(file_exists(dir.file("cvcheckpoint.txt")));
  result = run_corvane({"-x", "-n", "20", "-N", "80", "-P", "20000", "-o", "out.txt", "--restart"},
                       in_directory(dir.path));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir.file("out.txt")), finished_sieve(3));
}

// A factors file that grows past the file size limit in the middle of a
// run: no half line is left, the run stops with the last checkpoint kept,
// and the same command without the limit then ends with every factor line
// exactly once.
TEST(faults, a_factors_file_that_fills_up_midway_loses_no_line_and_duplicates_none) {
  temp_dir dir;
  const std::string old_lines = std::string(3000, '#') + "\n";
  write_file(dir.file("cvfactors.txt"), old_lines);
  const std::vector<std::string> job = {"-x", "-n", "20", "-N", "80", "-P", "20000", "-o", "out.txt"};
  std::vector<std::string> limited = {"-c", "ulimit -f 7 && trap '' XFSZ && exec \"$0\" \"$@\"", CORVANE_BIN};
  limited.insert(limited.end(), job.begin(), job.end());
  program_result result = run_program("/bin/sh", limited, in_directory(dir.path));
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(count_lines(result.err, "Cannot write factors file `cvfactors.txt': File too large"), 1u) << result.err;
  const std::string cut = read_file(dir.file("cvfactors.txt"));
  ASSERT_GT(cut.size(), old_lines.size());
  EXPECT_EQ(cut.back(), '\n') << "a half line was left";
  EXPECT_TRUE(file_exists(dir.file("cvcheckpoint.txt")));
  // The closing lines are of the position kept: the count and sum of the
  // candidates below it.
  const std::string stopped = line_starting(result.err, "Sieve incomplete: 3 <= p < ");
  ASSERT_FALSE(stopped.empty()) << result.err;
  uint64_t count = 0, sum = 0;
  for (uint64_t p : reference_odd_primes(3, std::stoull(stopped.substr(stopped.rfind(' ') + 1)))) count++, sum += p;
  char count_line[80];
  snprintf(count_line, sizeof count_line, "count=%" PRIu64 ",sum=0x%016" PRIx64, count, sum);
  EXPECT_TRUE(has_line(result.err, count_line)) << result.err;

  result = run_corvane(job, in_directory(dir.path));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(has_line(result.err, "Resuming from checkpoint p=3 in cvcheckpoint.txt")) << result.err;
  EXPECT_EQ(read_file(dir.file("out.txt")), finished_sieve(3));
  std::string expected_lines = old_lines;
  for (const auto& [term, p] : reference_factors(false, job_nmin, job_nmax, reference_odd_primes(3, job_pmax)))
    expected_lines += std::to_string(p) + " | " + std::to_string(term.first) + (term.second < 0 ? "!-1\n" : "!+1\n");
  std::multiset<std::string> found, expected;
  for (const std::string& line : split_lines(read_file(dir.file("cvfactors.txt")))) found.insert(line);
  for (const std::string& line : split_lines(expected_lines)) expected.insert(line);
  EXPECT_EQ(found, expected);
}

TEST(faults, more_than_32_threads_is_refused_at_once) {
  struct asked {
    std::vector<std::string> arguments;
    std::string config;
    std::string message_end;
  };
  const asked cases[] = {
      {{"-t", "33"}, "", "out of range argument -t 33"},
      {{"--threads=1000"}, "", "out of range argument --threads 1000"},
      {{"-t", "1e2"}, "", "out of range argument -t 1e2"},
      {{"-t", "0"}, "", "out of range argument -t 0 (0 threads, the device alone, needs --gpu or a gpu line before it)"},
      {{}, "threads=33\n", "cvconfig.txt:1: out of range argument threads 33"},
      {{}, "threads=0\n", "cvconfig.txt:1: out of range argument threads 0 (0 threads, the device alone, needs --gpu or a gpu line before it)"},
      {{}, "threads=0\ngpu\n", "cvconfig.txt:1: out of range argument threads 0 (0 threads, the device alone, needs --gpu or a gpu line before it)"},
  };
  for (const asked& c : cases) {
    SCOPED_TRACE(c.message_end);
    temp_dir dir;
    if (!c.config.empty()) write_file(dir.file("cvconfig.txt"), c.config);
    std::vector<std::string> arguments = {"-x", "-N", "100", "-P", "1000"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    program_result result = run_corvane(arguments, in_directory(dir.path));
    EXPECT_EQ(result.exit_status, 1);
    // An error on the command line or in the file is followed by the hint
    // to the help, and nothing else is printed.
    EXPECT_EQ(result.out, "");
    std::vector<std::string> lines = split_lines(result.err);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    EXPECT_EQ(lines[1].rfind("Try `", 0), 0u) << lines[1];
    const std::string& line = lines[0];
    EXPECT_TRUE(line.size() >= c.message_end.size() &&
                line.compare(line.size() - c.message_end.size(), c.message_end.size(), c.message_end) == 0)
        << line;
    EXPECT_EQ(directory_entries(dir.path).count("cvfactors.txt"), 0u);
  }
}

// The child's peak resident set, from wait4.
struct measured_run {
  int exit_status = -1;
  long peak_kib = 0;
  std::string out, err;
};

measured_run run_measured(const temp_dir& dir, const std::vector<std::string>& arguments) {
  measured_run run;
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path.c_str()) != 0) _exit(126);
    int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv = {const_cast<char*>(CORVANE_BIN)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(CORVANE_BIN, argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage = {};
  if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.peak_kib = usage.ru_maxrss;
  }
  run.out = read_file(dir.file("stdout.txt"));
  run.err = read_file(dir.file("stderr.txt"));
  return run;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' shadow memory and allocator metadata come on top.
constexpr long sanitizer_allowance_kib = 128 * 1024;
#else
constexpr long sanitizer_allowance_kib = 0;
#endif

// n up to 2^31 - 1 over a range of p without a prime: everything of the
// start-up, nothing of the sieving. The bitmaps (two of 256 MiB in
// factorial mode) or the prime table up to n (primorial) are all there is.
TEST(faults, the_largest_range_of_n_stays_within_two_bitmaps_of_256_mib) {
  struct mode_case {
    const char* option;
    std::string initialized;
    std::string summary;
  };
  const mode_case cases[] = {
      {"-x", "factorial sieve initialized: 3 <= n <= 2147483647", "Found factors for 0 terms, 4294967290 remain"},
      {"-y", "primorial sieve initialized: 3 <= n <= 2147483647", "Found factors for 0 terms, 210195128 remain"},
  };
  constexpr long bitmaps_kib = 2 * 256 * 1024;
  constexpr long program_kib = 16 * 1024;
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.option);
    temp_dir dir;
    measured_run run = run_measured(dir, {c.option, "-N", "2147483647", "-p", "24", "-P", "28"});
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(has_line(run.err, c.initialized)) << run.err;
    EXPECT_TRUE(has_line(run.err, c.summary)) << run.err;
    EXPECT_TRUE(has_line(run.err, "Sieve complete: 24 <= p < 28")) << run.err;
    printf("%s: peak resident set %ld KiB\n", c.option, run.peak_kib);
    EXPECT_LE(run.peak_kib, bitmaps_kib + program_kib + sanitizer_allowance_kib);
  }
}

// ---- a full disk at the final write ----

// How the disk under the output fills: a tmpfs with no room (mounting takes
// root), or a file-size limit, which any user may set and which fails the
// writes of every file past it, as a full disk does.
enum class full_disk { tmpfs, size_limit };

// Mounts a small tmpfs and unmounts it again; mounted is false where that
// is not permitted.
struct tmpfs_mount {
  std::string path;
  bool mounted = false;
  explicit tmpfs_mount(const std::string& where, const std::string& size) : path(where) {
    mkdir(path.c_str(), 0755);
    mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  bool resize(const std::string& size) {
    return mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }
  ~tmpfs_mount() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
};

// The output cannot be written at the end of a complete sieve, both as
// another file and as the input itself: the run says why, and keeps the
// state, its terms those of the last sieve file written less the ones its
// factor lines name; once there is room, the same command writes the
// output from them without sieving, as one run without the fault would
// have, and exits 0.
void check_full_disk_at_the_end(full_disk way) {
  struct output_case {
    const char* what;
    bool from_input;
  } cases[] = {{"-o given", false}, {"-o equal to -i", true}};
  for (const output_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir, reference_dir;
    const std::string place = way == full_disk::tmpfs ? "m/" : "";
    const std::string output = place + (c.from_input ? "in.txt" : "out.txt");
    std::vector<std::string> job = {"-x", "-p", "1e6", "-P", "3e6", "-t", "1", "-q", "-o", output};
    std::vector<std::string> range = {"-n", "3", "-N", "8000"};
    if (c.from_input) {
      // A sieve file from p below 10^6, which the job sieves on.
      program_result made = run_corvane({"-x", "-n", "3", "-N", "8000", "-P", "1e6", "-q", "-o", "in.txt"},
                                        in_directory(reference_dir.path));
      ASSERT_EQ(made.exit_status, 0) << made.err;
      ASSERT_EQ(remove(reference_dir.file("cvcheckpoint.txt").c_str()), 0);
      ASSERT_EQ(remove(reference_dir.file("cvfactors.txt").c_str()), 0);
      range = {"-i", output};
    }
    job.insert(job.end(), range.begin(), range.end());
    const std::string input_terms = c.from_input ? read_file(reference_dir.file("in.txt")) : "";

    std::optional<tmpfs_mount> disk;
    if (way == full_disk::tmpfs) {
      // Room for the input and no more: the new output does not fit beside it.
      disk.emplace(dir.file("m"), std::to_string(input_terms.size() / 1024 + 8) + "k");
      if (!disk->mounted) GTEST_SKIP() << "mounting a tmpfs is not permitted here (it needs root); the file-size "
                                          "limit gives the same fault";
    }
    if (c.from_input) write_file(dir.file(output), input_terms);
    std::vector<std::string> reference_job = job;
    std::replace(reference_job.begin(), reference_job.end(), output, std::string(c.from_input ? "in.txt" : "out.txt"));
    program_result reference = run_corvane(reference_job, in_directory(reference_dir.path));
    ASSERT_EQ(reference.exit_status, 0) << reference.err;
    const std::string reference_output = read_file(reference_dir.file(c.from_input ? "in.txt" : "out.txt"));

    program_result full;
    if (way == full_disk::tmpfs) {
      full = run_corvane(job, in_directory(dir.path));
    } else {
      std::vector<std::string> limited = {"-c", "ulimit -f 64 && trap '' XFSZ && exec \"$0\" \"$@\"", CORVANE_BIN};
      limited.insert(limited.end(), job.begin(), job.end());
      full = run_program("/bin/sh", limited, in_directory(dir.path));
    }
    EXPECT_EQ(full.exit_status, 1) << full.err;
    const std::string reason = way == full_disk::tmpfs ? "No space left on device" : "File too large";
    EXPECT_TRUE(has_line(full.err, "Cannot write output file `" + output + "': " + reason)) << full.err;
    EXPECT_NE(line_at(full.err, "Output file `" + output + "' not written: the checkpoint at p=3000001 in "),
              std::string::npos)
        << full.err;
    EXPECT_TRUE(has_line(full.err, "Sieve complete: 1000000 <= p < 3000000")) << full.err;
    const std::string checkpoint = read_file(dir.file("cvcheckpoint.txt"));
    EXPECT_NE(checkpoint.find("\ncomplete=0\n"), std::string::npos) << checkpoint;
    EXPECT_NE(checkpoint.find("\noutput_pending=1\n"), std::string::npos) << checkpoint;
    if (c.from_input) {
      EXPECT_EQ(read_file(dir.file(output)), input_terms);
    } else {
      EXPECT_FALSE(file_exists(dir.file(output)));
    }
    EXPECT_FALSE(file_exists(dir.file(output + ".tmp")));
    const std::string factors = read_file(dir.file("cvfactors.txt"));
    EXPECT_EQ(factors, read_file(reference_dir.file("cvfactors.txt")));

    // Room again: the output is written, nothing sieved, status 0.
    if (disk) {
      ASSERT_TRUE(disk->resize("1m"));
    }
    program_result rerun = run_corvane(job, in_directory(dir.path));
    EXPECT_EQ(rerun.exit_status, 0) << rerun.err;
    const size_t resuming = line_at(rerun.err, "Resuming from checkpoint p=3000001 in cvcheckpoint.txt");
    EXPECT_NE(resuming, std::string::npos) << rerun.err;
    EXPECT_NE(line_at(rerun.err, "The sieve is complete, but its output file `" + output +
                                     "' is still to be written: writing it from "),
              std::string::npos)
        << rerun.err;
    if (c.from_input) {
      // It says first that it resumes, then reads the terms for that.
      EXPECT_LT(resuming, line_at(rerun.err, "Read ")) << rerun.err;
    }
    EXPECT_EQ(rerun.err.find("Sieve started"), std::string::npos) << rerun.err;
    EXPECT_EQ(rerun.err.find("Thread 0 starting"), std::string::npos) << rerun.err;
    EXPECT_TRUE(has_line(rerun.err, "Sieve complete: 1000000 <= p < 3000000")) << rerun.err;
    EXPECT_EQ(line_starting(rerun.err, "count="), line_starting(reference.err, "count=")) << rerun.err;
    EXPECT_EQ(line_starting(rerun.err, "Found factors"), line_starting(reference.err, "Found factors"));
    EXPECT_EQ(read_file(dir.file(output)), reference_output);
    EXPECT_EQ(read_file(dir.file("cvfactors.txt")), factors);
    EXPECT_NE(read_file(dir.file("cvcheckpoint.txt")).find("\ncomplete=1\n"), std::string::npos);

    program_result again = run_corvane(job, in_directory(dir.path));
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_NE(line_at(again.err, "Sieve already complete: 1000000 <= p < 3000000; "), std::string::npos) << again.err;
  }
}

TEST(full_disk, at_the_final_write_on_a_full_tmpfs_costs_no_sieving) { check_full_disk_at_the_end(full_disk::tmpfs); }

TEST(full_disk, at_the_final_write_past_the_file_size_limit_costs_no_sieving) {
  check_full_disk_at_the_end(full_disk::size_limit);
}

// A sieve file changed since its checkpoint: the run says which file did
// not match and where it goes back to, before anything else of the resume.
TEST(faults, a_damaged_output_file_is_named_with_the_state_the_run_goes_back_to) {
  temp_dir dir, reference_dir;
  const std::vector<std::string> job = {"-x", "-n", "3", "-N", "3000", "-P", "1e6", "-t", "1", "-q", "-o", "out.txt"};
  program_result reference = run_corvane(job, in_directory(reference_dir.path));
  ASSERT_EQ(reference.exit_status, 0) << reference.err;
  // The end saved, with the state of the start before it; then the output
  // is cut short.
  ASSERT_EQ(run_corvane(job, in_directory(dir.path)).exit_status, 0);
  ASSERT_EQ(truncate(dir.file("out.txt").c_str(), 20), 0);
  program_result resumed = run_corvane(job, in_directory(dir.path));
  EXPECT_EQ(resumed.exit_status, 0) << resumed.err;
  const size_t named = line_at(resumed.err, "Sieve file `out.txt' does not match the checkpoint's state at p=1000001 "
                                            "(changed since, or its write did not finish); going back to the state "
                                            "before it, at p=3");
  EXPECT_NE(named, std::string::npos) << resumed.err;
  const size_t resuming = line_at(resumed.err, "Resuming from checkpoint p=3 in cvcheckpoint.txt");
  EXPECT_NE(resuming, std::string::npos) << resumed.err;
  EXPECT_LT(named, resuming);
  EXPECT_LT(resuming, line_at(resumed.err, "factorial sieve initialized")) << resumed.err;
  EXPECT_LT(resuming, line_at(resumed.err, "Sieve started")) << resumed.err;
  EXPECT_EQ(read_file(dir.file("out.txt")), read_file(reference_dir.file("out.txt")));
  EXPECT_EQ(read_file(dir.file("cvfactors.txt")), read_file(reference_dir.file("cvfactors.txt")));
}

}  // namespace
