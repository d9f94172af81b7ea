// corvane-apply end to end, against terms worked out by direct arithmetic.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "support/directory_entries.h"
#include "support/run_program.h"
#include "support/unwritable.h"
#include "support/term_reference.h"

namespace {

// Gives one line to each entry, in the order of the map. A term is the pair of n and a sign, so
// {5, -1} with p = 7 becomes `7 | 5!-1'. The map holds a single p for a term, so the number of
// lines equals factors.size(), which the tests rely on when they check counts.
std::string factor_text(bool primorial, const std::map<term_key, uint64_t>& factors) {
  std::string text;
  for (const auto& [term, p] : factors)
    text += std::to_string(p) + " | " + std::to_string(term.first) + (primorial ? "#" : "!") +
            (term.second < 0 ? "-1\n" : "+1\n");
  return text;
}

// GoogleTest builds a new fixture for every test, so each starts with its own directory and with
// empty factors and survivors.
class apply_program : public ::testing::Test {
 protected:
  temp_dir dir;
  // The program runs inside dir, which lets the tests pass bare file names and find the same bare
  // names in its messages.
  program_result apply(const std::vector<std::string>& arguments) {
    return run_program(CORVANE_APPLY_BIN, arguments, {dir.path, {}, {}, 60});
  }
  // A sieve of every term of the range, the factor lines of the primes
  // below 3000 for it, and the terms that survive them.
  void make_case(bool primorial, uint32_t nmin, uint32_t nmax) {
    std::vector<term_key> terms = reference_terms(primorial, nmin, nmax);
    factors = reference_factors(primorial, nmin, nmax, reference_odd_primes(3, 3000));
    write_file(dir.file("sieve.txt"), reference_abc_file(primorial, terms));
    write_file(dir.file("factors.txt"), factor_text(primorial, factors));
    // Tests that loop over both modes call make_case again on the same fixture. The assignment
    // above replaces factors, but survivors is only appended to and has to be emptied first.
    survivors.clear();
    for (const term_key& term : terms)
      if (!factors.count(term)) survivors.push_back(term);
    // Guards against an empty comparison: with no factors or no survivors, the tests could pass
    // without showing that terms are told apart. A failed ASSERT here returns from make_case only,
    // not from the calling test.
    ASSERT_GT(factors.size(), 10u);
    ASSERT_GT(survivors.size(), 10u);
  }
  std::map<term_key, uint64_t> factors;
  // Kept in the order of the sieve's terms, because the tests compare whole files and not sets of
  // terms.
  std::vector<term_key> survivors;
};

TEST_F(apply_program, removes_exactly_the_factored_terms_in_both_modes) {
  for (bool primorial : {false, true}) {
    SCOPED_TRACE(primorial ? "primorial" : "factorial");
    make_case(primorial, 3, 400);
    program_result result = apply({"sieve.txt", "factors.txt", "-o", "out.txt"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    // Comparing the whole text checks the header and the order of the terms as well as which ones
    // are left.
    EXPECT_EQ(read_file(dir.file("out.txt")), reference_abc_file(primorial, survivors));
    std::vector<std::string> lines = split_lines(result.out);
    // An ASSERT, since the lines are indexed below and a shorter output must stop the test here.
    ASSERT_EQ(lines.size(), 3u) << result.out;
    EXPECT_EQ(lines[0], std::to_string(factors.size()) + " factors verified, 0 wrong, 0 composite");
    EXPECT_EQ(lines[1], "Removed " + std::to_string(factors.size()) + " terms, " + std::to_string(survivors.size()) +
                            " remain");
    // The input is kept when the output is named.
    EXPECT_EQ(split_lines(read_file(dir.file("sieve.txt"))).size(), 1 + survivors.size() + factors.size());
  }
}

// --n-range cuts a batch for the tester: the terms of A <= n <= B, less
// those the factors files remove, as an ABC file that the sieve reads back.
TEST_F(apply_program, an_n_range_cuts_a_valid_sieve_file_of_its_terms) {
  for (bool primorial : {false, true}) {
    SCOPED_TRACE(primorial ? "primorial" : "factorial");
    make_case(primorial, 3, 400);
    const std::string whole = read_file(dir.file("sieve.txt"));
    const std::vector<term_key> all = reference_terms(primorial, 3, 400);
    // Both ends of the range are inclusive, so 3:3 still selects the terms of n = 3. 1000:2000
    // lies wholly above the sieve's largest n of 400 and must succeed with no terms, while 0:400
    // reaches below the smallest n and cuts nothing off.
    struct cut_case {
      std::vector<std::string> factor_files;
      uint32_t low, high;
    } cases[] = {{{}, 100, 250}, {{"factors.txt"}, 100, 250}, {{}, 3, 3}, {{}, 1000, 2000}, {{"factors.txt"}, 0, 400}};
    for (const cut_case& c : cases) {
      SCOPED_TRACE(std::to_string(c.low) + ":" + std::to_string(c.high) + (c.factor_files.empty() ? "" : " applied"));
      std::vector<std::string> arguments = {"sieve.txt"};
      arguments.insert(arguments.end(), c.factor_files.begin(), c.factor_files.end());
      arguments.insert(arguments.end(),
                       {"--n-range", std::to_string(c.low) + ":" + std::to_string(c.high), "-o", "batch.txt"});
      program_result result = apply(arguments);
      ASSERT_EQ(result.exit_status, 0) << result.err;
      std::vector<term_key> expected;
      // With a factors file the batch is drawn from the survivors, without one from the full
      // sieve. The range then applies in the same way to both.
      for (const term_key& term : c.factor_files.empty() ? all : survivors)
        if (term.first >= c.low && term.first <= c.high) expected.push_back(term);
      EXPECT_EQ(read_file(dir.file("batch.txt")), reference_abc_file(primorial, expected));
      EXPECT_EQ(read_file(dir.file("sieve.txt")), whole);  // the sieve keeps every term
      // The `Kept' line counts the terms of the range before any factor is applied, out of the
      // full sieve. It can therefore exceed the number on the `Wrote' line, which counts what is
      // left after the removal.
      size_t in_range = 0;
      for (const term_key& term : all) in_range += term.first >= c.low && term.first <= c.high;
      std::vector<std::string> lines = split_lines(result.out);
      // A cut alone prints the `Kept' and `Wrote' lines. Applying factors adds two more between
      // them, which is why the last line is taken with back() and not by a fixed index.
      ASSERT_EQ(lines.size(), c.factor_files.empty() ? 2u : 4u) << result.out;
      EXPECT_EQ(lines[0], "Kept " + std::to_string(in_range) + " of " + std::to_string(all.size()) +
                              " terms with " + std::to_string(c.low) + " <= n <= " + std::to_string(c.high));
      EXPECT_EQ(lines.back(), "Wrote " + std::to_string(expected.size()) +
                                  (expected.size() == 1 ? " term" : " terms") + " to `batch.txt'");
      // The sieve takes the batch as input.
      if (!expected.empty()) {
        // A directory of its own keeps whatever this run writes away from the files that the next
        // case uses.
        temp_dir run_dir;
        write_file(run_dir.file("batch.txt"), read_file(dir.file("batch.txt")));
        // The range of p is tiny because only the reading of the batch matters here, not the
        // sieving.
        program_result read_back = run_corvane({"-i", "batch.txt", "-p", "3", "-P", "5"}, {run_dir.path, {}, {}, 60});
        EXPECT_EQ(read_back.exit_status, 0) << read_back.err;
        EXPECT_NE(read_back.err.find("Read " + std::to_string(expected.size())), std::string::npos) << read_back.err;
      }
    }
  }
  // Refused, and nothing written: no output, a reversed or malformed range.
  write_file(dir.file("sieve.txt"), "ABC $a!+$b\n3 -1\n3 +1\n");
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"sieve.txt", "--n-range", "3:5"},
        std::vector<std::string>{"sieve.txt", "--n-range", "5:3", "-o", "b.txt"},
        std::vector<std::string>{"sieve.txt", "--n-range", "3-5", "-o", "b.txt"}}) {
    // Index 2 is the range in all three argument lists, so it serves to name the case.
    SCOPED_TRACE(bad[2]);
    program_result result = apply(bad);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(split_lines(result.err).size(), 1u) << result.err;
    EXPECT_FALSE(file_exists(dir.file("b.txt")));
    // This matters most for the case without -o: a cut must not fall back to rewriting the sieve
    // in place, as applying factors does.
    EXPECT_EQ(read_file(dir.file("sieve.txt")), "ABC $a!+$b\n3 -1\n3 +1\n");
  }
}

TEST_F(apply_program, applying_twice_in_place_changes_nothing_the_second_time) {
  make_case(false, 3, 300);
  // Split over two files, with a repeated line and another p for one term.
  std::string all = read_file(dir.file("factors.txt"));
  // The search for a newline starts at the middle of the text, and the cut falls just after it, so
  // neither file begins or ends with part of a line.
  size_t half = all.find('\n', all.size() / 2) + 1;
  write_file(dir.file("a.txt"), all.substr(0, half));
  // b.txt gets the second half, then the first line of a.txt again, then the extra factor. 5!-1 =
  // 119 = 7 * 17, so 17 is a true divisor and the line is valid.
  write_file(dir.file("b.txt"), all.substr(half) + all.substr(0, all.find('\n') + 1) + "17 | 5!-1\n");
  ASSERT_EQ(apply({"sieve.txt", "a.txt", "b.txt"}).exit_status, 0);
  std::string once = read_file(dir.file("sieve.txt"));
  EXPECT_EQ(once, reference_abc_file(false, survivors));
  // Every factor line now names a term that is already gone. That is no error: the exit status
  // stays 0 and the count of removed terms is 0.
  program_result again = apply({"sieve.txt", "a.txt", "b.txt"});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(read_file(dir.file("sieve.txt")), once);
  EXPECT_NE(again.out.find("Removed 0 terms, " + std::to_string(survivors.size()) + " remain"), std::string::npos)
      << again.out;
  // The exact set of names also shows that rewriting in place leaves no temporary or backup file
  // behind.
  EXPECT_EQ(directory_entries(dir.path), (std::set<std::string>{"a.txt", "b.txt", "factors.txt", "sieve.txt"}));
}

TEST_F(apply_program, a_wrong_line_is_reported_and_not_applied) {
  write_file(dir.file("sieve.txt"), "ABC $a!+$b\n4 -1\n4 +1\n5 -1\n5 +1\n");
  // 4!+1 = 25 is divisible by 5, so that term goes. 5!-1 = 119 leaves 9 when divided by 11, so the
  // second line is false and its term must stay. 9!+1 = 362881 = 1349 * 269 is true, but 1349 = 19
  // * 71 is composite and the sieve has no term with n = 9, so nothing is removed for it.
  write_file(dir.file("f.txt"), "5 | 4!+1\n11 | 5!-1\n1349 | 9!+1\n");
  program_result result = apply({"sieve.txt", "f.txt"});
  // Status 2 means that the sieve was written although some line was wrong. Status 1, in the tests
  // below, goes with a sieve left unchanged.
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_NE(result.err.find("f.txt:2: wrong factor: 11 | 5!-1 is false; not applied"), std::string::npos) << result.err;
  EXPECT_EQ(read_file(dir.file("sieve.txt")), "ABC $a!+$b\n4 -1\n5 -1\n5 +1\n");
  EXPECT_NE(result.out.find("Removed 1 term, 3 remain\n"), std::string::npos) << result.out;
}

TEST_F(apply_program, bad_inputs_fail_with_one_line_and_leave_the_sieve_alone) {
  const std::string sieve = "ABC $a!+$b\n3 -1\n3 +1\n";
  // The message is the start of the expected stderr, not all of it. Many cases use `5 | 3!-1',
  // where 5 is the term itself, yet expect a complaint about something else. They so fix the order
  // of the checks: mode mismatches, malformed lines and sieve errors are reported before a term
  // named as its own factor.
  struct scenario {
    const char* name;
    std::string sieve, factors, message;
  } cases[] = {
      {"mode mismatch", sieve, "5 | 3!-1\n7 | 3#+1\n",
       "corvane-apply: mode mismatch: factors file `f.txt' line 2 is primorial but sieve file `sieve.txt' is factorial"},
      // 7 = 3!+1 and 719 = 6!-1: a prime named as its own factor, whether
      // its term is in the sieve or not.
      {"the term itself", sieve, "5 | 4!+1\n7 | 3!+1\n",
       "corvane-apply: the term itself: factors file `f.txt' line 2 `7 | 3!+1' names the term as its own factor; "
       "`sieve.txt' left unchanged\n"},
      {"the term itself, not in the sieve", sieve, "719 | 6!-1\n",
       "corvane-apply: the term itself: factors file `f.txt' line 1 `719 | 6!-1'"},
      {"malformed factors", sieve, "5 | 3!-1\n5 | three!-1\n", "f.txt:2: malformed factor line `5 | three!-1'"},
      {"bad header", "ABC $a!+$c\n3 -1\n", "5 | 3!-1\n", "corvane-apply: Invalid header in sieve file `sieve.txt'"},
      {"bad sign", "ABC $a!+$b\n3 -1\n3 +2\n", "5 | 3!-1\n",
       "corvane-apply: Invalid sign `+2' on line 3 of sieve file `sieve.txt'"},
      {"word", "ABC $a!+$b\n3 -1\nfour +1\n", "5 | 3!-1\n",
       "corvane-apply: Invalid n `four' on line 3 of sieve file `sieve.txt'"},
      {"n too large", "ABC $a!+$b\n2147483648 -1\n", "5 | 3!-1\n", "corvane-apply: Invalid n `2147483648'"},
      {"non-prime", "ABC $a#+$b\n3 -1\n9 +1\n", "7 | 3#+1\n",
       "corvane-apply: Primorial n 9 on line 3 is not a prime of 3 or above"},
      {"missing sign", "ABC $a!+$b\n3 -1\n4", "5 | 3!-1\n",
       "corvane-apply: Term 4 without a sign on line 3 of sieve file `sieve.txt'"},
      {"sign on the next line", "ABC $a!+$b\n3 -1\n4\n+1\n", "5 | 3!-1\n",
       "corvane-apply: Term 4 without a sign on line 3 of sieve file `sieve.txt'"},
      {"sign with a tail", "ABC $a!+$b\n3 -1\n151 +1x\n", "5 | 3!-1\n",
       "corvane-apply: Invalid sign `+1x' on line 3 of sieve file `sieve.txt'"},
      {"binary n", "ABC $a!+$b\n3 -1\n\x01\xff -1\n", "5 | 3!-1\n",
       "corvane-apply: Invalid n `\\x01\\xff' on line 3 of sieve file `sieve.txt'"},
      {"NUL", std::string("ABC $a!+$b\n3 -1\n3 +1\0\n", 22), "5 | 3!-1\n",
       "corvane-apply: NUL byte on line 3 of sieve file `sieve.txt'"},
  };
  // Both files are rewritten for each case, so no case depends on the one before. The NUL case
  // builds its string with an explicit length of 22, as the constructor without a length would
  // stop at the NUL byte.
  for (const scenario& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("sieve.txt"), c.sieve);
    write_file(dir.file("f.txt"), c.factors);
    program_result result = apply({"sieve.txt", "f.txt"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err.substr(0, c.message.size()), c.message) << result.err;
    EXPECT_EQ(read_file(dir.file("sieve.txt")), c.sieve);
    EXPECT_EQ(directory_entries(dir.path), (std::set<std::string>{"f.txt", "sieve.txt"}));
  }
  EXPECT_EQ(apply({"sieve.txt", "nothing.txt"}).exit_status, 1);
  EXPECT_EQ(apply({"sieve.txt"}).exit_status, 1);
}

TEST_F(apply_program, a_failed_write_keeps_the_input_and_leaves_no_temporary_file) {
  // Large enough to exceed a 64 KiB file size limit.
  make_case(false, 3, 20000);
  std::string before = read_file(dir.file("sieve.txt"));
  // The limit is set in a shell so that it binds the child and not the test process. exec then
  // replaces the shell, so the status is that of corvane-apply. Passing the limit raises SIGXFSZ,
  // which kills a process by default, so an exit status of 1 requires the program to meet a failed
  // write instead.
  program_result limited =
      run_program("/bin/bash", {"-c", std::string("ulimit -f 64; exec ") + CORVANE_APPLY_BIN + " -q sieve.txt factors.txt"},
                  {dir.path, {}, {}, 60});
  EXPECT_EQ(limited.exit_status, 1) << limited.err;
  EXPECT_NE(limited.err.find("left unchanged"), std::string::npos) << limited.err;
  EXPECT_EQ(read_file(dir.file("sieve.txt")), before);
  EXPECT_EQ(directory_entries(dir.path), (std::set<std::string>{"factors.txt", "sieve.txt"}));

  // The device is refused for its file type, as the message shows, and not for the error that a
  // write to it would give.
  program_result device = apply({"sieve.txt", "factors.txt", "-o", "/dev/full"});
  EXPECT_EQ(device.exit_status, 1);
  EXPECT_NE(device.err.find("Output file `/dev/full' is not a regular file"), std::string::npos) << device.err;
  EXPECT_EQ(read_file(dir.file("sieve.txt")), before);
}

// A link planted at the temporary the new sieve file is written to, into
// a file apply must not touch, is removed and never written through.
TEST_F(apply_program, a_link_planted_at_the_temporary_is_never_followed) {
  make_case(false, 3, 100);
  write_file(dir.file("victim.txt"), "victim\n");
  // The name must match the temporary that apply creates beside the sieve. The target is relative
  // and resolves in the directory of the link, so a write through it would land in victim.txt.
  ASSERT_EQ(symlink("victim.txt", dir.file("sieve.txt.tmp").c_str()), 0);
  program_result result = apply({"-q", "sieve.txt", "factors.txt"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(read_file(dir.file("victim.txt")), "victim\n");
  EXPECT_EQ(read_file(dir.file("sieve.txt")), reference_abc_file(false, survivors));
  // sieve.txt.tmp is absent from the set, so the link itself is gone too.
  EXPECT_EQ(directory_entries(dir.path), (std::set<std::string>{"factors.txt", "sieve.txt", "victim.txt"}));
}

// A directory that refuses the temporary leaves the sieve file as it was.
TEST_F(apply_program, an_unwritable_directory_keeps_the_sieve_file) {
  for (const unwritable_way& way : unwritable_ways()) {
    SCOPED_TRACE(way.name);
    // Each way gets a fresh directory in place of the fixture's, so that one way of blocking can't
    // affect the next.
    temp_dir root;
    open_to_all(root.path);
    const std::string sieve = "ABC $a!+$b\n4 -1\n4 +1\n";
    write_file(root.file("sieve.txt"), sieve);
    write_file(root.file("f.txt"), "5 | 4!+1\n");
    // An explicit mode doesn't depend on the umask. The program may run as another user here and
    // must be able to read both inputs, so that the temporary is the only thing that can fail.
    chmod(root.file("sieve.txt").c_str(), 0644);
    chmod(root.file("f.txt").c_str(), 0644);
    block(way, root.path, "sieve.txt.tmp");
    program_result result = run_as(way.unprivileged, CORVANE_APPLY_BIN, {"-q", "sieve.txt", "f.txt"}, {root.path, {}, {}, 60});
    // The listing is taken before unblock, while whatever stands at the temporary's name is still
    // there to be seen.
    std::set<std::string> left = directory_entries(root.path);
    unblock(way, root.path, "sieve.txt.tmp");
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find("Cannot create a temporary file beside `sieve.txt'"), std::string::npos) << result.err;
    EXPECT_EQ(read_file(root.file("sieve.txt")), sieve);
    std::set<std::string> expected = {"f.txt", "sieve.txt"};
    // Without a change of user, the block is an entry at that very name, and the program must
    // leave it in place.
    if (!way.unprivileged) expected.insert("sieve.txt.tmp");
    EXPECT_EQ(left, expected);
  }
}

TEST_F(apply_program, a_termination_during_the_write_keeps_the_input_and_removes_the_temporary) {
  // About 18 MB, so that the write lasts long enough to be hit.
  std::string sieve = "ABC $a!+$b\n";
  for (uint32_t n = 3; n <= 1000000; n++) sieve += std::to_string(n) + " -1\n" + std::to_string(n) + " +1\n";
  write_file(dir.file("sieve.txt"), sieve);
  write_file(dir.file("f.txt"), "5 | 4!+1\n");
  // The test needs the process id while the program is still running, so it forks by itself and
  // doesn't use apply().
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path.c_str()) == 0)
      execl(CORVANE_APPLY_BIN, CORVANE_APPLY_BIN, "-q", "sieve.txt", "f.txt", static_cast<char*>(nullptr));
    // Reached only if chdir or execl failed. _exit ends the child without running the exit
    // handlers or flushing the buffers copied from the test process.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  bool seen = false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs. The loop ends when the temporary appears
  // or when the child has finished, and in the second case this call has already reaped it.
  while (!seen && waitpid(pid, &status, WNOHANG) == 0) {
    for (const std::string& name : directory_entries(dir.path))
      if (name == "sieve.txt.tmp") seen = true;
    if (!seen) usleep(200);
  }
  // Signals only a child that has not been reaped, since the id of a reaped one could belong to
  // another process. The second waitpid blocks until the child ends and fills in status for the
  // check below.
  if (seen) {
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(seen) << "the write ended before it could be interrupted";
  // The program must die of the signal itself: cleaning up and then calling exit would not satisfy
  // WIFSIGNALED.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(read_file(dir.file("sieve.txt")), sieve);
  EXPECT_EQ(directory_entries(dir.path), (std::set<std::string>{"f.txt", "sieve.txt"}));
}

}  // namespace
