// No file a run names may stand for another of its files under a second
// name (a link, "./", a path through ".."): the program refuses with one
// line before it touches anything. Only a sieve file read and written back
// is allowed, and a character device may stand for several.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support/directory_entries.h"
#include "support/program_session.h"
#include "support/run_program.h"

namespace {

const std::string sieve_text = "ABC $a!+$b\n5 -1\n5 +1\n6 -1\n";
// A true factor: 5! - 1 = 119 = 7 * 17, so it names the term 5 -1 of sieve_text.
const std::string factors_text = "7 | 5!-1\n";

// A directory with a sieve file, a factors file, a configuration file and
// links to them; what it holds is compared after each refusal.
struct file_set {
  temp_dir dir;
  // Uses EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
  // constructor; a link that fails is reported, but the test goes on.
  file_set() {
    write_file(dir.file("keep.txt"), sieve_text);
    write_file(dir.file("cvfactors.txt"), factors_text);
    // Just a comment line, so the file exists and can clash by name without setting any option.
    write_file(dir.file("cvconfig.txt"), "# nothing\n");
    // The target is relative, so it resolves beside the link itself, whatever the temporary
    // directory is called.
    EXPECT_EQ(symlink("keep.txt", dir.file("link.txt").c_str()), 0);
    // A hard link has no target to follow: its resolved path differs from keep.txt, and only the
    // file's identity (device and inode) shows that both are one.
    EXPECT_EQ(link(dir.file("keep.txt").c_str(), dir.file("hard.txt").c_str()), 0);
    // The target is not created, so a run that names both dangling.txt and missing.txt has two
    // names for a file that does not exist yet.
    EXPECT_EQ(symlink("missing.txt", dir.file("dangling.txt").c_str()), 0);
  }
  // Maps each name to the text read through it, so a created or removed entry changes the keys and
  // a rewritten file changes a value. Modes and times are not compared.
  std::map<std::string, std::string> contents() const {
    std::map<std::string, std::string> all;
    for (const std::string& name : directory_entries(dir.path)) all[name] = read_file(dir.file(name));
    return all;
  }
};

TEST(distinct_files, the_sieve_refuses_one_file_under_two_roles_and_touches_nothing) {
  struct refusal_case {
    // Some cases name just one of the two files. The other then has a default name, such as
    // cvfactors.txt, cvcheckpoint.txt or its .lock, so the defaults must take part in the check
    // too.
    std::vector<std::string> arguments;
    std::string line;
  } cases[] = {
      {{"-N", "100", "-P", "1e6", "-o", "cvfactors.txt"},
       "Output file `cvfactors.txt' and factors file `cvfactors.txt' are the same file; not started"},
      {{"-i", "keep.txt", "-f", "keep.txt", "-o", "x.txt", "-P", "1000"},
       "Input file `keep.txt' and factors file `keep.txt' are the same file; not started"},
      {{"-i", "keep.txt", "-o", "out.txt", "-f", "link.txt", "-P", "1000"},
       "Input file `keep.txt' and factors file `link.txt' are the same file; not started"},
      {{"-i", "keep.txt", "-o", "out.txt", "-f", "hard.txt", "-P", "1000"},
       "Input file `keep.txt' and factors file `hard.txt' are the same file; not started"},
      // Neither exists yet: the resolved paths decide.
      {{"-N", "100", "-P", "1000", "-o", "new.txt", "-f", "../" + std::string() + "DIR/new.txt"},
       "Output file `new.txt' and factors file `../DIR/new.txt' are the same file; not started"},
      {{"-N", "100", "-P", "1000", "-o", "dangling.txt", "-f", "missing.txt"},
       "Output file `dangling.txt' and factors file `missing.txt' are the same file; not started"},
      {{"-N", "100", "-P", "1000", "-o", "./cvcheckpoint.txt"},
       "Output file `./cvcheckpoint.txt' and checkpoint file `cvcheckpoint.txt' are the same file; not started"},
      {{"-N", "100", "-P", "1000", "-f", "cvcheckpoint.txt.lock"},
       "Factors file `cvcheckpoint.txt.lock' and lock file `cvcheckpoint.txt.lock' are the same file; not started"},
      {{"-N", "100", "-P", "1000", "-o", "cvconfig.txt"},
       "Output file `cvconfig.txt' and configuration file `cvconfig.txt' are the same file; not started"},
  };
  for (refusal_case& c : cases) {
    // Built anew for each case, so a case that wrongly wrote something cannot disturb the next
    // one.
    file_set files;
    // The last component of the temporary path, known only at run time. For a directory /tmp/abc
    // it is abc, and ../DIR/new.txt becomes ../abc/new.txt, which leads out of the working
    // directory and back to new.txt in it.
    const std::string base = files.dir.path.substr(files.dir.path.rfind('/') + 1);
    // The placeholder is replaced once in the expected line and once in the last argument; a new
    // case that uses DIR must therefore put that path last. The cases are not const because they
    // are edited here.
    for (std::string* text : {&c.line, &c.arguments.back()}) {
      size_t at = text->find("DIR");
      if (at != std::string::npos) text->replace(at, 3, base);
    }
    SCOPED_TRACE(c.line);
    const auto before = files.contents();
    program_result result = run_corvane(c.arguments, in_directory(files.dir));
    EXPECT_EQ(result.exit_status, 1);
    // Compares the whole error output, so a second line, even a harmless notice, fails the test.
    EXPECT_EQ(split_lines(result.err), std::vector<std::string>{c.line}) << result.err;
    EXPECT_EQ(files.contents(), before);
  }
}

TEST(distinct_files, a_sieve_file_read_back_and_a_character_device_are_allowed) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"-i", "keep.txt", "-o", "./keep.txt", "-P", "1000"},
        std::vector<std::string>{"-i", "keep.txt", "-o", "hard.txt", "-P", "1000"},
        std::vector<std::string>{"-N", "50", "-P", "1000", "-o", "/dev/null", "-f", "/dev/null"}}) {
    file_set files;
    // Index 3 is the output name in the first two runs and the value of -P in the third, which is
    // enough to tell the three apart.
    SCOPED_TRACE(arguments[3]);
    program_result result = run_corvane(arguments, in_directory(files.dir));
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // Exit status 0 alone would not show that sieving took place; this line shows that the run
    // went through its whole range, from 3 as no -p is given.
    EXPECT_NE(result.err.find("Sieve complete: 3 <= p < 1000\n"), std::string::npos) << result.err;
  }
}

// The cases pair the output with a factors file, the sieve file with a link to it, and two factors
// files with each other. Each message also names the sieve file as left unchanged.
TEST(distinct_files, corvane_apply_refuses_one_file_under_two_roles) {
  struct refusal_case {
    std::vector<std::string> arguments;
    std::string line;
  } cases[] = {
      {{"keep.txt", "cvfactors.txt", "-o", "cvfactors.txt"},
       "corvane-apply: output file `cvfactors.txt' and factors file `cvfactors.txt' are the same file; `keep.txt' "
       "left unchanged"},
      {{"keep.txt", "link.txt"},
       "corvane-apply: sieve file `keep.txt' and factors file `link.txt' are the same file; `keep.txt' left "
       "unchanged"},
      {{"keep.txt", "cvfactors.txt", "./cvfactors.txt"},
       "corvane-apply: factors file `cvfactors.txt' and factors file `./cvfactors.txt' are the same file; `keep.txt' "
       "left unchanged"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.line);
    file_set files;
    const auto before = files.contents();
    program_result result = run_program(CORVANE_APPLY_BIN, c.arguments, in_directory(files.dir, 60));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(split_lines(result.err), std::vector<std::string>{c.line}) << result.err;
    EXPECT_EQ(files.contents(), before);
  }
  // The allowed case needs its own set of files, since this run does rewrite keep.txt, here under
  // the second spelling ./keep.txt.
  file_set files;
  program_result result =
      run_program(CORVANE_APPLY_BIN, {"keep.txt", "cvfactors.txt", "-o", "./keep.txt"}, in_directory(files.dir, 60));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(files.dir.file("keep.txt")), "ABC $a!+$b\n5 +1\n6 -1\n");
}

// Every part starts from the input, so it may not be a file that a part
// writes: neither the script nor a part's run is given.
TEST(distinct_files, corvane_split_refuses_an_input_inside_a_part) {
  file_set files;
  ASSERT_EQ(mkdir(files.dir.file("part-2").c_str(), 0755), 0);
  write_file(files.dir.file("part-2/sieve.txt"), sieve_text);
  // One snapshot serves both passes below: they share the directory, and a refusal must leave it
  // as it was for the next.
  const auto before = files.contents();
  const std::string line =
      "corvane-split: input file `part-2/sieve.txt' and part 2's file `part-2/sieve.txt' are the same file; not run";
  // The empty list asks for the script, the other for a run of part 2, the very part whose file is
  // the input.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"--run", "2"}}) {
    std::vector<std::string> arguments = {"3", "1e6", "4", "-i", "part-2/sieve.txt", "-c", CORVANE_BIN};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    program_result result = run_program(CORVANE_SPLIT_BIN, arguments, in_directory(files.dir, 60));
    EXPECT_EQ(result.exit_status, 1);
    // The script would go to standard output, so it must stay empty: a partly printed script could
    // still be saved and run.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(split_lines(result.err), std::vector<std::string>{line}) << result.err;
    EXPECT_EQ(files.contents(), before);
  }
}

}  // namespace
