// corvane-split: the printed commands, the resumable part runs (with a
// stand-in sieve that records how it was called), and a split run through
// the real sieve and corvane-apply against a single run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cinttypes>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/directory_entries.h"
#include "support/run_program.h"
#include "support/unwritable.h"
#include "support/term_reference.h"

namespace {

// A stand-in for the sieve: appends its directory and arguments to
// ../calls.txt, then behaves as FAKE_SIEVE says.
const char fake_sieve[] = R"sh(#!/bin/bash
echo "$(basename "$PWD") $*" >> ../calls.txt
while [ $# -gt 0 ]; do case $1 in -p) pmin=$2;; -P) pmax=$2;; esac; shift; done
case ${FAKE_SIEVE:-complete} in
  complete) echo "Sieve complete: $pmin <= p < $pmax" >&2 ;;
  interrupt) printf 'pmin=%d,p=%d,count=1,sum=0x0,checksum=0x%x\nfactor_count=0\n' \
               $pmin $((pmin + 2)) $((2 * pmin + 3)) > cvcheckpoint.txt
             echo 'ABC $a!+$b' > sieve.txt
             echo "Sieve incomplete: $pmin <= p < $((pmin + 2))" >&2 ;;
  already) echo "Sieve already complete: $pmin <= p < $pmax; its survivors are in \`sieve.txt'; nothing done" >&2
           printf 'format=3\ncomplete=1\n' > cvcheckpoint.txt ;;
  fail) exit 3 ;;
  signals) trap 'echo TERM >> ../signals.txt' TERM
           trap 'echo INT >> ../signals.txt' INT
           touch ../started
           # Until the test has sent all its signals, then long enough for a
           # second one passed on to arrive.
           for i in $(seq 1200); do sleep 0.05; [ -e ../signals.txt ] && [ -e ../sent ] && break; done
           sleep 0.5 ;;
esac
)sh";

class split_program : public ::testing::Test {
 protected:
  temp_dir dir;
  void SetUp() override {
    write_file(dir.file("fake-sieve"), fake_sieve);
    chmod(dir.file("fake-sieve").c_str(), 0755);
    write_file(dir.file("sieve.txt"), "ABC $a!+$b\n3 -1\n3 +1\n");
  }
  program_result split(std::vector<std::string> arguments, const std::string& behaviour = "complete") {
    return run_program(CORVANE_SPLIT_BIN, arguments, {dir.path, {"FAKE_SIEVE=" + behaviour}, {}, 60});
  }
};

TEST_F(split_program, prints_a_shell_script_of_the_parts) {
  program_result result = split({"3", "1e6", "4", "--", "-t", "2"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  std::vector<std::string> lines = split_lines(result.out);
  ASSERT_EQ(lines.size(), 3u + 2 * 4);
  EXPECT_EQ(lines[3], "# part 1: 3 <= p < 250002");
  EXPECT_EQ(lines[4],
            "(mkdir -p part-1 && cd part-1 && corvane -i ../sieve.txt -o sieve.txt -f factors.txt -p 3 -P 250002 -t 2)");
  EXPECT_EQ(lines[10],
            "(mkdir -p part-4 && cd part-4 && corvane -i ../sieve.txt -o sieve.txt -f factors.txt -p 750000 -P "
            "1000000 -t 2)");
  EXPECT_EQ(split({"3", "1e6", "4", "--fields", "-k", "2"}).out, "2\t250002\t500001\tpart-2\n");

  // The script runs as it stands.
  write_file(dir.file("parts.sh"), split({"3", "1000", "3", "-c", "./fake-sieve"}).out);
  ASSERT_EQ(run_program("/bin/bash", {"parts.sh"}, {dir.path, {}, {}, 60}).exit_status, 0);
  EXPECT_EQ(read_file(dir.file("calls.txt")),
            "part-1 -i ../sieve.txt -o sieve.txt -f factors.txt -p 3 -P 335\n"
            "part-2 -i ../sieve.txt -o sieve.txt -f factors.txt -p 335 -P 667\n"
            "part-3 -i ../sieve.txt -o sieve.txt -f factors.txt -p 667 -P 1000\n");

  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"3", "1e6"}, {"2", "1e6", "4"}, {"3", "1e6", "x"}, {"3", "1e6", "4", "-k", "5"}, {"3", "1e6", "4", "--run=0"}})
    EXPECT_EQ(split(bad).exit_status, 1) << bad.size();
}

TEST_F(split_program, a_part_resumes_from_its_own_files_and_runs_once_complete) {
  std::vector<std::string> part2 = {"3", "1000", "3", "--run", "2", "-c", "./fake-sieve", "--", "-t", "3"};
  program_result first = split(part2, "interrupt");
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_NE(first.err.find("Sieve incomplete: 335 <= p < 337"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("part 2 (335 <= p < 667) incomplete"), std::string::npos) << first.err;
  EXPECT_TRUE(file_exists(dir.file("part-2/factors.txt")));
  EXPECT_EQ(read_file(dir.file("part-2/part.txt")), "pmin=335 pmax=667\n");
  EXPECT_FALSE(file_exists(dir.file("part-2/done")));

  // Parts 1 and 3 have no factors file yet: listed as missing, not left out
  // without a word.
  program_result listed = split({"3", "1000", "3", "--factor-files"});
  EXPECT_EQ(listed.exit_status, 1);
  EXPECT_EQ(listed.out, "part-2/factors.txt\n");
  EXPECT_EQ(listed.err,
            "corvane-split: part 1 (3 <= p < 335) has no factors file `part-1/factors.txt' yet: its range is not "
            "covered\n"
            "corvane-split: part 3 (667 <= p < 1000) has no factors file `part-3/factors.txt' yet: its range is not "
            "covered\n"
            "corvane-split: 2 of 3 parts missing\n");

  program_result status = split({"3", "1000", "3", "--status"});
  EXPECT_EQ(status.exit_status, 1);
  EXPECT_EQ(status.out,
            "part 1 (3 <= p < 335) in `part-1': not started\n"
            "part 2 (335 <= p < 667) in `part-2': interrupted at p=337\n"
            "part 3 (667 <= p < 1000) in `part-3': not started\n"
            "0 of 3 parts complete\n");

  program_result second = split(part2, "complete");
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_TRUE(file_exists(dir.file("part-2/done")));
  program_result third = split(part2, "fail");
  EXPECT_EQ(third.exit_status, 0);
  EXPECT_NE(third.err.find("already complete"), std::string::npos);
  // The first call started from the shared input, the second from the
  // part's own sieve file beside its checkpoint; the third ran nothing.
  EXPECT_EQ(read_file(dir.file("calls.txt")),
            "part-2 -i " + dir.path + "/sieve.txt -o sieve.txt -f factors.txt -p 335 -P 667 -t 3\n"
            "part-2 -i sieve.txt -o sieve.txt -f factors.txt -p 335 -P 667 -t 3\n");

  EXPECT_EQ(split({"3", "1000", "3", "--run", "1", "-c", "./fake-sieve"}, "fail").exit_status, 3);
  EXPECT_FALSE(file_exists(dir.file("part-1/done")));
  EXPECT_EQ(split({"3", "1000", "3", "--run", "3", "-c", "./fake-sieve"}).exit_status, 0);
  EXPECT_EQ(split({"3", "1000", "3", "--run", "1", "-c", "./fake-sieve"}).exit_status, 0);
  EXPECT_EQ(split({"3", "1000", "3", "--status"}).exit_status, 0);
  program_result all_listed = split({"3", "1000", "3", "--factor-files"});
  EXPECT_EQ(all_listed.exit_status, 0);
  EXPECT_EQ(all_listed.err, "");
  EXPECT_EQ(all_listed.out, "part-1/factors.txt\npart-2/factors.txt\npart-3/factors.txt\n");

  // Another cut of the range must not pick up these directories.
  program_result other = split({"3", "2000", "3", "--run", "1", "-c", "./fake-sieve"});
  EXPECT_EQ(other.exit_status, 1);
  // One line, the directory's range inside it.
  EXPECT_NE(other.err.find("corvane-split: `part-1' belongs to another split (pmin=3 pmax=335); not run\n"),
            std::string::npos)
      << other.err;
}

// A part whose sieve completed before this program could mark it (it was
// killed in between) is marked done when the sieve says it had completed,
// and counts as complete while its checkpoint says so.
TEST_F(split_program, a_part_the_sieve_had_completed_is_marked_done) {
  ASSERT_EQ(mkdir(dir.file("part-2").c_str(), 0755), 0);
  write_file(dir.file("part-2/cvcheckpoint.txt"), "format=3\ncomplete=1\n");
  program_result status = split({"3", "1000", "3", "--status"});
  EXPECT_NE(status.out.find("part 2 (335 <= p < 667) in `part-2': complete\n"), std::string::npos) << status.out;
  program_result result = split({"3", "1000", "3", "--run", "2", "-c", "./fake-sieve"}, "already");
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.err.find("corvane-split: part 2 (335 <= p < 667) complete\n"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(dir.file("part-2/done")), "pmin=335 pmax=667\n");
}

// Links planted at the temporaries of part.txt and done, into a file the
// part must not touch, are removed and never written through.
TEST_F(split_program, links_planted_at_the_part_files_temporaries_are_never_followed) {
  write_file(dir.file("victim.txt"), "victim\n");
  ASSERT_EQ(mkdir(dir.file("part-1").c_str(), 0755), 0);
  for (const char* name : {"part-1/part.txt.new", "part-1/done.new"})
    ASSERT_EQ(symlink("../victim.txt", dir.file(name).c_str()), 0) << name;
  program_result result = split({"3", "1000", "3", "--run", "1", "-c", "./fake-sieve"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir.file("victim.txt")), "victim\n");
  EXPECT_EQ(read_file(dir.file("part-1/part.txt")), "pmin=3 pmax=335\n");
  EXPECT_EQ(read_file(dir.file("part-1/done")), "pmin=3 pmax=335\n");
  EXPECT_EQ(directory_entries(dir.file("part-1")), (std::set<std::string>{"done", "factors.txt", "part.txt"}));
}

// part.txt and done that cannot be written stop the part with a message,
// and leave no half file; once the directory can be written again the part
// runs and is marked done.
TEST_F(split_program, part_files_that_cannot_be_written_stop_the_part) {
  for (const unwritable_way& way : unwritable_ways()) {
    SCOPED_TRACE(way.name);
    temp_dir root;
    open_to_all(root.path);
    write_file(root.file("fake-sieve"), fake_sieve);
    chmod(root.file("fake-sieve").c_str(), 0755);
    write_file(root.file("sieve.txt"), "ABC $a!+$b\n3 -1\n3 +1\n");
    chmod(root.file("sieve.txt").c_str(), 0644);
    const std::string part = root.file("part-1");
    open_to_all(part);
    const std::vector<std::string> run_part = {"3", "1000", "3", "--run", "1", "-c", "./fake-sieve"};
    run_options here{root.path, {"FAKE_SIEVE=complete"}, {}, 60};

    block(way, part, "part.txt.new");
    program_result first = run_as(way.unprivileged, CORVANE_SPLIT_BIN, run_part, here);
    unblock(way, part, "part.txt.new");
    EXPECT_EQ(first.exit_status, 1);
    EXPECT_NE(first.err.find("corvane-split: cannot write `part-1/part.txt'"), std::string::npos) << first.err;
    EXPECT_FALSE(file_exists(root.file("calls.txt")));
    EXPECT_TRUE(directory_entries(part).empty());

    write_file(root.file("part-1/part.txt"), "pmin=3 pmax=335\n");
    block(way, part, "done.new");
    program_result second = run_as(way.unprivileged, CORVANE_SPLIT_BIN, run_part, here);
    unblock(way, part, "done.new");
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_NE(second.err.find("corvane-split: cannot write `part-1/done'"), std::string::npos) << second.err;
    EXPECT_FALSE(file_exists(root.file("part-1/done")));
    EXPECT_FALSE(file_exists(root.file("part-1/done.new")));

    program_result third = run_as(way.unprivileged, CORVANE_SPLIT_BIN, run_part, here);
    EXPECT_EQ(third.exit_status, 0) << third.err;
    EXPECT_EQ(read_file(root.file("part-1/done")), "pmin=3 pmax=335\n");
  }
}

TEST_F(split_program, passes_on_the_first_stop_request_only) {
  // Three stop requests for the part; the sieve must see one termination.
  std::string script = std::string(CORVANE_SPLIT_BIN) +
                       " 3 1000 3 --run 1 -c ./fake-sieve & part=$!\n"
                       "until [ -e started ]; do sleep 0.05; done\n"
                       "kill -TERM $part; sleep 0.2; kill -INT $part; kill -HUP $part; touch sent\n"
                       "wait $part\n";
  program_result result = run_program("/bin/bash", {"-c", script}, {dir.path, {"FAKE_SIEVE=signals"}, {}, 60});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir.file("signals.txt")), "TERM\n");
  EXPECT_FALSE(file_exists(dir.file("part-1/done")));
}

// The whole workflow with the real sieve: parts run one after the other
// (the engine tests under tests/recipes run them through Slurm and GNU
// parallel), then corvane-apply, against one run over the whole range.
TEST(split_workflow, parts_and_apply_equal_a_single_run) {
  temp_dir dir;
  std::vector<term_key> terms = reference_terms(false, 3, 500);
  write_file(dir.file("sieve.txt"), reference_abc_file(false, terms));
  run_options here{dir.path, {}, {}, 120};
  ASSERT_EQ(run_corvane({"-i", "sieve.txt", "-o", "single.txt", "-f", "single-factors.txt", "-p", "3", "-P", "300000"},
                        here)
                .exit_status,
            0);
  for (int part = 1; part <= 3; part++) {
    program_result run = run_program(
        CORVANE_SPLIT_BIN, {"3", "300000", "3", "--run", std::to_string(part), "-c", CORVANE_BIN, "--", "-t", "2"},
        here);
    ASSERT_EQ(run.exit_status, 0) << run.err;
  }
  ASSERT_EQ(run_program(CORVANE_SPLIT_BIN, {"3", "300000", "3", "--status"}, here).exit_status, 0);
  program_result applied = run_program(
      CORVANE_APPLY_BIN,
      {"sieve.txt", "part-1/factors.txt", "part-2/factors.txt", "part-3/factors.txt", "-o", "merged.txt"}, here);
  ASSERT_EQ(applied.exit_status, 0) << applied.err;
  EXPECT_EQ(read_file(dir.file("merged.txt")), read_file(dir.file("single.txt")));
  auto factored_terms = [&](const std::vector<std::string>& files) {
    std::set<std::string> set;
    for (const std::string& file : files)
      for (const std::string& line : split_lines(read_file(dir.file(file)))) set.insert(line.substr(line.find('|')));
    return set;
  };
  std::set<std::string> single = factored_terms({"single-factors.txt"});
  EXPECT_GT(single.size(), 300u);
  EXPECT_EQ(factored_terms({"part-1/factors.txt", "part-2/factors.txt", "part-3/factors.txt"}), single);
}

}  // namespace
