// corvane-report end to end: on the files of a real run, its counts against
// the reference terms and factors, its picture drawn by a real SVG renderer
// and read back as pixels, and its refusals of files that do not belong
// together.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "search/checkpoint_format.h"
#include "support/run_program.h"
#include "support/term_reference.h"

namespace {

// RGBA pixels of a PNG file; empty when it cannot be read.
std::vector<uint8_t> png_pixels(const std::string& path, uint32_t* width, uint32_t* height) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  *width = image.width;
  *height = image.height;
  return pixels;
}

// The pixels of the colour rgb (0xRRGGBB), opaque.
size_t count_colour(const std::vector<uint8_t>& pixels, uint32_t rgb) {
  size_t count = 0;
  for (size_t i = 0; i + 3 < pixels.size(); i += 4)
    if (pixels[i] == (rgb >> 16) && pixels[i + 1] == ((rgb >> 8) & 255) && pixels[i + 2] == (rgb & 255) &&
        pixels[i + 3] == 255)
      count++;
  return count;
}

class report_program : public ::testing::Test {
 protected:
  temp_dir dir;
  program_result report(const std::vector<std::string>& arguments) {
    return run_program(CORVANE_REPORT_BIN, arguments, {dir.path, {}, {}, 60});
  }
  // A complete run over 100 <= n <= 400 and p below 20000, and what the
  // reference says it removed and left.
  void sieve(bool primorial) {
    program_result run = run_corvane({primorial ? "-y" : "-x", "-n", "100", "-N", "400", "-P", "20000", "-o",
                                      "sieve.txt", "-q"},
                                     {dir.path, {}, {}, 60});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    terms = reference_terms(primorial, 100, 400);
    factors = reference_factors(primorial, 100, 400, reference_odd_primes(3, 20000));
    ASSERT_GT(factors.size(), 10u);
    ASSERT_GT(terms.size() - factors.size(), 10u);
  }
  std::vector<term_key> terms;
  std::map<term_key, uint64_t> factors;
};

TEST_F(report_program, counts_the_runs_terms_and_draws_them_in_both_modes) {
  for (bool primorial : {false, true}) {
    SCOPED_TRACE(primorial ? "primorial" : "factorial");
    sieve(primorial);
    // A line past the checkpoint's length of the file is not the run's.
    const std::string factors_text = read_file(dir.file("cvfactors.txt"));
    write_file(dir.file("cvfactors.txt"), factors_text + (primorial ? "3 | 101#+1\n" : "3 | 150!+1\n"));
    program_result result = report({"sieve.txt", "cvfactors.txt", "--test-seconds=60", "--prime-seconds=1e-6"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const size_t survivors = terms.size() - factors.size();
    std::vector<std::string> lines = split_lines(result.out);
    ASSERT_EQ(lines.size(), 8u) << result.out;
    EXPECT_EQ(lines[0], std::string(primorial ? "Primorial" : "Factorial") +
                            " sieve `sieve.txt': sieved 3 <= p < 20000, complete");
    EXPECT_EQ(lines[1], "Terms: " + std::to_string(terms.size()) + " at p=3, " + std::to_string(factors.size()) +
                            " removed, " + std::to_string(survivors) + " left at p=20000");
    EXPECT_EQ(lines[2].rfind("Removed " + std::to_string(factors.size()) + " terms; Mertens' theorem expects ", 0),
              0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("Expected primes among the " + std::to_string(survivors) + " survivors: ", 0), 0u)
        << lines[3];
    uint32_t largest = 0;
    for (const term_key& term : terms)
      if (!factors.count(term)) largest = std::max(largest, term.first);
    EXPECT_NE(lines[3].find("at the largest n, " + std::to_string(largest)), std::string::npos) << lines[3];
    EXPECT_EQ(lines[4].rfind("Trying one p takes 1e-06 s (as given); a test of the largest term 60 s", 0), 0u)
        << lines[4];
    EXPECT_EQ(lines[5].rfind("One more factor at p=20000 costs ", 0), 0u) << lines[5];
    EXPECT_EQ(lines[6].rfind("Break-even at p=", 0), 0u) << lines[6];
    EXPECT_EQ(lines[7], "Wrote `report.svg'");

    // One file that needs nothing from elsewhere.
    const std::string svg = read_file(dir.file("report.svg"));
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    for (const char* outside : {"<script", "@import", "url(", "href", "@font-face", "<image"})
      EXPECT_EQ(svg.find(outside), std::string::npos) << outside;
    EXPECT_NE(svg.find(lines[1]), std::string::npos);  // the summary is in the picture too

    // Drawn: the bars and the expectation's line in their colours, and much
    // more than the white page.
    ASSERT_STRNE(RSVG_CONVERT_BIN, "") << "rsvg-convert not found: install librsvg2-bin";
    program_result render = run_program(RSVG_CONVERT_BIN, {"-o", "report.png", "report.svg"}, {dir.path, {}, {}, 60});
    ASSERT_EQ(render.exit_status, 0) << render.err;
    uint32_t width = 0, height = 0;
    const std::vector<uint8_t> pixels = png_pixels(dir.file("report.png"), &width, &height);
    ASSERT_FALSE(pixels.empty());
    EXPECT_EQ(width, 960u);
    const size_t white = count_colour(pixels, 0xffffff), total = size_t(width) * height;
    EXPECT_LT(white, total * 9 / 10) << white << " of " << total;
    EXPECT_GT(count_colour(pixels, 0x4a7ab5), total / 100);
    EXPECT_GT(count_colour(pixels, 0xe07b20), 100u);
    for (const char* name : {"cvfactors.txt", "sieve.txt", "cvcheckpoint.txt", "report.svg", "report.png"})
      std::remove(dir.file(name).c_str());
  }
}

// A run stopped after its checkpoint named the next sieve file and before
// that file was in place: the sieve file on disk is the previous state's,
// and so are the depth and the part of the factors file that go with it.
TEST_F(report_program, reports_the_previous_state_when_the_sieve_file_is_its) {
  sieve(false);
  checkpoint_contents contents;
  ASSERT_EQ(checkpoint_parse(read_file(dir.file("cvcheckpoint.txt")), &contents), 0);
  // A line that, read, would remove a survivor.
  std::string found_later;
  for (const term_key& term : terms)
    if (found_later.empty() && !factors.count(term))
      found_later = "19 | " + std::to_string(term.first) + (term.second < 0 ? "!-1\n" : "!+1\n");
  contents.run.pmax = 40000;
  contents.previous = contents.latest;
  contents.latest.p = 30001;
  contents.latest.factors_length += found_later.size();
  contents.latest.terms_hash ^= 1;
  write_file(dir.file("cvcheckpoint.txt"), checkpoint_text(contents));
  write_file(dir.file("cvfactors.txt"), read_file(dir.file("cvfactors.txt")) + found_later);
  program_result result = report({"sieve.txt", "cvfactors.txt"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  const std::vector<std::string> lines = split_lines(result.out);
  ASSERT_GE(lines.size(), 2u) << result.out;
  EXPECT_EQ(lines[0], "Factorial sieve `sieve.txt': sieved 3 <= p < 20001 of 3 <= p < 40000");
  EXPECT_EQ(lines[1], "Terms: " + std::to_string(terms.size()) + " at p=3, " + std::to_string(factors.size()) +
                          " removed, " + std::to_string(terms.size() - factors.size()) + " left at p=20001");
}

// The file names stand in the picture's text: markup characters and bytes
// that are not UTF-8 must leave it a document the renderer reads.
TEST_F(report_program, a_sieve_file_name_with_markup_and_stray_bytes_still_renders) {
  sieve(false);
  const std::string name = "a&b<c>\"d\xff.txt";
  write_file(dir.file(name), read_file(dir.file("sieve.txt")));
  program_result result = report({name, "cvfactors.txt"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  ASSERT_STRNE(RSVG_CONVERT_BIN, "") << "rsvg-convert not found: install librsvg2-bin";
  program_result render = run_program(RSVG_CONVERT_BIN, {"-o", "report.png", "report.svg"}, {dir.path, {}, {}, 60});
  EXPECT_EQ(render.exit_status, 0) << render.err;
  EXPECT_NE(read_file(dir.file("report.svg")).find("a&amp;b&lt;c&gt;&quot;d?.txt"), std::string::npos);
}

TEST_F(report_program, measures_the_cost_of_a_p_when_not_given_one) {
  sieve(false);
  program_result result = report({"-o", "other.svg", "sieve.txt", "cvfactors.txt", "cvcheckpoint.txt",
                                  "--test-seconds=3600"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.err.find("code path"), std::string::npos) << result.err;
  const std::string line = line_starting(result.out, "Trying one p takes ");
  ASSERT_NE(line, "") << result.out;
  EXPECT_NE(line.find(" s (measured here on one core)"), std::string::npos) << line;
  EXPECT_GT(std::stod(line.substr(std::string("Trying one p takes ").size())), 0.0);
  EXPECT_TRUE(file_exists(dir.file("other.svg")));
  EXPECT_FALSE(file_exists(dir.file("report.svg")));
}

TEST_F(report_program, refuses_files_that_do_not_belong_together_in_one_line) {
  sieve(false);
  const std::string sieve_text = read_file(dir.file("sieve.txt"));
  const std::string factors_text = read_file(dir.file("cvfactors.txt"));
  const std::string checkpoint_text = read_file(dir.file("cvcheckpoint.txt"));
  // The first byte of each file replaced.
  std::string bad_factors = factors_text, bad_checkpoint = checkpoint_text;
  bad_factors[0] = 'x';
  bad_checkpoint[0] = 'x';
  struct refusal_case {
    const char* name;
    std::vector<std::string> arguments;
    std::string sieve, factors, checkpoint;  // the files' contents for the case
    std::string message;                     // the start of the one line
  } cases[] = {
      {"no sieve file", {"none.txt", "cvfactors.txt"}, sieve_text, factors_text, checkpoint_text,
       "corvane-report: Cannot open sieve file `none.txt': No such file or directory"},
      {"no factors file", {"sieve.txt", "none.txt"}, sieve_text, factors_text, checkpoint_text,
       "corvane-report: Cannot read factors file `none.txt': No such file or directory"},
      {"no checkpoint", {"sieve.txt", "cvfactors.txt", "none.txt"}, sieve_text, factors_text, checkpoint_text,
       "corvane-report: Cannot read checkpoint file `none.txt': No such file or directory"},
      {"another sieve file", {"sieve.txt", "cvfactors.txt"}, "ABC $a!+$b\n100 -1\n", factors_text, checkpoint_text,
       "corvane-report: sieve file `sieve.txt' is not the one checkpoint file `cvcheckpoint.txt' names "
       "(`sieve.txt' at p=20001): its contents differ"},
      {"a short factors file", {"sieve.txt", "cvfactors.txt"}, sieve_text, factors_text.substr(0, 10),
       checkpoint_text, "corvane-report: factors file `cvfactors.txt' holds 10 bytes, fewer than the "},
      {"a malformed factor line", {"sieve.txt", "cvfactors.txt"}, sieve_text,
       bad_factors, checkpoint_text, "corvane-report: malformed factor line `x"},
      {"a damaged checkpoint", {"sieve.txt", "cvfactors.txt"}, sieve_text, factors_text,
       bad_checkpoint, "corvane-report: Invalid checkpoint file `cvcheckpoint.txt'"},
      {"the output over the sieve file", {"sieve.txt", "cvfactors.txt", "-o", "sieve.txt"}, sieve_text,
       factors_text, checkpoint_text,
       "corvane-report: output file `sieve.txt' and sieve file `sieve.txt' are the same file"},
      {"a test time of nothing", {"sieve.txt", "cvfactors.txt", "--test-seconds=0"}, sieve_text, factors_text,
       checkpoint_text, "corvane-report: invalid test time `0' (seconds above 0)"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.file("sieve.txt"), c.sieve);
    write_file(dir.file("cvfactors.txt"), c.factors);
    write_file(dir.file("cvcheckpoint.txt"), c.checkpoint);
    program_result result = report(c.arguments);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(split_lines(result.err).size(), 1u) << result.err;
    EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << result.err;
    EXPECT_FALSE(file_exists(dir.file("report.svg")));
  }
}

}  // namespace
