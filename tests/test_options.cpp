/*
 * Checks how option texts become values in the global run_settings and search_settings, from
 * single handler calls up to runs of the built program. Direct calls of handle_option come first,
 * then a whole configuration file or argument list goes through its reader, and later
 * settings_read takes cvconfig.txt first, the command line second and the help last. As the
 * settings are globals, the fixture resets them around its tests, and in-process loops reset them
 * again for each case. From a reader, status -1 means go on, 1 means a message was written and 0
 * means the help was printed.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "driver/options.h"
#include "driver/settings.h"
#include "search/search_options.h"
#include "support/run_program.h"

namespace {

// A mutable argv that outlives the call: command-line texts are stored by
// pointer, not copied.
struct argument_vector {
  // Must be complete before pointers is filled: a later insertion could move the strings and leave
  // the pointers dangling. The first text stands in for the program name, which is why
  // command-line messages here begin with "corvane: ".
  std::vector<std::string> texts;
  // Ends with a null pointer, as a real argv does. argc() counts texts and so leaves that
  // terminator out.
  std::vector<char*> pointers;
  explicit argument_vector(const std::vector<std::string>& arguments) : texts{"corvane"} {
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts.size()); }
};

// What one reader call gave back: its status and what it wrote to stderr meanwhile.
struct outcome {
  int status;
  std::string err;
};

// Gives a test default settings and a known scanner mode. POSIXLY_CORRECT changes how getopt
// treats non-option words, so a value inherited from the shell or left by an earlier test would
// change the results.
class settings_layers : public testing::Test {
 protected:
  void SetUp() override {
    settings_reset();
    unsetenv("POSIXLY_CORRECT");
  }
  void TearDown() override {
    settings_reset();
    unsetenv("POSIXLY_CORRECT");
  }

  // Runs the command-line reader on arguments, to which the program name is added. The argv goes
  // into kept first, because the settings may point into it after this call returns.
  outcome command_line(const std::vector<std::string>& arguments) {
    kept.push_back(std::make_unique<argument_vector>(arguments));
    argument_vector& vector = *kept.back();
    testing::internal::CaptureStderr();
    int status = command_line_read(vector.argc(), vector.pointers.data());
    // Elements of a braced list are evaluated left to right, and the reader has already returned,
    // so the capture holds its whole output.
    return {status, testing::internal::GetCapturedStderr()};
  }

  // Feeds text to the configuration reader through a temporary file. The text is written by its
  // length, so it reaches the reader exactly as given, with or without a final newline.
  outcome config(const std::string& text) {
    FILE* file = tmpfile();
    EXPECT_NE(file, nullptr);
    fwrite(text.data(), 1, text.size(), file);
    // Reading must start at the beginning; after the write the position is at the end, where the
    // reader would find nothing.
    rewind(file);
    testing::internal::CaptureStderr();
    // The name passed here is what messages start with, "cvconfig.txt: ", although the stream is
    // an unnamed temporary file.
    int status = config_file_read(file, config_file_name);
    std::string err = testing::internal::GetCapturedStderr();
    fclose(file);
    return {status, err};
  }

  // Owns each argv for the rest of the test. Holding them by unique_ptr keeps their addresses
  // fixed when this vector grows, so pointers stored in the settings stay valid.
  std::vector<std::unique_ptr<argument_vector>> kept;
};

// Names one global setting, so that a table row can say which value to look at. A new enumerator
// needs its case in field_value, or it reads as 0.
enum class field { pmin, pmax, qmax, blocksize, chunksize, blocks, checkpoint, report, threads, priority, help, restart, nmin, nmax, mode, kernel };

// Widens settings of different types to one unsigned 64-bit type that the table can compare.
uint64_t field_value(field which) {
  switch (which) {
    case field::pmin: return run_settings.pmin;
    case field::pmax: return run_settings.pmax;
    case field::qmax: return run_settings.qmax;
    case field::blocksize: return run_settings.blocksize;
    case field::chunksize: return run_settings.chunksize;
    case field::blocks: return run_settings.blocks;
    case field::checkpoint: return run_settings.checkpoint;
    case field::report: return run_settings.report;
    case field::threads: return run_settings.threads;
    case field::priority: return run_settings.priority;
    case field::help: return run_settings.help;
    case field::restart: return run_settings.restart;
    case field::nmin: return search_settings.nmin;
    case field::nmax: return search_settings.nmax;
    case field::mode: return search_settings.mode;
    // The choice is signed and can be negative. Going through int64_t extends the sign, so the -1
    // stored for no-sse2 becomes the all-ones value that its table row expects.
    case field::kernel: return static_cast<uint64_t>(static_cast<int64_t>(search_settings.kernel_choice));
  }
  return 0;
}

// One direct call of handle_option and the setting to look at afterwards.
struct handler_case {
  int code;
  const char* argument;
  // 0 when the value is stored, -1 when the text is missing or cannot be read as a value, -2 when
  // it is readable but out of range. For 't' with a range of 1 to 32, "32" gives 0, "33" gives -2
  // and "x" gives -1.
  int result;
  field which;
  uint64_t expected;  // the default where the option is refused
};

// The largest sieve end accepted, 4611686018427387904. The suffix p multiplies by 2^50, so "4096p"
// is 2^12 * 2^50 = 2^62: it is accepted for 'P' but refused for 'p', whose largest value is one
// less.
constexpr uint64_t two_62 = uint64_t{1} << 62;

// Ranges and stored values of every option; refused values leave the
// built-in default in place.
const handler_case handler_cases[] = {
    {'p', "3", 0, field::pmin, 3},
    {'p', "2", -2, field::pmin, 0},
    {'p', "4611686018427387903", 0, field::pmin, two_62 - 1},
    {'p', "4096p", -2, field::pmin, 0},
    {'p', "1e9x", -1, field::pmin, 0},
    {'P', "4", 0, field::pmax, 4},
    {'P', "3", -2, field::pmax, 0},
    {'P', "4096p", 0, field::pmax, two_62},
    {'P', "4611686018427387905", -2, field::pmax, 0},
    {'Q', "3", 0, field::qmax, 3},
    {'Q', "2", -2, field::qmax, 2147483648u},
    {'Q', "1b31", 0, field::qmax, 2147483648u},
    {'Q', "2147483649", -2, field::qmax, 2147483648u},
    {'Q', "100000", 0, field::qmax, 100000},
    {'B', "1k", 0, field::blocksize, 1024},
    {'B', "1023", -2, field::blocksize, 32768},
    {'B', "128m", 0, field::blocksize, 134217728},
    {'B', "134217729", -2, field::blocksize, 32768},
    {'C', "16", 0, field::chunksize, 16},
    {'C', "15", -2, field::chunksize, 128},
    {'C', "128k", 0, field::chunksize, 131072},
    {'C', "131073", -2, field::chunksize, 128},
    {option_code_blocks, "1", -2, field::blocks, 2},
    {option_code_blocks, "4", 0, field::blocks, 4},
    {option_code_blocks, "5", -2, field::blocks, 2},
    {'c', "0", 0, field::checkpoint, 0},
    {'c', "4294967295", 0, field::checkpoint, 4294967295u},
    {'c', "4294967296", -2, field::checkpoint, 300},
    {'r', "", 0, field::report, 0},
    {'r', "1e3", 0, field::report, 1000},
    {'r', "-1", -2, field::report, 60},
    {'t', "0", -2, field::threads, 1},
    {'t', "32", 0, field::threads, 32},
    {'t', "33", -2, field::threads, 1},
    {'t', "x", -1, field::threads, 1},
    {'z', "idle", 0, field::priority, 20},
    {'z', "low", 0, field::priority, 11},
    {'z', "normal", 0, field::priority, 1},
    {'z', "none", 0, field::priority, 0},
    {'z', "0", 0, field::priority, 1},
    {'z', "19", 0, field::priority, 20},
    {'z', "20", -2, field::priority, 0},
    {'z', "IDLE", -1, field::priority, 0},
    {'z', "idle ", -1, field::priority, 0},
    {'h', nullptr, 0, field::help, 1},
    {option_code_restart, nullptr, 0, field::restart, 1},
    {'n', "3", 0, field::nmin, 3},
    {'n', "2", -2, field::nmin, 0},
    {'n', "2147483647", 0, field::nmin, 2147483647},
    {'n', "2b31", -2, field::nmin, 0},
    {'N', "1M", 0, field::nmax, 1000000},
    {'N', "2147483648", -2, field::nmax, 0},
    {'N', "1z", -1, field::nmax, 0},
    {'x', nullptr, 0, field::mode, mode_factorial},
    {'y', nullptr, 0, field::mode, mode_primorial},
    {option_code_sse2, nullptr, 0, field::kernel, kernel_choice_sse2},
    {option_code_no_sse2, nullptr, 0, field::kernel, static_cast<uint64_t>(-1)},
    {option_code_avx2, nullptr, 0, field::kernel, kernel_choice_avx2},
    {'p', nullptr, -1, field::pmin, 0},  // a direct caller without argument
    {'n', nullptr, -1, field::nmin, 0},
};

// Rows come mostly in pairs on both sides of a limit. They also fix the suffixes: k and m are
// powers of 1024, M is 10^6, "1b31" is 1 * 2^31 and "1e3" is 1000. A nice value n is stored as n +
// 1, so that 0 can mean that no priority was asked for: "19" gives 20 and "0" gives 1.
TEST_F(settings_layers, handler_ranges_and_stored_values) {
  for (const handler_case& c : handler_cases) {
    // Refused rows expect the default, which would fail if the value of an earlier row were still
    // stored.
    settings_reset();
    // A null third argument marks a value from the command line; a file name marks one from the
    // configuration file.
    EXPECT_EQ(handle_option(c.code, c.argument, nullptr), c.result)
        << "code " << c.code << " argument " << (c.argument ? c.argument : "(none)");
    EXPECT_EQ(field_value(c.which), c.expected)
        << "code " << c.code << " argument " << (c.argument ? c.argument : "(none)");
  }
}

// A code the scanner rejected gives -3, while a non-option word and an unknown code such as 1000
// are passed over with 0.
TEST_F(settings_layers, handler_codes_outside_the_table) {
  // 77 differs from the default 0, so both a stray write and a stray reset would show below.
  run_settings.pmin = 77;
  EXPECT_EQ(handle_option(option_code_rejected, nullptr, nullptr), -3);
  EXPECT_EQ(handle_option(option_code_non_option, "foo", nullptr), 0);
  EXPECT_EQ(search_handle_option(option_code_non_option, "foo", nullptr), 0);
  EXPECT_EQ(handle_option(1000, "5", nullptr), 0);
  // A refused value never clobbers an earlier one.
  EXPECT_EQ(handle_option('p', "2", nullptr), -2);
  EXPECT_EQ(run_settings.pmin, 77u);
  // A freshly built record holds the defaults, so this shows that qmax was not touched.
  EXPECT_EQ(run_settings_record{}.qmax, run_settings.qmax);
  EXPECT_EQ(search_settings.mode, mode_unset);
}

// Command-line texts live as long as argv and are kept by pointer, while texts from a file sit in
// a line buffer that is reused and must be copied.
TEST_F(settings_layers, handler_copies_texts_only_from_a_file) {
  char name[] = "sieve.txt";
  ASSERT_EQ(handle_option('i', name, nullptr), 0);
  // Compares addresses, not contents: input has to be the very array passed in.
  EXPECT_EQ(search_settings.input, name);
  ASSERT_EQ(handle_option('o', name, config_file_name), 0);
  ASSERT_EQ(handle_option('f', name, config_file_name), 0);
  EXPECT_NE(search_settings.output, name);
  EXPECT_NE(search_settings.factors, name);
  // Changing the source tells a real copy from a pointer into the same array: the copies must
  // still read "sieve.txt".
  name[0] = 'X';
  EXPECT_STREQ(search_settings.output, "sieve.txt");
  EXPECT_STREQ(search_settings.factors, "sieve.txt");
  // The two copies are heap blocks that this test releases. input points at the local array and
  // must not be freed.
  free(const_cast<char*>(search_settings.output));
  free(const_cast<char*>(search_settings.factors));
}

// Fixes the order, codes and argument kinds of the table handed to the scanner. Options with a
// short form use their letter as the code; long-only ones use 256 and up, out of reach of any
// character.
TEST(option_table, rows_codes_and_short_options) {
  const char* names[] = {"pmin", "pmax", "qmax", "blocksize", "chunksize", "blocks", "checkpoint", "restart",
                         "report", "threads", "priority", "help", "nmin", "nmax", "input",
                         "output", "factors", "factorial", "primorial", "sse2", "no-sse2", "avx2"};
  const int codes[] = {'p', 'P', 'Q', 'B', 'C', 256, 'c', 257, 'r', 't', 'z', 'h',
                       'n', 'N', 'i', 'o', 'f', 'x', 'y', 512, 513, 514};
  // The table has no stored length; a row with a null name ends it. The count must match before
  // the loop below uses it to index names and codes.
  size_t rows = 0;
  while (option_table[rows].name) rows++;
  ASSERT_EQ(rows, std::size(names));
  for (size_t i = 0; i < rows; i++) {
    EXPECT_STREQ(option_table[i].name, names[i]);
    EXPECT_EQ(option_table[i].val, codes[i]) << names[i];
    // With a null flag, getopt_long returns val itself instead of storing it somewhere, and the
    // handler depends on receiving that code.
    EXPECT_EQ(option_table[i].flag, nullptr) << names[i];
    bool takes_none = codes[i] == 'h' || codes[i] == 257 || codes[i] == 'x' || codes[i] == 'y' || codes[i] >= 512;
    EXPECT_EQ(option_table[i].has_arg, takes_none ? no_argument : required_argument) << names[i];
  }
  // getopt_long expects the last row to be all zeros.
  EXPECT_EQ(option_table[rows].has_arg, 0);
  EXPECT_EQ(option_table[rows].val, 0);
  // A colon after a letter means that it takes an argument, so h, x and y stand without one. This
  // string has to agree with has_arg in the table, or the short and long forms would behave
  // differently.
  EXPECT_STREQ(short_options, "p:P:Q:B:C:c:r:t:z:hn:N:i:o:f:xy");
}

// ---- configuration file ----

TEST_F(settings_layers, config_file_lines_that_set_options) {
  // A line gives at most one option: a name, then a run of blanks or '=', then a value that ends
  // at the next blank. That is why "# note" after "qmax 5" does no harm. Lines with only blanks,
  // '=' or a comment set nothing, and the '\r' of a DOS line ending counts as a blank.
  outcome read = config(
      "pmin = 1e9 pmax = 2e9\n"  // one option per line: pmax is ignored
      "   # note\n"
      "=#x\n"
      "\n"
      " \t\v\r\n"
      "threads 3\n"
      "threads=4\n"  // the last one wins
      "qmax 5 # note\n"
      "blocks\t3\r\n"
      "priority=idle\n"
      "report=\t0x10\n"
      "factorial\n"
      "primorial\n"
      "no-sse2\n"
      "nmin 100");  // no newline at the end
  // Reaching the end of the file without an error gives -1, the same status as a command line that
  // lets the program go on.
  EXPECT_EQ(read.status, -1);
  EXPECT_EQ(read.err, "");
  EXPECT_EQ(run_settings.pmin, 1000000000u);
  EXPECT_EQ(run_settings.pmax, 0u);
  EXPECT_EQ(run_settings.threads, 4u);
  EXPECT_EQ(run_settings.qmax, 5u);
  EXPECT_EQ(run_settings.blocks, 3u);
  EXPECT_EQ(run_settings.priority, 20u);
  EXPECT_EQ(run_settings.report, 16u);
  // factorial and primorial share one setting, so the later line wins, as with threads.
  EXPECT_EQ(search_settings.mode, mode_primorial);
  EXPECT_EQ(search_settings.kernel_choice, kernel_choice_no_sse2);
  EXPECT_EQ(search_settings.nmin, 100u);
}

TEST_F(settings_layers, config_file_spacing_variants_mean_the_same) {
  // Any mix of blanks, tabs and '=' separates name from value, so "==" between blanks counts as
  // one separator. The last variant also does without a newline.
  for (const char* line : {"pmin 1000000\n", "pmin=1000000\n", "  pmin ==  1000000  \n", "pmin\t1000000"}) {
    settings_reset();
    outcome read = config(line);
    EXPECT_EQ(read.status, -1) << line;
    EXPECT_EQ(run_settings.pmin, 1000000u) << line;
  }
}

// Names in the file must be complete, in the right case and without dashes; "pmi" is refused here
// although the command line accepts it as an abbreviation.
TEST_F(settings_layers, config_file_messages_end_the_reading) {
  struct message_case {
    const char* text;
    const char* message;
  };
  // After an option without argument, anything left on the line counts as one, even a comment, so
  // "factorial # note" is refused. Conversely, "input =  " has only separators after the name and
  // counts as lacking its argument. Messages repeat the value but put a single blank before it,
  // whatever separator the file used.
  const message_case cases[] = {
      {"--pmin=5\n", "cvconfig.txt: unrecognised option `--pmin'\n"},
      {"PMIN=5\n", "cvconfig.txt: unrecognised option `PMIN'\n"},
      {"pmi=5\n", "cvconfig.txt: unrecognised option `pmi'\n"},
      {"threadsx 4\n", "cvconfig.txt: unrecognised option `threadsx'\n"},
      {"factorial # note\n", "cvconfig.txt: option `factorial' doesn't allow an argument\n"},
      {"help=yes\n", "cvconfig.txt: option `help' doesn't allow an argument\n"},
      {"pmin\n", "cvconfig.txt: option `pmin' requires an argument\n"},
      {"input =  \n", "cvconfig.txt: option `input' requires an argument\n"},
      {"pmin x\n", "cvconfig.txt: invalid argument pmin x\n"},
      {"priority IDLE\n", "cvconfig.txt: invalid argument priority IDLE\n"},
      {"threads 33\n", "cvconfig.txt: out of range argument threads 33\n"},
      {"pmax 4611686018427387905\n", "cvconfig.txt: out of range argument pmax 4611686018427387905\n"},
      {"priority=20\n", "cvconfig.txt: out of range argument priority 20\n"},
  };
  for (const message_case& c : cases) {
    settings_reset();
    outcome read = config(c.text);
    EXPECT_EQ(read.status, 1) << c.text;
    EXPECT_EQ(read.err, c.message);
  }
}

TEST_F(settings_layers, config_file_stops_at_the_first_error) {
  // pmin was stored before the bad line and stays. The two lines after it are not read: pmax keeps
  // 0, and the out-of-range "threads 0" adds no second message.
  outcome read = config("pmin 5\nbogus 1\npmax 9\nthreads 0\n");
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.err, "cvconfig.txt: unrecognised option `bogus'\n");
  EXPECT_EQ(run_settings.pmin, 5u);
  EXPECT_EQ(run_settings.pmax, 0u);
}

TEST_F(settings_layers, config_file_long_lines_come_in_pieces_of_127) {
  // The comment fills a whole first piece; the rest is a line of its own.
  std::string comment = "#" + std::string(126, 'c');
  // '#' and 126 letters make 127 characters, so "threads=4" starts the next piece and is obeyed.
  // In the same way the 127 blanks form an empty piece of their own, and "pmin 7" is then read
  // from its start.
  outcome read = config(comment + "threads=4\n" + std::string(127, ' ') + "pmin 7\n");
  EXPECT_EQ(read.status, -1);
  EXPECT_EQ(run_settings.threads, 4u);
  EXPECT_EQ(run_settings.pmin, 7u);

  // 127 characters before the newline fit in one read: all comment.
  settings_reset();
  // Here 1 + 117 + 9 = 127 characters, so "threads=4" is still part of the comment and threads
  // keeps its default of 1.
  read = config("#" + std::string(117, 'c') + "threads=4\n");
  EXPECT_EQ(read.status, -1);
  EXPECT_EQ(run_settings.threads, 1u);

  // A value split across the boundary: the tail is a name of its own.
  settings_reset();
  // The name and blanks take 4 + 120 = 124 characters, leaving room for "123" in the first piece.
  // The second piece is "45", which is looked up as an option name.
  read = config("pmin" + std::string(120, ' ') + "12345\n");
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.err, "cvconfig.txt: unrecognised option `45'\n");
  // The first piece was a valid line by itself, so its shortened value was stored before the error
  // came.
  EXPECT_EQ(run_settings.pmin, 123u);
}

TEST_F(settings_layers, config_file_texts_are_copied_out_of_the_line) {
  // All three texts must outlive the line they were read from and the file, which is already
  // closed when they are checked. Each is a separate heap copy, released at the end.
  outcome read = config("input a.txt\noutput b.txt\nfactors=c.txt\n");
  ASSERT_EQ(read.status, -1);
  EXPECT_STREQ(search_settings.input, "a.txt");
  EXPECT_STREQ(search_settings.output, "b.txt");
  EXPECT_STREQ(search_settings.factors, "c.txt");
  free(const_cast<char*>(search_settings.input));
  free(const_cast<char*>(search_settings.output));
  free(const_cast<char*>(search_settings.factors));
}

TEST_F(settings_layers, config_file_empty_and_help_line) {
  // An empty file is no error; the reader meets the end at once and the defaults stand.
  outcome read = config("");
  EXPECT_EQ(read.status, -1);
  read = config("help\n");
  EXPECT_EQ(read.status, -1);  // the help comes after the command line
  EXPECT_TRUE(run_settings.help);
}

// ---- command line ----

TEST_F(settings_layers, command_line_short_long_and_mixed_forms) {
  // Covers attached values (-t4, -c0), separate ones, '=' forms, an abbreviation (--inp) and two
  // letters in one word (-xy). The words foo and bar are no options; they are skipped, and
  // scanning goes on behind them.
  outcome read = command_line({"-p", "1e9", "--pmax=2e9", "foo", "-t4", "--blocksize", "64k", "-C", "256",
                               "--blocks=3", "-c0", "--report=", "-z", "low", "-n", "10", "--nmax=20",
                               "--inp", "in file.txt", "-o", "out.txt", "--factors=f.txt", "-xy", "bar"});
  EXPECT_EQ(read.status, -1);
  EXPECT_EQ(read.err, "");
  EXPECT_EQ(run_settings.pmin, 1000000000u);
  EXPECT_EQ(run_settings.pmax, 2000000000u);
  EXPECT_EQ(run_settings.threads, 4u);
  EXPECT_EQ(run_settings.blocksize, 65536u);
  EXPECT_EQ(run_settings.chunksize, 256u);
  EXPECT_EQ(run_settings.blocks, 3u);
  EXPECT_EQ(run_settings.checkpoint, 0u);
  // "--report=" does give an argument, an empty one, and that reads as 0. It is not the same as
  // leaving the argument out, which the scanner rejects.
  EXPECT_EQ(run_settings.report, 0u);
  EXPECT_EQ(run_settings.priority, 11u);
  EXPECT_EQ(search_settings.nmin, 10u);
  EXPECT_EQ(search_settings.nmax, 20u);
  EXPECT_STREQ(search_settings.input, "in file.txt");
  EXPECT_STREQ(search_settings.output, "out.txt");
  EXPECT_STREQ(search_settings.factors, "f.txt");
  EXPECT_EQ(search_settings.mode, mode_primorial);  // -x then -y
  EXPECT_FALSE(run_settings.help);
}

TEST_F(settings_layers, command_line_abbreviations) {
  // A long name may be cut short as long as only one option fits. "--prio" is long enough to tell
  // priority from primorial, which share "pri".
  outcome read = command_line({"--pmi=5", "--thr", "7", "--blocks=3", "--prio=idle"});
  EXPECT_EQ(read.status, -1);
  EXPECT_EQ(run_settings.pmin, 5u);
  EXPECT_EQ(run_settings.threads, 7u);
  EXPECT_EQ(run_settings.blocks, 3u);  // exact name beats blocksize
  EXPECT_EQ(run_settings.blocksize, 32768u);
  EXPECT_EQ(run_settings.priority, 20u);
}

TEST_F(settings_layers, command_line_our_messages) {
  struct message_case {
    std::vector<std::string> arguments;
    const char* message;
  };
  // Messages name the option in the form used: a dash and the letter, or two dashes and the full
  // name even if it was abbreviated, so "--thr=33" is reported as --threads. The value follows
  // after one blank, also for "-t0". "1b31" is 2147483648, one more than nmax allows.
  const message_case cases[] = {
      {{"-t", "0"}, "corvane: out of range argument -t 0\n"},
      {{"-t0"}, "corvane: out of range argument -t 0\n"},
      {{"--thr=33"}, "corvane: out of range argument --threads 33\n"},
      {{"--threads=x"}, "corvane: invalid argument --threads x\n"},
      {{"-z", "20"}, "corvane: out of range argument -z 20\n"},
      {{"-z", "IDLE"}, "corvane: invalid argument -z IDLE\n"},
      {{"--priority", "IDLE"}, "corvane: invalid argument --priority IDLE\n"},
      {{"--pmax=4611686018427387905"}, "corvane: out of range argument --pmax 4611686018427387905\n"},
      {{"-p", "1.5K"}, "corvane: invalid argument -p 1.5K\n"},
      {{"--blocks", "5"}, "corvane: out of range argument --blocks 5\n"},
      {{"--blocksi=1000"}, "corvane: out of range argument --blocksize 1000\n"},
      {{"-N", "1b31"}, "corvane: out of range argument -N 1b31\n"},
      {{"foo", "-t", "2", "-n", "x"}, "corvane: invalid argument -n x\n"},
  };
  for (const message_case& c : cases) {
    settings_reset();
    outcome read = command_line(c.arguments);
    EXPECT_EQ(read.status, 1) << c.arguments[0];
    EXPECT_EQ(read.err, c.message);
  }
}

TEST_F(settings_layers, command_line_scanner_rejections_give_one_line_and_status_1) {
  // These fail in getopt_long before there is a value to check: ambiguous or unknown names, a
  // missing argument, or one given to an option that takes none. Long names are case-sensitive,
  // hence "--PMIN=5".
  const std::vector<std::string> cases[] = {
      {"--p=5"},      // pmin, pmax, priority, primorial
      {"--block=3"},  // blocksize, blocks
      {"-q"},         {"--bogus"},      {"-t"}, {"--threads"},
      {"--help=3"},   {"--pmin"},       {"--PMIN=5"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    settings_reset();
    outcome read = command_line(arguments);
    EXPECT_EQ(read.status, 1) << arguments[0];
    // The wording is glibc's; it names the program and is one line.
    EXPECT_EQ(read.err.rfind("corvane: ", 0), 0u) << read.err;
    EXPECT_EQ(std::count(read.err.begin(), read.err.end(), '\n'), 1) << read.err;
    // An ambiguous name must not fall to one of its candidates: "--p=5" leaves pmin alone, and
    // "--block=3" leaves both blocks and blocksize at their defaults.
    EXPECT_EQ(run_settings.pmin, 0u);
    EXPECT_EQ(run_settings.blocks, 2u);
    EXPECT_EQ(run_settings.blocksize, 32768u);
  }
}

TEST_F(settings_layers, command_line_priority_words_and_numbers) {
  struct priority_case {
    const char* argument;
    uint32_t stored;
  };
  for (priority_case c : {priority_case{"idle", 20}, {"none", 0}, {"19", 20}, {"normal", 1}, {"0", 1}, {"0x9", 10}}) {
    settings_reset();
    // Starts from 7, which no case stores. With the default 0 in place, "none" would pass even if
    // it stored nothing.
    run_settings.priority = 7;
    outcome read = command_line({"-z", c.argument});
    EXPECT_EQ(read.status, -1) << c.argument;
    EXPECT_EQ(run_settings.priority, c.stored) << c.argument;
  }
}

TEST_F(settings_layers, command_line_kernel_choice_last_wins) {
  struct kernel_case {
    std::vector<std::string> arguments;
    int32_t choice;
  };
  // All kernel options write the same setting, so they replace rather than combine: "--sse2
  // --avx2" leaves only avx2. "--av" and "--no" each fit one name only.
  const kernel_case cases[] = {
      {{"--sse2", "--no-sse2"}, kernel_choice_no_sse2},
      {{"--no-sse2", "--sse2"}, kernel_choice_sse2},
      {{"--sse2", "--avx2"}, kernel_choice_avx2},
      {{"--avx2", "--no-sse2"}, kernel_choice_no_sse2},
      {{"--av"}, kernel_choice_avx2},
      {{"--no"}, kernel_choice_no_sse2},
  };
  for (const kernel_case& c : cases) {
    settings_reset();
    outcome read = command_line(c.arguments);
    EXPECT_EQ(read.status, -1) << c.arguments[0];
    EXPECT_EQ(search_settings.kernel_choice, c.choice) << c.arguments[0];
  }
}

TEST_F(settings_layers, command_line_left_overs_and_the_end_of_options) {
  // "foo" is passed over and "-t 2" still counts, but "--" ends the options, so the second -t does
  // not replace 2 with 3.
  outcome read = command_line({"foo", "-t", "2", "--", "-t", "3"});
  EXPECT_EQ(read.status, -1);
  EXPECT_EQ(run_settings.threads, 2u);  // after "--" even -t is left over

  settings_reset();
  // With this variable set, getopt stops at the first word that is not an option instead of
  // looking behind it.
  setenv("POSIXLY_CORRECT", "1", 1);
  read = command_line({"-p", "5", "foo", "-t", "2"});
  EXPECT_EQ(read.status, -1);
  EXPECT_EQ(read.err, "");
  EXPECT_EQ(run_settings.pmin, 5u);
  EXPECT_EQ(run_settings.threads, 1u);  // scanning stopped at foo
  // Has to go before the next call, which expects options behind "foo" to be found again.
  unsetenv("POSIXLY_CORRECT");

  // The scanner picks the variable up afresh on the next call.
  settings_reset();
  read = command_line({"foo", "-t", "2"});
  EXPECT_EQ(read.status, -1);
  EXPECT_EQ(run_settings.threads, 2u);
}

TEST_F(settings_layers, command_line_texts_are_kept_by_pointer) {
  outcome read = command_line({"-i", "my sieve.txt"});
  ASSERT_EQ(read.status, -1);
  // Index 2 is the text itself, after the program name and "-i". The addresses are compared, so an
  // equal copy would fail.
  EXPECT_EQ(search_settings.input, kept.back()->pointers[2]);
}

// ---- help and the layers together ----

const char expected_help[] =
    "-p --pmin=P0       Sieve start: 3 <= P0 <= p (default P0=3)\n"
    "-P --pmax=P1       Sieve end: p < P1 <= 2^62 (default P1=P0+10^9)\n"
    "-Q --qmax=Q1       Sieve only with odd primes q < Q1 <= 2^31\n"
    "-B --blocksize=N   Sieve in blocks of N bytes (default N=32768)\n"
    "-C --chunksize=N   Process blocks in chunks of N bytes (default N=128)\n"
    "   --blocks=N      Sieve up to N blocks ahead (default N=2)\n"
    "-c --checkpoint=N  Checkpoint every N seconds (default N=300)\n"
    "   --restart       Start over, replacing the checkpoint found here\n"
    "-r --report=N      Report status every N seconds (default N=60)\n"
    "-t --threads=N     Start N child threads (default N=1)\n"
    "-z --priority=N    Set process priority to nice N or {idle,low,normal}\n"
    "-h --help          Print this help\n"
    "-n --nmin=N0\n"
    "-N --nmax=N1       Sieve n!/n# in N0 <= n <= N1\n"
    "-i --input=FILE    Read initial sieve from FILE\n"
    "-o --output=FILE   Write final sieve to FILE\n"
    "-f --factors=FILE  Write factors to FILE (default `cvfactors.txt')\n"
    "-x --factorial     Factorial mode\n"
    "-y --primorial     Primorial mode\n"
    "   --sse2          Use SSE2 instructions\n"
    "   --no-sse2       Don't use SSE2 instructions\n"
    "   --avx2          Use AVX2 and FMA instructions\n";

// settings_read looks for "cvconfig.txt" in the current directory.
class settings_read_in_directory : public settings_layers {
 protected:
  // The base class must put the settings in order first. The old directory is saved before the
  // change, since TearDown needs it to go back.
  void SetUp() override {
    settings_layers::SetUp();
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(directory.path.c_str()), 0);
  }
  // Leaves the temporary directory before the member that owns it is destroyed, which happens only
  // after TearDown.
  void TearDown() override {
    EXPECT_EQ(chdir(previous), 0);
    settings_layers::TearDown();
  }
  // Like outcome, with stdout added, because the help goes there while messages go to stderr.
  struct streams {
    int status;
    std::string out, err;
  };
  // Runs the complete sequence of file, command line and help in the current directory, with both
  // streams captured around the one call.
  streams read_settings(const std::vector<std::string>& arguments) {
    kept.push_back(std::make_unique<argument_vector>(arguments));
    argument_vector& vector = *kept.back();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = settings_read(vector.argc(), vector.pointers.data());
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
  }
  temp_dir directory;
  // If the path does not fit in here, getcwd returns null and SetUp stops before changing
  // directory.
  char previous[4096];
};

TEST_F(settings_read_in_directory, help_shows_the_built_in_defaults_byte_for_byte) {
  // Both layers change values that the help mentions, such as blocksize to 65536 and chunksize to
  // 512. The help must still show 32768 and 128, so it cannot be printed from the current
  // settings.
  write_file(directory.file("cvconfig.txt"), "blocksize 65536\nfactors mine.txt\n");
  streams read = read_settings({"-C", "512", "--blocks=4", "-c", "7", "-r", "9", "-h"});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.out, expected_help);
  EXPECT_EQ(read.err, "");
  // This text came from the file and is therefore a heap copy to release.
  free(const_cast<char*>(search_settings.factors));
}

TEST_F(settings_read_in_directory, help_from_the_file) {
  write_file(directory.file("cvconfig.txt"), "help\n");
  // No arguments are needed: the help flag set by the file is still set once the command line has
  // been read, and is acted on then.
  streams read = read_settings({});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.out, expected_help);
}

TEST_F(settings_read_in_directory, command_line_overrides_the_file) {
  write_file(directory.file("cvconfig.txt"), "threads 4\npmin 1000\n");
  // The file is read first and the command line on top of it. Only options given again are
  // replaced: threads goes from 4 to 5, and pmin keeps the file's 1000.
  streams read = read_settings({"-t", "5"});
  EXPECT_EQ(read.status, -1);
  EXPECT_EQ(read.out, "");
  EXPECT_EQ(run_settings.threads, 5u);
  EXPECT_EQ(run_settings.pmin, 1000u);
}

TEST_F(settings_read_in_directory, an_error_anywhere_comes_before_the_help) {
  // Both layers are wrong here, but an error in the file ends everything, so only its message
  // appears. The -h does not help either, as the help waits until both layers were read without
  // error.
  write_file(directory.file("cvconfig.txt"), "threads 40\n");
  streams read = read_settings({"-h", "-t", "0"});
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.out, "");
  EXPECT_EQ(read.err, "cvconfig.txt: out of range argument threads 40\n");  // the command line is not read

  // Without the file, the same arguments now reach the command-line reader and its own error
  // shows.
  ASSERT_EQ(remove(directory.file("cvconfig.txt").c_str()), 0);
  settings_reset();
  read = read_settings({"-h", "-t", "0"});
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.out, "");
  EXPECT_EQ(read.err, "corvane: out of range argument -t 0\n");
}

TEST_F(settings_read_in_directory, no_file_and_no_arguments_goes_on_with_defaults) {
  // A missing cvconfig.txt is no error and gives no message.
  streams read = read_settings({});
  EXPECT_EQ(read.status, -1);
  EXPECT_EQ(read.out, "");
  EXPECT_EQ(read.err, "");
  EXPECT_EQ(run_settings.threads, 1u);
}

}  // namespace

// ---- the real binary ----

namespace {

// The banner comes out before the settings are judged, so it is expected even when the program
// refuses to run.
const char banner_first_line[] = "corvane version 0.2.4 (testing)\n";

// Counts files and subdirectories directly in path, without going into them; "." and ".." are not
// included.
size_t count_entries(const std::string& path) {
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path)) entries++;
  return entries;
}

TEST(settings_end_to_end, a_bad_setting_gives_one_line_status_1_and_no_file) {
  // One run of the program in a directory that is empty but for an optional configuration file.
  struct bad_case {
    const char* config;  // nullptr: no cvconfig.txt
    std::vector<std::string> arguments;
    const char* message;  // after the program name on the command line; nullptr: the scanner's wording
  };
  const bad_case cases[] = {
      {nullptr, {"-t", "0", "-h"}, "out of range argument -t 0\n"},
      {nullptr, {"--thr=33"}, "out of range argument --threads 33\n"},
      {nullptr, {"-x", "--pmax=2^62"}, "invalid argument --pmax 2^62\n"},
      {nullptr, {"--p=5"}, nullptr},
      {nullptr, {"-x", "-q"}, nullptr},
      {"pmin 5\nPMIN 6\n", {"-h"}, "cvconfig.txt: unrecognised option `PMIN'\n"},
      {"factorial # note\n", {}, "cvconfig.txt: option `factorial' doesn't allow an argument\n"},
  };
  for (const bad_case& c : cases) {
    temp_dir directory;
    if (c.config) write_file(directory.file("cvconfig.txt"), c.config);
    run_options options;
    options.directory = directory.path;
    // The child process would inherit the variable and might then stop scanning early, which would
    // change the outcome of a case.
    options.unset = {"POSIXLY_CORRECT"};
    program_result result = run_corvane(c.arguments, options);
    // A case without arguments is labelled with its configuration text, which must then be
    // present.
    SCOPED_TRACE(c.arguments.empty() ? std::string(c.config) : c.arguments[0]);
    EXPECT_EQ(result.exit_status, 1);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(result.out.rfind(banner_first_line, 0), 0u) << result.out;
    // Two lines are the banner alone. The cases with -h show that the help is held back after an
    // error.
    EXPECT_EQ(split_lines(result.out).size(), 2u) << result.out;  // the banner only
    ASSERT_EQ(split_lines(result.err).size(), 1u) << result.err;
    // On the command line, messages start with argv[0], here the binary's path.
    std::string program_prefix = std::string(CORVANE_BIN) + ": ";
    if (!c.message)
      EXPECT_EQ(result.err.rfind(program_prefix, 0), 0u) << result.err;
    else
      EXPECT_EQ(result.err, c.config ? c.message : program_prefix + c.message);
    // Only the configuration file written above may be there, or nothing at all: a refused run
    // must not leave a checkpoint or output file behind.
    EXPECT_EQ(count_entries(directory.path), c.config ? 1u : 0u);
  }
}

TEST(settings_end_to_end, help_from_a_config_line_prints_the_help_and_exits_0) {
  temp_dir directory;
  write_file(directory.file("cvconfig.txt"), "# every run shows the help\nthreads 8\nhelp\n");
  run_options options;
  options.directory = directory.path;
  // The arguments override threads but cannot take back the help that the file asked for.
  program_result result = run_corvane({"-t", "2", "foo"}, options);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.rfind(banner_first_line, 0), 0u) << result.out;
  std::vector<std::string> lines = split_lines(result.out);
  // Two banner lines and 22 lines of help, one for each row of the option table.
  ASSERT_EQ(lines.size(), 2u + 22u) << result.out;
  // After the two banner lines comes the help, byte for byte.
  size_t help_start = result.out.find('\n', result.out.find('\n') + 1) + 1;
  // Skips past the second newline and compares the rest, so extra text at the end would fail too.
  EXPECT_EQ(result.out.substr(help_start), expected_help);
  EXPECT_EQ(count_entries(directory.path), 1u);
}

}  // namespace
