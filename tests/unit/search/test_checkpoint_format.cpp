/*
 * Checks the text form of a checkpoint in both directions: what checkpoint_text writes must come
 * back from checkpoint_parse with the same values, and damaged or out-of-range text must be
 * refused, which the parser reports by a result other than 0. The tests start from the example of
 * range_run_checkpoint and change either its fields or its text. An edited text goes through
 * replaced first and with_file_checksum last, so that a refusal comes from the edited value and
 * not from a stale checksum. The byte damage test leaves the checksum alone on purpose.
 */
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <utility>

#include "base/file_hash.h"
#include "search/checkpoint_format.h"
#include "support/checkpoint_examples.h"

namespace {

// The text with its last line, the file checksum, made anew: a checkpoint
// as the program would write it with these contents.
std::string with_file_checksum(const std::string& text) {
  // The search runs from the end, so an earlier line that held the same words would stay in the
  // body. With no such line rfind gives npos, the whole text is kept and a checksum line is added
  // to it.
  std::string body = text.substr(0, text.rfind("file_checksum="));
  char line[64];
  // The hash covers the bytes before the checksum line, including the line end just ahead of it.
  // The line takes 33 characters and the terminating null, well within the buffer.
  snprintf(line, sizeof line, "file_checksum=0x%016" PRIx64 "\n",
           content_hash_step(content_hash_start, body.data(), body.size()));
  return body + line;
}

// Changes the first match only, so the pattern has to single out its line. That is why some
// patterns begin with a line end: "output_pending=0\n" alone also matches the tail of
// "previous_output_pending=0\n".
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  // A pattern that is not found fails the test here. Otherwise the text would pass on unchanged,
  // and a case meant to be refused would be judged on the good text.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

void expect_same(const checkpoint_contents& a, const checkpoint_contents& b) {
  EXPECT_EQ(a.format, b.format);
  EXPECT_EQ(a.run.mode, b.run.mode);
  EXPECT_EQ(a.run.nmin, b.run.nmin);
  EXPECT_EQ(a.run.nmax, b.run.nmax);
  EXPECT_EQ(a.run.input, b.run.input);
  EXPECT_EQ(a.run.output, b.run.output);
  EXPECT_EQ(a.run.factors, b.run.factors);
  EXPECT_EQ(a.run.pmin, b.run.pmin);
  EXPECT_EQ(a.run.pmax, b.run.pmax);
  EXPECT_EQ(a.run.factors_start_known, b.run.factors_start_known);
  EXPECT_EQ(a.run.factors_start_length, b.run.factors_start_length);
  // The pairs hold pointers, so the latest and the previous state go through the same checks
  // without being copied.
  for (auto [x, y] : {std::pair{&a.latest, &b.latest}, std::pair{&a.previous, &b.previous}}) {
    EXPECT_EQ(x->p, y->p);
    EXPECT_EQ(x->count, y->count);
    EXPECT_EQ(x->sum, y->sum);
    EXPECT_EQ(x->factor_count, y->factor_count);
    EXPECT_EQ(x->factors_length, y->factors_length);
    EXPECT_EQ(x->terms_file, y->terms_file);
    EXPECT_EQ(x->terms_hash, y->terms_hash);
    EXPECT_EQ(x->output_pending, y->output_pending);
    // Only a pending output's lines are written as they stand.
    if (x->output_pending) {
      // For an output already written the text carries the factors length here instead, 120 in the
      // example, so the value in the struct need not survive the round trip.
      EXPECT_EQ(x->pending_lines_from, y->pending_lines_from);
    }
  }
}

TEST(checkpoint_text, begins_with_the_two_lines_of_the_earlier_format_and_reads_back_exactly) {
  checkpoint_contents contents = range_run_checkpoint();
  const std::string text = checkpoint_text(contents);
  EXPECT_EQ(text.compare(0, strlen(example_checkpoint_line), example_checkpoint_line), 0) << text;
  // The 15 characters are "factor_count=7" and its line end, so the second line must also end
  // where the two-line format ends it.
  EXPECT_EQ(text.compare(strlen(example_checkpoint_line), 15, "factor_count=7\n"), 0) << text;
  checkpoint_contents read;
  // Stops the test on a refusal, since comparing the fields would then say nothing about the round
  // trip.
  ASSERT_EQ(checkpoint_parse(text, &read), 0) << text;
  expect_same(read, contents);

  // Names with line ends, backslashes, blanks and bytes above 0x7f, and a
  // primorial sieve from an input file.
  contents.run.mode = mode_primorial;
  // The name holds a real line end, the four plain characters \x41, and the bytes 0x7f and 0x01.
  // If the backslash were written as it stands, reading would turn \x41 into the letter A.
  contents.run.input = "in\nput \\x41\x7f\x01.txt";
  // Goes with the input name set above: an nmin of 0 has to be accepted here, while a range with
  // nmin 2 is refused in the last test.
  contents.run.nmin = 0;
  contents.run.output = "caf\xc3\xa9 out.txt";
  contents.run.factors = "f\\\\.txt";
  contents.latest.terms_file = contents.run.output;
  contents.previous.terms_file = contents.run.input;
  // An output that could not be written: the terms are the input's less
  // the lines after byte 40.
  contents.latest.output_pending = true;
  contents.latest.terms_file = contents.run.input;
  contents.latest.pending_lines_from = 40;
  const std::string named = checkpoint_text(contents);
  ASSERT_EQ(checkpoint_parse(named, &read), 0) << named;
  expect_same(read, contents);
  // Shows the escapes in the text itself, which the round trip alone would not: the line end
  // becomes \x0a and the backslash \x5c, so the plain \x41 reads \x5cx41, while the blank stays as
  // it is.
  EXPECT_NE(named.find("input=in\\x0aput \\x5cx41\\x7f\\x01.txt\n"), std::string::npos) << named;
}

TEST(checkpoint_text, a_change_of_any_byte_is_refused_or_falls_back_to_the_earlier_format) {
  const std::string text = checkpoint_text(range_run_checkpoint());
  size_t refused = 0;
  for (size_t at = 0; at < text.size(); at++) {
    // The replacements aim at different harm: other digits, a letter, a line cut in two and a
    // sign.
    for (char replacement : {'0', '7', 'x', '\n', '-'}) {
      if (text[at] == replacement) continue;
      std::string changed = text;
      changed[at] = replacement;
      checkpoint_contents read;
      if (checkpoint_parse(changed, &read) != 0) {
        refused++;
        continue;
      }
      // Damage to the word after the two lines leaves the earlier format,
      // which never names a run or a sieve file.
      EXPECT_EQ(read.format, checkpoint_format_two_lines) << "byte " << at << " as " << replacement;
    }
  }
  // A byte equals at most one of the five replacements, so at least four changes are tried for
  // each byte. For 500 bytes that is 2000 to 2500 tries, of which more than 2000 must be refused.
  // This keeps the fallback above from becoming the usual outcome.
  EXPECT_GT(refused, 4 * text.size());
}

// In the two-line cases the driver checksum is pmin + p + count + sum: 3 + 259 + 54 + 0x18c0 =
// 0x19fc. With count -54 it is 0x1990, and with a count saturated to 2^64 - 1, which adds as -1,
// it is 0x19c5. A refusal there is thus due to the form of the number. Likewise 4294967303 would
// become 7 if cut to 32 bits.
TEST(checkpoint_text, strict_numbers_and_ranges) {
  const std::string good = checkpoint_text(range_run_checkpoint());
  // As the version before the pending output wrote it.
  std::string format_3 = replaced(good, "format=4\n", "format=3\n");
  // Each pattern takes in the line end before it and puts it back, so the line ahead stays closed
  // when the two lines go.
  for (const char* line :
       {"\noutput_pending=0\npending_lines_from=120\n", "\nprevious_output_pending=0\nprevious_pending_lines_from=40\n"})
    format_3 = replaced(format_3, line, "\n");
  // Needed after the removals, and before the table copies this text: the format 2 cases are built
  // from it too.
  format_3 = with_file_checksum(format_3);
  // The cases tie fields together. The complete mark must be 1 exactly when p, here 259, is above
  // pmax and no output is pending: pmax 258 needs 1, pmax 1000 needs 0, and pmax 258 with a
  // pending output needs 0 again. A pending position may not pass the factors length of 120, and
  // must equal it when nothing is pending. A format number must also come with its own set of
  // lines, neither more nor fewer.
  struct text_case {
    const char* name;
    std::string text;
    // Whether the parser must accept the text; the valid cases beside the refused ones show that a
    // rule is not too strict.
    bool valid;
  } cases[] = {
      {"as written", good, true},
      // The two-line format: a value that a scan with sign or saturation
      // would have taken, its checksum made to match that value.
      {"two lines", std::string(example_checkpoint_line) + "factor_count=7\n", true},
      {"sum with leading zeros beyond 16 digits",
       "pmin=3,p=259,count=54,sum=0x000000000000000018c0,checksum=0x19fc\nfactor_count=7\n", true},
      {"plus sign on p", "pmin=3,p=+259,count=54,sum=0x18c0,checksum=0x19fc\nfactor_count=7\n", false},
      {"minus sign on count", "pmin=3,p=259,count=-54,sum=0x18c0,checksum=0x1990\nfactor_count=7\n", false},
      {"count above 2^64 - 1",
       "pmin=3,p=259,count=99999999999999999999,sum=0x18c0,checksum=0x19c5\nfactor_count=7\n", false},
      {"sum of 17 digits", "pmin=3,p=259,count=54,sum=0x100000000000018c0,checksum=0x19fc\nfactor_count=7\n",
       false},
      {"blank before a value", "pmin=3,p= 259,count=54,sum=0x18c0,checksum=0x19fc\nfactor_count=7\n", false},
      {"negative factor count", std::string(example_checkpoint_line) + "factor_count=-7\n", false},
      {"factor count of 2^32 + 7", std::string(example_checkpoint_line) + "factor_count=4294967303\n", false},
      {"wrong driver checksum", "pmin=3,p=259,count=54,sum=0x18c0,checksum=0x19fd\nfactor_count=7\n", false},
      // The format with the run, its file checksum made anew each time.
      {"pmin 2", with_file_checksum(replaced(replaced(good, "pmin=3,", "pmin=2,"), "checksum=0x00000000000019fc",
                                             "checksum=0x00000000000019fb")),
       false},
      {"pmax above 2^62", with_file_checksum(replaced(good, "pmax=1000\n", "pmax=4611686018427387905\n")), false},
      {"p above pmax, as at a run's end",
       with_file_checksum(replaced(replaced(good, "pmax=1000\n", "pmax=258\n"), "complete=0\n", "complete=1\n")), true},
      {"p above pmax, not marked complete", with_file_checksum(replaced(good, "pmax=1000\n", "pmax=258\n")), false},
      {"marked complete below pmax", with_file_checksum(replaced(good, "complete=0\n", "complete=1\n")), false},
      {"complete mark 2", with_file_checksum(replaced(good, "complete=0\n", "complete=2\n")), false},
      {"start of the factors file not known", with_file_checksum(replaced(good, "factors_start_length=30\n",
                                                                          "factors_start_length=unknown\n")),
       true},
      {"start of the factors file signed", with_file_checksum(replaced(good, "factors_start_length=30\n",
                                                                       "factors_start_length=+30\n")),
       false},
      // The format before the start and the mark: as written by the last
      // version.
      {"format 3", format_3, true},
      {"format 3 with the lines of format 4", with_file_checksum(replaced(good, "format=4\n", "format=3\n")), false},
      {"format 2",
       with_file_checksum(replaced(replaced(replaced(format_3, "format=3\n", "format=2\n"), "factors_start_length=30\n", ""),
                                   "complete=0\n", "")),
       true},
      {"format 2 with the lines of format 3",
       with_file_checksum(replaced(format_3, "format=3\n", "format=2\n")), false},
      // The output still to be written: the sieve is complete only once it is.
      {"output pending", with_file_checksum(replaced(good, "\noutput_pending=0\npending_lines_from=120\n",
                                                     "\noutput_pending=1\npending_lines_from=40\n")),
       true},
      {"output pending at the end",
       with_file_checksum(replaced(replaced(good, "pmax=1000\n", "pmax=258\n"), "\noutput_pending=0\n",
                                   "\noutput_pending=1\n")),
       true},
      {"output pending at the end, marked complete",
       with_file_checksum(replaced(replaced(replaced(good, "pmax=1000\n", "pmax=258\n"), "\noutput_pending=0\n",
                                            "\noutput_pending=1\n"),
                                   "complete=0\n", "complete=1\n")),
       false},
      {"pending mark 2", with_file_checksum(replaced(good, "\noutput_pending=0\n", "\noutput_pending=2\n")), false},
      {"pending lines past the factors length",
       with_file_checksum(replaced(replaced(good, "\noutput_pending=0\n", "\noutput_pending=1\n"),
                                   "\npending_lines_from=120\n", "\npending_lines_from=121\n")),
       false},
      {"lines pending of an output written",
       with_file_checksum(replaced(good, "\npending_lines_from=120\n", "\npending_lines_from=119\n")), false},
      {"pmax not above pmin", with_file_checksum(replaced(good, "pmax=1000\n", "pmax=3\n")), false},
      {"previous p below pmin", with_file_checksum(replaced(good, "previous_p=101\n", "previous_p=1\n")), false},
      {"previous p above p", with_file_checksum(replaced(good, "previous_p=101\n", "previous_p=261\n")), false},
      {"nmin 2 for a range", with_file_checksum(replaced(good, "nmin=1000\n", "nmin=2\n")), false},
      {"nmax above 2^31 - 1", with_file_checksum(replaced(good, "nmax=2000\n", "nmax=2147483648\n")), false},
      {"nmin above nmax", with_file_checksum(replaced(good, "nmin=1000\n", "nmin=2001\n")), false},
      {"another mode", with_file_checksum(replaced(good, "mode=factorial\n", "mode=both\n")), false},
      {"another format", with_file_checksum(replaced(good, "format=4\n", "format=5\n")), false},
      {"no factors file", with_file_checksum(replaced(good, "factors=cvfactors.txt\n", "factors=\n")), false},
      {"factors length above 2^63 - 1",
       with_file_checksum(replaced(good, "factors_length=120\n", "factors_length=9223372036854775808\n")), false},
      {"signed factors length", with_file_checksum(replaced(good, "factors_length=120\n", "factors_length=+120\n")),
       false},
      {"bad escape in a name", with_file_checksum(replaced(good, "output=fact.txt", "output=fa\\q.txt")), false},
      {"a line after the checksum", good + "more\n", false},
      {"cut before the checksum", good.substr(0, good.rfind("file_checksum=")), false},
      {"empty", "", false},
  };
  for (const text_case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so no field is left over from the text before.
    checkpoint_contents read;
    // Only zero or not zero is compared, so a case does not depend on which error the parser
    // returns.
    EXPECT_EQ(checkpoint_parse(c.text, &read) == 0, c.valid) << c.text;
  }
}

}  // namespace
