/*
 * Checks how settings reach a run from three sides: single option codes, lines of a configuration
 * file, and an argv. Tables of cases feed text to the handler or to a reader, then compare the
 * returned status, the exact error text and the fields left in a run_state. A run_state held by
 * the fixture collects the values, so a test that reads twice without fresh_run sees the second
 * read on top of the first. The later tests run both layers through settings_read inside a
 * temporary directory, the file first and the command line over it. In the readers' results -1
 * means carry on, 0 means help or version was printed and the program is done, and 1 means an
 * error was reported.
 */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/file_names.h"
#include "base/numeric_args.h"
#include "driver/command_line.h"
#include "driver/config_file.h"
#include "driver/options.h"
#include "driver/run_sequence.h"
#include "driver/run_state.h"
#include "search/search_options.h"
#include "support/expected_help.h"
#include "support/temp_files.h"

namespace {

// A mutable argv that outlives the call: command-line texts are stored by
// pointer, not copied.
struct argument_vector {
  // Owns the characters that pointers refers to. It must not grow or change once pointers is
  // filled: a reallocation would move the strings, and a short string keeps its characters inside
  // the string object itself.
  std::vector<std::string> texts;
  std::vector<char*> pointers;
  // texts starts with the program name as argv[0], which is also the prefix the expected messages
  // carry. Pointers are taken in a second step, after the last insert, because inserting may move
  // the strings.
  explicit argument_vector(const std::vector<std::string>& arguments) : texts{"corvane"} {
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    for (std::string& text : texts) pointers.push_back(text.data());
    // argv[argc] has to be a null pointer. argc() counts texts and so leaves this entry out:
    // {"-t", "2"} gives argc 3 and four pointers.
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(texts.size()); }
};

// What one layer's reader returned, with the text it wrote to stderr meanwhile.
struct outcome {
  int status;
  std::string err;
};

// POSIXLY_CORRECT is removed before and after a test because getopt changes its order of scanning
// when the variable is set. A value inherited from the shell would make the tests with words
// between options fail, and a value set by one test would reach the next.
class settings_layers : public testing::Test {
 protected:
  void SetUp() override {
    fresh_run();
    unset_environment("POSIXLY_CORRECT");
  }
  void TearDown() override { unset_environment("POSIXLY_CORRECT"); }

  // A fresh run's state with the built-in defaults.
  void fresh_run() { run.emplace(); }
  // An optional, so that emplace destroys the old state and builds a new one with default values
  // in its place. It does not free texts copied from a configuration file by itself, so tests that
  // read such texts release them before they end.
  std::optional<run_state> run;

  // Reads the arguments into the current run without resetting it. The argument vector goes into
  // kept before the call, since the settings may point into it long after this function has
  // returned.
  outcome command_line(const std::vector<std::string>& arguments) {
    kept.push_back(std::make_unique<argument_vector>(arguments));
    argument_vector& vector = *kept.back();
    testing::internal::CaptureStderr();
    int status = command_line_read(&*run, vector.argc(), vector.pointers.data());
    return {status, testing::internal::GetCapturedStderr()};
  }

  // Passes text to the file reader through a temporary stream. The length comes from size(), not
  // from a terminator, so that a NUL byte inside the text arrives too. EXPECT is used for the null
  // check because ASSERT returns without a value and does not compile in a function that returns
  // one.
  outcome config(const std::string& text) {
    FILE* file = temporary_stream();
    EXPECT_NE(file, nullptr);
    fwrite(text.data(), 1, text.size(), file);
    // C requires a repositioning between writing and reading the same stream; it also takes the
    // reader back to the first line.
    rewind(file);
    testing::internal::CaptureStderr();
    // The name given here is the one the expected messages start with, as in cvconfig.txt:1,
    // although the text comes from a temporary stream.
    int status = config_file_read(&*run, file, config_file_name);
    std::string err = testing::internal::GetCapturedStderr();
    fclose(file);
    return {status, err};
  }

  // Holds pointers to argument vectors, so that growth of this container moves the pointers and
  // leaves the vectors and their strings where they are. It lives as long as the fixture, and so
  // outlasts the reads of settings inside a test.
  std::vector<std::unique_ptr<argument_vector>> kept;
};

// Lets a row of plain data name the setting it is about; field_value turns the name into a read of
// the member.
enum class field { pmin, pmax, qmax, blocksize, chunksize, blocks, checkpoint, report, threads, priority, gpu, list_devices, help, version, restart, nmin, nmax, mode, kernel, quiet };

// Widens settings of different types to uint64_t so that one expected column serves the whole
// table. Booleans become 0 or 1, and signed members keep their sign bits on the way.
uint64_t field_value(const run_state& run, field which) {
  const run_settings& driver = run.settings;
  const search_settings& search = run.search.settings;
  switch (which) {
    case field::pmin: return driver.pmin;
    case field::pmax: return driver.pmax;
    case field::qmax: return driver.qmax;
    case field::blocksize: return driver.blocksize;
    case field::chunksize: return driver.chunksize;
    case field::blocks: return driver.blocks;
    case field::checkpoint: return driver.checkpoint;
    case field::report: return driver.report;
    case field::threads: return driver.threads;
    case field::priority: return driver.priority;
    // A negative value wraps modulo 2^64: -1 reads as 18446744073709551615, the same number as
    // static_cast<uint64_t>(-1) in the expected column.
    case field::gpu: return static_cast<uint64_t>(static_cast<int64_t>(driver.gpu));
    case field::list_devices: return driver.list_devices;
    case field::help: return driver.help;
    case field::version: return driver.version;
    case field::restart: return driver.restart;
    case field::nmin: return search.nmin;
    case field::nmax: return search.nmax;
    case field::mode: return search.mode;
    case field::kernel: return static_cast<uint64_t>(static_cast<int64_t>(search.kernel_choice));
    case field::quiet: return search.quiet;
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn when a new enumerator lacks its case.
  return 0;
}

// One call of handle_option and what it must leave behind. In the results 0 means stored, -1 text
// that is not a value of the option, -2 a value out of range, and -4 a number with a fraction left
// over: 1.25e1 is 12.5, while 1.5e6 is the whole number 1500000 and passes.
struct handler_case {
  int code;
  const char* argument;
  int result;
  field which;
  uint64_t expected;  // the default where the option is refused
};

// One above the largest accepted p, so rows at the upper limit use two_62 - 1 =
// 4611686018427387903. The suffix form 4096p is 2^12 times 2^50, exactly 2^62, and is refused.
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
    {'P', "4096p", -2, field::pmax, 0},  // the search needs p < 2^62
    {'P', "4611686018427387903", 0, field::pmax, two_62 - 1},
    {'P', "4611686018427387905", -2, field::pmax, 0},
    {'P', "1.5e6", 0, field::pmax, 1500000},
    {'P', "2.5e12", 0, field::pmax, 2500000000000},
    {'P', "4.611686018427387903e18", 0, field::pmax, two_62 - 1},
    {'P', "4.611686018427387904e18", -2, field::pmax, 0},
    {'P', "1.25e1", -4, field::pmax, 0},
    {'P', "1.5", -1, field::pmax, 0},
    {'p', "1.5e6", 0, field::pmin, 1500000},
    {'t', "1.6e1", 0, field::threads, 16},
    {'N', "5.00e4", 0, field::nmax, 50000},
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
    {'t', "0", arg_threads_need_gpu, field::threads, 1},  // only after --gpu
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
    {'V', nullptr, 0, field::version, 1},
    {option_code_restart, nullptr, 0, field::restart, 1},
    {'q', nullptr, 0, field::quiet, 1},
    {option_code_gpu, nullptr, 0, field::gpu, static_cast<uint64_t>(-1)},  // the first GPU, else the first device
    {option_code_gpu, "0", 0, field::gpu, 0},
    {option_code_gpu, "255", 0, field::gpu, 0},  // a list: device_list_cases check it
    {option_code_gpu, "256", -2, field::gpu, static_cast<uint64_t>(-2)},
    {option_code_gpu, "one", -1, field::gpu, static_cast<uint64_t>(-2)},
    {option_code_list_devices, nullptr, 0, field::list_devices, 1},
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
    {option_code_avx512, nullptr, 0, field::kernel, kernel_choice_avx512},
    {option_code_ifma, nullptr, 0, field::kernel, kernel_choice_avx512_ifma},
    {'p', nullptr, -1, field::pmin, 0},  // a direct caller without argument
    {'n', nullptr, -1, field::nmin, 0},
};

// A new state for each row makes a refused value visible: the field must still hold its default,
// so a row that expects -2 also proves that nothing was written. The null last argument stands for
// the command line as the source.
TEST_F(settings_layers, handler_ranges_and_stored_values) {
  for (const handler_case& c : handler_cases) {
    fresh_run();
    EXPECT_EQ(handle_option(&*run, c.code, c.argument, nullptr), c.result)
        << "code " << c.code << " argument " << (c.argument ? c.argument : "(none)");
    EXPECT_EQ(field_value(*run, c.which), c.expected)
        << "code " << c.code << " argument " << (c.argument ? c.argument : "(none)");
  }
}

// Covers codes that no row of the option table produces. A code the scanner has already rejected
// gives -3, a bare word gives -1, and an unknown number such as 1000 is passed over with 0.
TEST_F(settings_layers, handler_codes_outside_the_table) {
  // Set to something other than the default, so that the refused 2 further down can be told apart
  // from a reset to 0.
  run->settings.pmin = 77;
  EXPECT_EQ(handle_option(&*run, option_code_rejected, nullptr, nullptr), -3);
  // No option takes a bare word.
  EXPECT_EQ(handle_option(&*run, option_code_non_option, "foo", nullptr), -1);
  // The search's own handler is called directly as well, since it has to refuse a bare word
  // without help from handle_option.
  EXPECT_EQ(search_handle_option(&run->search.settings, option_code_non_option, "foo", nullptr), -1);
  EXPECT_EQ(handle_option(&*run, 1000, "5", nullptr), 0);
  // A refused value never clobbers an earlier one.
  EXPECT_EQ(handle_option(&*run, 'p', "2", nullptr), -2);
  EXPECT_EQ(run->settings.pmin, 77u);
  // Compares with a newly built run_settings rather than a number, so a changed default needs no
  // edit here. It shows that the calls above had no effect on a setting they do not name.
  EXPECT_EQ(run_settings{}.qmax, run->settings.qmax);
  EXPECT_EQ(run->search.settings.mode, mode_unset);
}

// The last argument of handle_option decides about ownership. Null means the text comes from argv
// and the pointer itself is stored; a file name means the text sits in a line that will go away,
// so a copy is stored.
TEST_F(settings_layers, handler_copies_texts_only_from_a_file) {
  char name[] = "sieve.txt";
  ASSERT_EQ(handle_option(&*run, 'i', name, nullptr), 0);
  // Compares addresses, not characters: input must be this very array.
  EXPECT_EQ(run->search.settings.input, name);
  ASSERT_EQ(handle_option(&*run, 'o', name, config_file_name), 0);
  ASSERT_EQ(handle_option(&*run, 'f', name, config_file_name), 0);
  EXPECT_NE(run->search.settings.output, name);
  EXPECT_NE(run->search.settings.factors, name);
  // Changing the source after the calls separates a copy from a shared pointer. The two copies
  // must still read sieve.txt.
  name[0] = 'X';
  EXPECT_STREQ(run->search.settings.output, "sieve.txt");
  EXPECT_STREQ(run->search.settings.factors, "sieve.txt");
  // Copies belong to the settings and come from malloc, so free releases them. input is left out
  // on purpose: it points at the local array, and freeing that would be undefined.
  free(const_cast<char*>(run->search.settings.output));
  free(const_cast<char*>(run->search.settings.factors));
}

// Pins the table that getopt_long works from. names and codes are parallel arrays in table order,
// so a new option needs an entry at the same position in both, and a change in short_options if it
// has a letter.
TEST(option_table, rows_codes_and_short_options) {
  const char* names[] = {"pmin",   "pmax",   "qmax",    "blocksize", "chunksize", "blocks",    "checkpoint",
                         "restart", "estimate", "report", "status", "stop-rate", "threads", "priority", "gpu", "list-devices", "help",
                         "version", "nmin", "nmax", "input",  "output",  "factors",  "quiet",    "factorial",
                         "primorial", "sse2", "no-sse2", "avx2", "avx512", "ifma"};
  // Codes below 256 are the short letters. Long-only options start at 256, out of reach of a
  // character, and the kernel options start at 512.
  const int codes[] = {'p', 'P', 'Q', 'B', 'C', 256, 'c', 257, 261, 'r', 262, 258, 't', 'z', 259, 260, 'h', 'V',
                       'n', 'N', 'i', 'o', 'f', 'q', 'x', 'y', 512, 513, 514, 515, 516};
  size_t rows = 0;
  while (option_table[rows].name) rows++;
  // ASSERT rather than EXPECT, because the loop below indexes names and codes by rows and would
  // run past their ends if the table were longer.
  ASSERT_EQ(rows, std::size(names));
  for (size_t i = 0; i < rows; i++) {
    EXPECT_STREQ(option_table[i].name, names[i]);
    EXPECT_EQ(option_table[i].val, codes[i]) << names[i];
    // With a null flag getopt_long returns val to its caller instead of storing it through the
    // pointer, and the readers depend on getting the code back.
    EXPECT_EQ(option_table[i].flag, nullptr) << names[i];
    // The test for codes below 256 has to come before strchr, which converts its argument to char.
    // Code 256 (blocks) would become 0 and match the string's terminating NUL, so an option that
    // requires a value would be expected to take none.
    bool takes_none = codes[i] >= 512 || codes[i] == 257 || codes[i] == 260 || codes[i] == 261 || (codes[i] < 256 && strchr("hVqxy", codes[i]));
    // Code 259 is gpu, the one option whose value may be left out. getopt_long accepts such a
    // value only when it is attached with an equals sign, which is why a separate word after --gpu
    // has its own message in the tests below.
    const int expected = codes[i] == 259 ? optional_argument : takes_none ? no_argument : required_argument;
    EXPECT_EQ(option_table[i].has_arg, expected) << names[i];
  }
  // getopt_long finds the end of the table by a row of zeros, so the closing row must have nothing
  // in its other fields either.
  EXPECT_EQ(option_table[rows].has_arg, 0);
  EXPECT_EQ(option_table[rows].val, 0);
  // A colon after a letter means that a value is required. The letters without one, h V q x y,
  // must agree with the rows marked no_argument, or the short and long forms of an option would
  // behave differently.
  EXPECT_STREQ(short_options, "p:P:Q:B:C:c:r:t:z:hVn:N:i:o:f:qxy");
}

// ---- configuration file ----

TEST_F(settings_layers, config_file_lines_that_set_options) {
  // Mixes the accepted spellings in one file: blanks, tabs or an equals sign between name and
  // value, CRLF line ends, comments after a value or a name, and lines that hold nothing but
  // separators. Names without a value, such as factorial, stand alone on their line.
  outcome read = config(
      "pmin = 1e9 # pmax = 2e9\n"  // a comment after the value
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
      "factorial # a comment after a name\n"
      "no-sse2\n"
      "gpu 0,2\n"
      "nmin 100");  // no newline at the end
  EXPECT_EQ(read.status, -1);
  EXPECT_EQ(read.err, "");
  EXPECT_EQ(run->settings.pmin, 1000000000u);
  // Still the default, because the pmax on the first line comes after the # and belongs to the
  // comment.
  EXPECT_EQ(run->settings.pmax, 0u);
  EXPECT_EQ(run->settings.threads, 4u);
  EXPECT_EQ(run->settings.qmax, 5u);
  EXPECT_EQ(run->settings.blocks, 3u);
  EXPECT_EQ(run->settings.priority, 20u);
  // 0x10 is read as hexadecimal, and the tab after the equals sign is skipped.
  EXPECT_EQ(run->settings.report, 16u);
  EXPECT_EQ(run->search.settings.mode, mode_factorial);
  EXPECT_EQ(run->search.settings.kernel_choice, kernel_choice_no_sse2);
  EXPECT_EQ(run->search.settings.nmin, 100u);
  EXPECT_EQ(run->settings.gpu, gpu_listed);
  EXPECT_EQ(run->settings.gpu_count, 2u);
  // The second item of the list 0,2: the stored entries are device numbers in the order given, not
  // flags per device.
  EXPECT_EQ(run->settings.gpu_list[1], 2u);
}

// A run of blanks and equals signs counts as one separator, so even a doubled equals sign gives
// the same value. The last variant also ends without a newline.
TEST_F(settings_layers, config_file_spacing_variants_mean_the_same) {
  for (const char* line : {"pmin 1000000\n", "pmin=1000000\n", "  pmin ==  1000000  \n", "pmin\t1000000"}) {
    fresh_run();
    outcome read = config(line);
    EXPECT_EQ(read.status, -1) << line;
    EXPECT_EQ(run->settings.pmin, 1000000u) << line;
  }
}

// Pins the wording of the errors and the status 1 that comes with them. Unlike the command line,
// the file takes option names in full and without dashes: pmi is refused here, while --pmi is
// accepted there.
TEST_F(settings_layers, config_file_messages_end_the_reading) {
  struct message_case {
    const char* text;
    const char* message;
  };
  // Two modes in one file are reported at the line of the second, 3 in that case, since only there
  // does the conflict exist. An option followed by blanks alone, as in the input row, counts as
  // having no value.
  const message_case cases[] = {
      {"--pmin=5\n", "cvconfig.txt:1: unrecognised option `--pmin'\n"},
      {"PMIN=5\n", "cvconfig.txt:1: unrecognised option `PMIN'\n"},
      {"pmi=5\n", "cvconfig.txt:1: unrecognised option `pmi'\n"},
      {"threadsx 4\n", "cvconfig.txt:1: unrecognised option `threadsx'\n"},
      // One option per line: a second word is refused, not dropped.
      {"threads 4 8\n", "cvconfig.txt:1: unexpected `8' after the value of `threads'\n"},
      {"nmax = 500 extra words\n", "cvconfig.txt:1: unexpected `extra' after the value of `nmax'\n"},
      {"pmax = 1e7 junk # note\n", "cvconfig.txt:1: unexpected `junk' after the value of `pmax'\n"},
      {"pmin = 1e9 pmax = 2e9\n", "cvconfig.txt:1: unexpected `pmax' after the value of `pmin'\n"},
      {"factorial primorial\n", "cvconfig.txt:1: option `factorial' doesn't allow an argument\n"},
      {"factorial\n# both modes\nprimorial\n",
       "cvconfig.txt:3: `factorial' and `primorial' given together: choose one mode\n"},
      {"stop-rate 1.5s\n", "cvconfig.txt:1: invalid argument stop-rate 1.5s\n"},
      {"help=yes\n", "cvconfig.txt:1: option `help' doesn't allow an argument\n"},
      {"pmin\n", "cvconfig.txt:1: option `pmin' requires an argument\n"},
      {"input =  \n", "cvconfig.txt:1: option `input' requires an argument\n"},
      {"pmin x\n", "cvconfig.txt:1: invalid argument pmin x\n"},
      {"priority IDLE\n", "cvconfig.txt:1: invalid argument priority IDLE\n"},
      {"threads 33\n", "cvconfig.txt:1: out of range argument threads 33\n"},
      {"pmax 4611686018427387905\n", "cvconfig.txt:1: out of range argument pmax 4611686018427387905\n"},
      {"pmax 1.25e1\n", "cvconfig.txt:1: fractional argument pmax 1.25e1 (not a whole number)\n"},
      {"quiet 1\n", "cvconfig.txt:1: option `quiet' doesn't allow an argument\n"},
      {"priority=20\n", "cvconfig.txt:1: out of range argument priority 20\n"},
      {"gpu 1,1\n", "cvconfig.txt:1: invalid argument gpu 1,1 (a device named twice)\n"},
  };
  for (const message_case& c : cases) {
    fresh_run();
    outcome read = config(c.text);
    EXPECT_EQ(read.status, 1) << c.text;
    EXPECT_EQ(read.err, c.message);
  }
}

TEST_F(settings_layers, config_file_stops_at_the_first_error) {
  outcome read = config("pmin 5\nbogus 1\npmax 9\nthreads 0\n");
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.err, "cvconfig.txt:2: unrecognised option `bogus'\n");
  EXPECT_EQ(run->settings.pmin, 5u);
  EXPECT_EQ(run->settings.pmax, 0u);
}

// Lines of any length are read whole: the tail of a long comment is never
// an option, a value is never cut, and every error names its line.
TEST_F(settings_layers, config_file_lines_of_any_length_are_read_whole) {
  // There is no newline after this comment, so the threads=4 that follows is still part of it and
  // threads stays at 1. A reader that cut the line into pieces of fixed size could take the tail
  // for an option of its own.
  std::string comment = "#" + std::string(100000, 'c');
  outcome read = config(comment + "threads=4\n" + std::string(5000, ' ') + "pmin 7\n");
  EXPECT_EQ(read.status, -1) << read.err;
  EXPECT_EQ(run->settings.threads, 1u);
  EXPECT_EQ(run->settings.pmin, 7u);

  fresh_run();
  // Name and value are 120 blanks apart, which must not separate them into two lines or lose the
  // digits.
  read = config("pmin" + std::string(120, ' ') + "12345\n");
  EXPECT_EQ(read.status, -1) << read.err;
  EXPECT_EQ(run->settings.pmin, 12345u);

  // A file name longer than any buffer, kept whole.
  fresh_run();
  // 3004 characters, compared in full further down, so a name cut at some buffer size would show.
  std::string long_name = std::string(3000, 'f') + ".txt";
  read = config("factors " + long_name + "\n");
  ASSERT_EQ(read.status, -1) << read.err;
  EXPECT_EQ(std::string(run->search.settings.factors), long_name);
  free(const_cast<char*>(run->search.settings.factors));

  // A last line without a newline counts.
  fresh_run();
  read = config("threads 3\npmin 9");
  EXPECT_EQ(read.status, -1) << read.err;
  EXPECT_EQ(run->settings.pmin, 9u);
}

// The number in a message counts physical lines, including comments and empty ones. In the first
// case PMIN stands after threads, a comment of 300 characters, pmin and an empty line, hence 5.
TEST_F(settings_layers, config_file_faults_name_their_line) {
  struct fault_case {
    // A std::string with an explicit length, because one built from a plain literal would end at
    // the first NUL. A NUL is refused inside a comment too, as the third case shows.
    std::string text;
    const char* message;
  } cases[] = {
      {"threads 2\n" + std::string(300, '#') + "\npmin 5 \n\nPMIN 6\n", "cvconfig.txt:5: unrecognised option `PMIN'\n"},
      {std::string("threads 2\npmin 5\0\n", 18), "cvconfig.txt:2: NUL byte in line\n"},
      {std::string("# a note\0 about threads\n", 25), "cvconfig.txt:1: NUL byte in line\n"},
      {"\r\n\r\nthreads 99\r\n", "cvconfig.txt:3: out of range argument threads 99\n"},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.message);
    fresh_run();
    outcome read = config(c.text);
    EXPECT_EQ(read.status, 1);
    EXPECT_EQ(read.err, c.message);
  }
}

// The first text is checked after two more lines have been read and the stream has been closed, so
// a pointer into the reader's line would no longer hold a.txt. The three copies are freed here.
TEST_F(settings_layers, config_file_texts_are_copied_out_of_the_line) {
  outcome read = config("input a.txt\noutput b.txt\nfactors=c.txt\n");
  ASSERT_EQ(read.status, -1);
  EXPECT_STREQ(run->search.settings.input, "a.txt");
  EXPECT_STREQ(run->search.settings.output, "b.txt");
  EXPECT_STREQ(run->search.settings.factors, "c.txt");
  free(const_cast<char*>(run->search.settings.input));
  free(const_cast<char*>(run->search.settings.output));
  free(const_cast<char*>(run->search.settings.factors));
}

// An empty file is valid and changes nothing. A help line only sets the flag and the reader still
// returns -1, which lets errors on the command line be found before help is printed.
TEST_F(settings_layers, config_file_empty_and_help_line) {
  outcome read = config("");
  EXPECT_EQ(read.status, -1);
  read = config("help\n");
  EXPECT_EQ(read.status, -1);  // the help comes after the command line
  EXPECT_TRUE(run->settings.help);
}

// A decimal fraction is accepted when the exponent makes it whole: 2.5e12 is stored as
// 2500000000000. quiet takes no value, and its line must not disturb the ones after it.
TEST_F(settings_layers, config_file_quiet_and_mantissa_lines) {
  outcome read = config("quiet\npmax 2.5e12\npmin=1.5e6\n");
  EXPECT_EQ(read.status, -1);
  EXPECT_EQ(read.err, "");
  EXPECT_TRUE(run->search.settings.quiet);
  EXPECT_EQ(run->settings.pmax, 2500000000000u);
  EXPECT_EQ(run->settings.pmin, 1500000u);
}

// ---- command line ----

TEST_F(settings_layers, command_line_short_long_and_mixed_forms) {
  // Gathers the forms getopt_long understands: a value as the next word, attached as in -t4, or
  // after an equals sign; a shortened name as in --inp; and letters bundled behind one dash, where
  // -qV sets two flags.
  outcome read = command_line({"-p", "1e9", "--pmax=2e9", "-t4", "--blocksize", "64k", "-C", "256",
                               "--blocks=3", "-c0", "--report=", "-z", "low", "-n", "10", "--nmax=20",
                               "--inp", "in file.txt", "-o", "out.txt", "--factors=f.txt", "-yy", "-qV"});
  // Still -1 with -V among the arguments: this reader records the request, and the printing is
  // left to settings_read.
  EXPECT_EQ(read.status, -1);
  EXPECT_EQ(read.err, "");
  EXPECT_EQ(run->settings.pmin, 1000000000u);
  EXPECT_EQ(run->settings.pmax, 2000000000u);
  EXPECT_EQ(run->settings.threads, 4u);
  EXPECT_EQ(run->settings.blocksize, 65536u);
  EXPECT_EQ(run->settings.chunksize, 256u);
  EXPECT_EQ(run->settings.blocks, 3u);
  EXPECT_EQ(run->settings.checkpoint, 0u);
  // --report= passes an empty text, which is read as 0 and not as a missing value.
  EXPECT_EQ(run->settings.report, 0u);
  EXPECT_EQ(run->settings.priority, 11u);
  EXPECT_EQ(run->search.settings.nmin, 10u);
  EXPECT_EQ(run->search.settings.nmax, 20u);
  // The blank in the file name survives because a word of argv is one value and is not split
  // again.
  EXPECT_STREQ(run->search.settings.input, "in file.txt");
  EXPECT_STREQ(run->search.settings.output, "out.txt");
  EXPECT_STREQ(run->search.settings.factors, "f.txt");
  EXPECT_EQ(run->search.settings.mode, mode_primorial);  // -y twice
  EXPECT_TRUE(run->search.settings.quiet);
  EXPECT_TRUE(run->settings.version);
  EXPECT_FALSE(run->settings.help);
}

// getopt_long accepts a shortened name as long as it fits one option. --prio is long enough, while
// --pri would fit both priority and primorial.
TEST_F(settings_layers, command_line_abbreviations) {
  outcome read = command_line({"--pmi=5", "--thr", "7", "--blocks=3", "--prio=idle"});
  EXPECT_EQ(read.status, -1);
  EXPECT_EQ(run->settings.pmin, 5u);
  EXPECT_EQ(run->settings.threads, 7u);
  EXPECT_EQ(run->settings.blocks, 3u);  // exact name beats blocksize
  EXPECT_EQ(run->settings.blocksize, 32768u);
  EXPECT_EQ(run->settings.priority, 20u);
}

// Messages repeat the option as it was written for a short letter, but give the full name for a
// long one: --thr=33 is reported as --threads 33 and --blocksi=1000 as --blocksize 1000.
TEST_F(settings_layers, command_line_our_messages) {
  struct message_case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // Zero threads is judged at the moment it is read, so the device must have been chosen by then.
  // That is why -t0 followed by --gpu is refused with this note.
  const std::string threads_note = " (0 threads, the device alone, needs --gpu or a gpu line before it)\n";
  // A bare number right after --gpu gets a hint about the equals sign, since it was probably meant
  // as the device; with other options between them, the number is an ordinary stray word. In the
  // row with foo and -n x the bad option is reported, not foo, because left-over words are looked
  // at after the scan.
  const message_case cases[] = {
      {{"-t", "0"}, "corvane: out of range argument -t 0" + threads_note},
      {{"-t0"}, "corvane: out of range argument -t 0" + threads_note},
      {{"-t0", "--gpu"}, "corvane: out of range argument -t 0" + threads_note},
      {{"--gpu", "0", "-t", "0"}, "corvane: --gpu takes its device number after `=': write --gpu=0\n"},
      {{"--gp", "12"}, "corvane: --gpu takes its device number after `=': write --gpu=12\n"},
      {{"--gpu", "-t", "0", "1"}, "corvane: invalid non-option argument 1\n"},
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
      {{"-P", "1.25e1"}, "corvane: fractional argument -P 1.25e1 (not a whole number)\n"},
      {{"--pmax=2.5e-1"}, "corvane: out of range argument --pmax 2.5e-1\n"},  // the exponent wraps, as in 25e-1
      {{"--pmax=4096p"}, "corvane: out of range argument --pmax 4096p\n"},
      {{"-x", "-P", "1e6", "stray"}, "corvane: invalid non-option argument stray\n"},
      {{"foo", "-t", "2"}, "corvane: invalid non-option argument foo\n"},
      {{"-t", "2", "--", "-t", "3"}, "corvane: invalid non-option argument -t\n"},
      {{"--gpu=0,1,0"}, "corvane: invalid argument --gpu 0,1,0 (a device named twice)\n"},
      {{"--gpu=0,,1"}, "corvane: invalid argument --gpu 0,,1 (an empty item)\n"},
      {{"--gpu=1,"}, "corvane: invalid argument --gpu 1, (an empty item)\n"},
      {{"--gpu=0,256"}, "corvane: out of range argument --gpu 0,256\n"},
  };
  for (const message_case& c : cases) {
    fresh_run();
    outcome read = command_line(c.arguments);
    EXPECT_EQ(read.status, 1) << c.arguments[0];
    // Every command-line error ends with the one hint line.
    EXPECT_EQ(read.err, c.message + "Try `corvane --help' for the options and their defaults.\n");
  }
}

// These are refused by getopt_long before a handler sees them, so the test leaves the library's
// wording open and checks the prefix, the number of lines, the hint and the status.
TEST_F(settings_layers, command_line_scanner_rejections_give_one_line_and_status_1) {
  const std::vector<std::string> cases[] = {
      {"--p=5"},      // pmin, pmax, priority, primorial
      {"--block=3"},  // blocksize, blocks
      {"-w"},         {"--bogus"},      {"-t"}, {"--threads"},
      {"--help=3"},   {"--pmin"},       {"--PMIN=5"},
  };
  for (const std::vector<std::string>& arguments : cases) {
    fresh_run();
    outcome read = command_line(arguments);
    EXPECT_EQ(read.status, 1) << arguments[0];
    // The wording is glibc's; it names the program and is one line, then
    // comes the hint.
    EXPECT_EQ(read.err.rfind("corvane: ", 0), 0u) << read.err;
    EXPECT_EQ(std::count(read.err.begin(), read.err.end(), '\n'), 2) << read.err;
    // Starts with the newline that ends the message, so the comparison also proves that the hint
    // stands on a line of its own.
    const std::string hint = "\nTry `corvane --help' for the options and their defaults.\n";
    // Without min, an output shorter than the hint would make the unsigned subtraction wrap and
    // substr throw. With it the start becomes 0 and the comparison simply fails and prints the
    // text.
    EXPECT_EQ(read.err.substr(read.err.size() - std::min(read.err.size(), hint.size())), hint) << read.err;
    // An ambiguous prefix must not fall to one of its candidates: --p=5 leaves pmin alone, and
    // --block=3 leaves both blocks and blocksize at their defaults.
    EXPECT_EQ(run->settings.pmin, 0u);
    EXPECT_EQ(run->settings.blocks, 2u);
    EXPECT_EQ(run->settings.blocksize, 32768u);
  }
}

// Priorities are stored as the nice value plus one, which keeps 0 free for none. So 0 is stored as
// 1, 19 and idle as 20, and 0x9 as 10.
TEST_F(settings_layers, command_line_priority_words_and_numbers) {
  struct priority_case {
    const char* argument;
    uint32_t stored;
  };
  for (priority_case c : {priority_case{"idle", 20}, {"none", 0}, {"19", 20}, {"normal", 1}, {"0", 1}, {"0x9", 10}}) {
    fresh_run();
    // The default is 0, the same as the result for none. Starting from 7 makes that case fail if
    // the value is not written.
    run->settings.priority = 7;
    outcome read = command_line({"-z", c.argument});
    EXPECT_EQ(read.status, -1) << c.argument;
    EXPECT_EQ(run->settings.priority, c.stored) << c.argument;
  }
}

// The kernel options share one setting, so the last one read decides; unlike the two modes, giving
// several is no error. Shortened names work here as well: --avx5 fits avx512 alone, where --avx
// would fit avx2 too.
TEST_F(settings_layers, command_line_kernel_choice_last_wins) {
  struct kernel_case {
    std::vector<std::string> arguments;
    int32_t choice;
  };
  const kernel_case cases[] = {
      {{"--sse2", "--no-sse2"}, kernel_choice_no_sse2},
      {{"--no-sse2", "--sse2"}, kernel_choice_sse2},
      {{"--sse2", "--avx2"}, kernel_choice_avx2},
      {{"--avx2", "--no-sse2"}, kernel_choice_no_sse2},
      {{"--avx5"}, kernel_choice_avx512},
      {{"--avx512", "--avx2"}, kernel_choice_avx2},
      {{"--ifma", "--avx512"}, kernel_choice_avx512},
      {{"--avx2", "--if"}, kernel_choice_avx512_ifma},
      {{"--no"}, kernel_choice_no_sse2},
  };
  for (const kernel_case& c : cases) {
    fresh_run();
    outcome read = command_line(c.arguments);
    EXPECT_EQ(read.status, -1) << c.arguments[0];
    EXPECT_EQ(run->search.settings.kernel_choice, c.choice) << c.arguments[0];
  }
}

// Follows what getopt does with words that are not options. By default it moves them behind the
// options and goes on scanning, so an option after a bare word still takes effect before the word
// is refused.
TEST_F(settings_layers, command_line_left_overs_and_the_end_of_options) {
  const char hint[] = "Try `corvane --help' for the options and their defaults.\n";
  // Options are scanned first, then the first left-over word is refused.
  outcome read = command_line({"foo", "-t", "2", "--", "-t", "3"});
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.err, std::string("corvane: invalid non-option argument foo\n") + hint);
  // The -t 2 after foo was read, while the -t 3 after the double dash was not.
  EXPECT_EQ(run->settings.threads, 2u);

  fresh_run();
  read = command_line({"-t", "2", "--", "-t", "3"});
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.err, std::string("corvane: invalid non-option argument -t\n") + hint);
  EXPECT_EQ(run->settings.threads, 2u);  // after "--" even -t is left over

  fresh_run();
  // With this variable set, getopt stops at the first word that is not an option. -p 5 comes
  // before foo and is stored; -t 2 comes after it and is left unread.
  set_environment("POSIXLY_CORRECT", "1");
  read = command_line({"-p", "5", "foo", "-t", "2"});
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.err, std::string("corvane: invalid non-option argument foo\n") + hint);
  EXPECT_EQ(run->settings.pmin, 5u);
  EXPECT_EQ(run->settings.threads, 1u);  // scanning stopped at foo
  // Removed here and not left to TearDown, because the next call has to run without it in the same
  // test. getopt keeps state between calls, so this also checks that the reader starts its scan
  // anew.
  unset_environment("POSIXLY_CORRECT");

  // The scanner picks the variable up afresh on the next call.
  fresh_run();
  read = command_line({"foo", "-t", "2"});
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(run->settings.threads, 2u);
}

TEST_F(settings_layers, command_line_texts_are_kept_by_pointer) {
  outcome read = command_line({"-i", "my sieve.txt"});
  ASSERT_EQ(read.status, -1);
  // Compares addresses. Index 0 is the program name and 1 is -i, so the text is entry 2; it is
  // still there after the scan because there is no bare word that getopt would move.
  EXPECT_EQ(run->search.settings.input, kept.back()->pointers[2]);
}

// ---- help and the layers together ----


// settings_read looks for "cvconfig.txt" in the current directory.
class settings_read_in_directory : public settings_layers {
 protected:
  // The base runs first to create the run. The old directory is saved before the change, and the
  // ASSERT keeps the process where it is if that fails. Since the working directory belongs to the
  // whole process, TearDown has to go back.
  void SetUp() override {
    settings_layers::SetUp();
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(directory.path.c_str()), 0);
  }
  // Leaves the temporary directory while it still exists: the directory member is destroyed after
  // TearDown.
  void TearDown() override {
    EXPECT_EQ(chdir(previous), 0);
    settings_layers::TearDown();
  }
  struct streams {
    int status;
    std::string out, err;
  };
  // The whole path from argv and cvconfig.txt to the checked settings. Like command_line it works
  // on the current run and keeps the arguments alive, but it captures stdout too, where help and
  // version go.
  streams read_settings(const std::vector<std::string>& arguments) {
    kept.push_back(std::make_unique<argument_vector>(arguments));
    argument_vector& vector = *kept.back();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = settings_read(&*run, vector.argc(), vector.pointers.data());
    // Pushes out what stdio still holds in its buffer while stdout is directed to the capture.
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
  }
  temp_dir directory;
  char previous[4096];
};

// Both layers change values that the help text mentions, and the output must still be the fixed
// text: it describes the program, not the current settings. Status 0 tells the caller to stop
// without an error.
TEST_F(settings_read_in_directory, help_shows_the_built_in_defaults_byte_for_byte) {
  write_file(directory.file("cvconfig.txt"), "blocksize 65536\nfactors mine.txt\n");
  streams read = read_settings({"-C", "512", "--blocks=4", "-c", "7", "-r", "9", "-h"});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.out, expected_help);
  EXPECT_EQ(read.err, "");
  // The name came from the configuration file, so it is a copy that has to be freed.
  free(const_cast<char*>(run->search.settings.factors));
}

TEST_F(settings_read_in_directory, help_from_the_file) {
  write_file(directory.file("cvconfig.txt"), "help\n");
  streams read = read_settings({});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.out, expected_help);
}

// Shows the merge value by value: threads goes from 4 to 5 and the stop rate from 2.5 to 0, while
// pmin, which the arguments do not mention, keeps the file's 1000. -N is there because
// settings_read refuses a run that has no terms.
TEST_F(settings_read_in_directory, command_line_overrides_the_file) {
  write_file(directory.file("cvconfig.txt"), "threads 4\npmin 1000\nfactorial\nstop-rate 2.5\n");
  streams read = read_settings({"-t", "5", "-y", "-N", "100", "--stop-rate=0"});
  EXPECT_EQ(read.status, -1) << read.err;
  EXPECT_EQ(read.out, "");
  EXPECT_EQ(read.err, "");
  EXPECT_EQ(run->settings.threads, 5u);
  EXPECT_EQ(run->settings.pmin, 1000u);
  // A mode on the command line replaces the file's; only two in one layer
  // are refused.
  EXPECT_EQ(run->search.settings.mode, mode_primorial);
  EXPECT_EQ(run->settings.stop_rate, 0.0);
}

// Every refusal is one line and the hint, before anything else is printed;
// what is accepted prints nothing.
TEST_F(settings_read_in_directory, each_refusal_is_one_line_and_the_hint) {
  const std::string hint = "Try `corvane --help' for the options and their defaults.\n";
  // One run of settings_read with an optional file. A null config means that no file exists, which
  // is not the same as an empty one; a null message means the settings are accepted in silence.
  struct refusal_case {
    const char* config;  // cvconfig.txt, or nullptr
    std::vector<std::string> arguments;
    const char* message;  // nullptr: accepted
  };
  // Some rules are checked on the merged settings, not per layer: nmax in the file conflicts with
  // -i on the command line. At the upper end, without -P, a pmin of 2^62 - 10^9 is refused and the
  // number one below it is accepted. For primorials 24 to 28 holds no prime, but raising the end
  // to 29 is enough, and the factorial mode takes 24 to 28 as it is.
  const refusal_case cases[] = {
      {nullptr, {"-x", "-y", "-N", "100"}, "corvane: -x (factorial) and -y (primorial) given together: choose one mode\n"},
      {nullptr, {"--primorial", "-N", "100", "--factorial"},
       "corvane: -x (factorial) and -y (primorial) given together: choose one mode\n"},
      {nullptr, {"-x", "-x", "-N", "100"}, nullptr},
      {nullptr, {"-i", "f.txt", "-n", "5000", "-N", "6000"},
       "-n and -N begin a new sieve, but the input file (-i) holds the terms: give one or the other "
       "(corvane-apply --n-range cuts a file by n)\n"},
      {"nmax 6000\n", {"-i", "f.txt"},
       "-n and -N begin a new sieve, but the input file (-i) holds the terms: give one or the other "
       "(corvane-apply --n-range cuts a file by n)\n"},
      {nullptr, {"-i", "f.txt", "-P", "1e9"}, nullptr},
      {nullptr, {"-n", "200", "-P", "1e9"}, "Specify an input file, or a range N0 <= n <= N1 to begin a new sieve.\n"},
      {nullptr, {"-n", "200", "-N", "100"}, "nmax must not be less than nmin\n"},
      {nullptr, {"-N", "200", "-p", "1e9", "-P", "1e6"}, "Option out of range: pmax must be greater than pmin\n"},
      {nullptr, {"-N", "200", "-p", "1000", "-P", "1000"}, "Option out of range: pmax must be greater than pmin\n"},
      {nullptr, {"-N", "200", "-p", "4611686017427387904"}, "Option out of range: pmax must be greater than pmin\n"},
      {nullptr, {"-N", "200", "-p", "4611686017427387903"}, nullptr},
      {nullptr, {"-y", "-n", "24", "-N", "28"},
       "No prime n in 24 <= n <= 28: primorial terms n#-1 and n#+1 exist only for prime n, so there is nothing to "
       "sieve\n"},
      {nullptr, {"-y", "-n", "24", "-N", "29"}, nullptr},
      {nullptr, {"-x", "-n", "24", "-N", "28"}, nullptr},
      {nullptr, {"-y", "-n", "1328", "-N", "1360"},  // the gap after 1327
       "No prime n in 1328 <= n <= 1360: primorial terms n#-1 and n#+1 exist only for prime n, so there is "
       "nothing to sieve\n"},
      {nullptr, {"-N", "200", "--stop-rate", "5", "-r", "0"},
       "--stop-rate is checked at every status line: it needs a report period (-r) above 0\n"},
      {nullptr, {"-N", "200", "--stop-rate", "-1"}, "corvane: out of range argument --stop-rate -1\n"},
      {nullptr, {"-N", "200", "--stop-rate", "inf"}, "corvane: invalid argument --stop-rate inf\n"},
      {nullptr, {"-N", "200", "--stop-rate", "2e9"}, "corvane: out of range argument --stop-rate 2e9\n"},
      {nullptr, {"-N", "200", "--stop-rate", "0.25", "-r", "5"}, nullptr},
      {nullptr, {"-N", "200", "--status=Lines"}, "corvane: invalid argument --status Lines\n"},
      {"status\n", {"-N", "200"}, "cvconfig.txt:1: option `status' requires an argument\n"},
      {"threads 4 8\n", {"-N", "200"}, "cvconfig.txt:1: unexpected `8' after the value of `threads'\n"},
      {"factorial\nprimorial\n", {"-N", "200"},
       "cvconfig.txt:2: `factorial' and `primorial' given together: choose one mode\n"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    fresh_run();
    // Takes away the file of the row before, so that a row without a config really runs without
    // one. The result is ignored because there may be nothing to remove.
    remove(directory.file("cvconfig.txt").c_str());
    if (c.config) write_file(directory.file("cvconfig.txt"), c.config);
    streams read = read_settings(c.arguments);
    EXPECT_EQ(read.out, "");
    if (c.message) {
      EXPECT_EQ(read.status, 1);
      EXPECT_EQ(read.err, c.message + hint);
    } else {
      // Carry on: the settings passed the checks, and both streams stayed empty.
      EXPECT_EQ(read.status, -1);
      EXPECT_EQ(read.err, "");
    }
  }
  remove(directory.file("cvconfig.txt").c_str());
}

// 0.125 and 1000 have exact binary forms, so the doubles can be compared for equality. --stop is
// enough to name stop-rate, since status already differs at the third letter.
TEST_F(settings_read_in_directory, stop_rate_and_priority_values_are_stored_as_given) {
  streams read = read_settings({"-N", "9", "--stop-rate=0.125", "-z", "5"});
  ASSERT_EQ(read.status, -1) << read.err;
  EXPECT_EQ(run->settings.stop_rate, 0.125);
  EXPECT_EQ(run->settings.priority, 6u);  // nice 5, plus one
  EXPECT_FALSE(run->settings.block_options_given);
  fresh_run();
  read = read_settings({"-N", "9", "--stop=1e3", "-C", "64"});
  ASSERT_EQ(read.status, -1) << read.err;
  EXPECT_EQ(run->settings.stop_rate, 1000.0);
  // Set by -C, whereas the first read, without block options, left the flag false. It records that
  // such an option was given.
  EXPECT_TRUE(run->settings.block_options_given);
}

// The file stays in place for the second read, so lines is set first and live then replaces it.
// Without the new run in between, the first read's value could hide a file that was not read.
TEST_F(settings_read_in_directory, the_status_style_from_either_layer_the_command_line_last) {
  write_file(directory.file("cvconfig.txt"), "status lines\n");
  streams read = read_settings({"-N", "9"});
  ASSERT_EQ(read.status, -1) << read.err;
  EXPECT_TRUE(run->settings.status_lines);
  fresh_run();
  read = read_settings({"-N", "9", "--status=live"});
  ASSERT_EQ(read.status, -1) << read.err;
  EXPECT_FALSE(run->settings.status_lines);
  remove(directory.file("cvconfig.txt").c_str());
}

// rfind with position 0 matches at the start or not at all, which makes it a prefix test. The rest
// of the second line depends on the build and is left open; the line count makes sure nothing
// follows.
TEST_F(settings_read_in_directory, version_prints_its_lines_on_stdout_only) {
  streams read = read_settings({"-V"});
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(read.out.rfind("corvane version 0.2.4 (testing)\nBuilt on ", 0), 0u) << read.out;
  EXPECT_EQ(split_lines(read.out).size(), 2u);
  EXPECT_EQ(read.err, "");
}

// Both layers hold an error here, and help is asked for as well. The file is read first and its
// error ends everything.
TEST_F(settings_read_in_directory, an_error_anywhere_comes_before_the_help) {
  write_file(directory.file("cvconfig.txt"), "threads 40\n");
  streams read = read_settings({"-h", "-t", "0"});
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.out, "");
  // The command line is not read.
  EXPECT_EQ(read.err, "cvconfig.txt:1: out of range argument threads 40\nTry `corvane --help' for the options and their defaults.\n");

  // Has to succeed: with the file still there, the second read would stop at threads 40 again and
  // not get to the command line. Then -t 0 is reported although -h was given before it.
  ASSERT_EQ(remove(directory.file("cvconfig.txt").c_str()), 0);
  fresh_run();
  read = read_settings({"-h", "-t", "0"});
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.out, "");
  EXPECT_EQ(read.err, "corvane: out of range argument -t 0 (0 threads, the device alone, needs --gpu or a gpu line "
                      "before it)\nTry `corvane --help' for the options and their defaults.\n");
}

// A configuration file that opens but cannot be read is an error, not an
// empty file.
TEST_F(settings_read_in_directory, an_unreadable_configuration_file_is_an_error) {
  // A directory under the file's name can be opened for reading, but the first read fails with
  // EISDIR. That produces the case without depending on permissions, which do not hold back a test
  // run as root.
  ASSERT_EQ(make_directory(directory.file("cvconfig.txt").c_str()), 0);
  streams read = read_settings({"-t", "2"});
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.err, "cvconfig.txt: cannot read line 1: Is a directory\nTry `corvane --help' for the options and their defaults.\n");
  // rmdir, as the entry is a directory and not a file.
  rmdir(directory.file("cvconfig.txt").c_str());
}

// A missing configuration file is no error, so the read goes on to the check of the terms and the
// message is about those.
TEST_F(settings_read_in_directory, no_file_and_no_arguments_asks_for_the_terms) {
  streams read = read_settings({});
  EXPECT_EQ(read.status, 1);
  EXPECT_EQ(read.out, "");
  EXPECT_EQ(read.err, "Specify an input file, or a range N0 <= n <= N1 to begin a new sieve.\nTry `corvane --help' for the options and their defaults.\n");
  EXPECT_EQ(run->settings.threads, 1u);
}

}  // namespace

// The order of the two calls is the point: the same -t 0 gives arg_threads_need_gpu in the handler
// table, where no device was chosen before it. The 1 given to gpu is a device number, so the list
// has one entry with the value 1.
TEST_F(settings_layers, threads_0_is_the_device_alone_once_gpu_is_given) {
  fresh_run();
  EXPECT_EQ(handle_option(&*run, option_code_gpu, "1", nullptr), 0);
  EXPECT_EQ(handle_option(&*run, 't', "0", nullptr), 0);
  EXPECT_EQ(run->settings.threads, 0u);
  EXPECT_EQ(run->settings.gpu, gpu_listed);
  EXPECT_EQ(run->settings.gpu_count, 1u);
  EXPECT_EQ(run->settings.gpu_list[0], 1u);
}

// --gpu's list: what it stores, and what it refuses whole, leaving the
// earlier value alone.
TEST_F(settings_layers, device_lists_are_numbers_each_once_or_all) {
  // list is what must be stored afterwards, so refused rows hold the 7 that was set beforehand. A
  // null argument and an empty one differ: the first chooses gpu_first, the second is an empty
  // item. Items keep the order given, as 3,1,0x10 becomes 3, 1, 16, and sixteen are accepted where
  // seventeen are not.
  struct device_list_case {
    const char* argument;
    int result;
    int32_t gpu;
    std::vector<uint32_t> list;
  } cases[] = {
      {nullptr, 0, gpu_first, {}},
      {"all", 0, gpu_all, {}},
      {"2", 0, gpu_listed, {2}},
      {"0,2", 0, gpu_listed, {0, 2}},
      {"3,1,0x10", 0, gpu_listed, {3, 1, 16}},
      {"0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15", 0, gpu_listed, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16", arg_out_of_range, gpu_listed, {7}},  // one device too many
      {"2,2", arg_device_repeated, gpu_listed, {7}},
      {"", arg_device_empty, gpu_listed, {7}},
      {",", arg_device_empty, gpu_listed, {7}},
      {"1,,2", arg_device_empty, gpu_listed, {7}},
      {"ALL", arg_invalid, gpu_listed, {7}},
      {"all,1", arg_invalid, gpu_listed, {7}},
      {"1 2", arg_invalid, gpu_listed, {7}},
      {"-1", arg_out_of_range, gpu_listed, {7}},
      {"256", arg_out_of_range, gpu_listed, {7}},
  };
  for (const device_list_case& c : cases) {
    SCOPED_TRACE(c.argument ? c.argument : "(none)");
    fresh_run();
    // Gives the run a known list before the call under test. A refused list must leave the 7
    // untouched even when its first items were valid, as in 2,2, and an accepted one must replace
    // it, not add to it.
    ASSERT_EQ(handle_option(&*run, option_code_gpu, "7", nullptr), 0);
    EXPECT_EQ(handle_option(&*run, option_code_gpu, c.argument, nullptr), c.result);
    EXPECT_EQ(run->settings.gpu, c.gpu);
    // gpu_first and gpu_all name no devices, so there is no list to compare for them.
    if (c.gpu != gpu_listed) continue;
    // gpu_count says how many entries are in use; the array is compared up to there and no
    // further.
    EXPECT_EQ(std::vector<uint32_t>(run->settings.gpu_list, run->settings.gpu_list + run->settings.gpu_count), c.list);
  }
}
