// The processor test through a stand-in CPUID, and the choice of kernel
// form with the line it prints.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "search/kernels/cpu_features.h"
#include "search/kernels/cpu_features_internal.h"
#include "search/kernels/kernel_avx2.h"
#include "search/kernels/kernel_avx512.h"
#include "search/kernels/kernel_avx512_ifma.h"
#include "search/kernels/kernel_choice.h"
#include "search/kernels/kernel_choice_internal.h"
#include "search/search_start.h"
#include "support/stream_capture.h"

namespace {

// What the stand-in processor reports, and which leaves were asked for.
uint32_t max_leaf = 0;
uint32_t leaf1_edx = 0, leaf1_ecx = 0, leaf7_ebx = 0;
uint64_t xcr0 = 0;
int queries = 0;
bool asked_leaf1 = false, asked_leaf7 = false, asked_xgetbv = false;

void fake_cpuid(uint32_t leaf, uint32_t regs[4]) {
  ++queries;
  regs[0] = regs[1] = regs[2] = regs[3] = 0;
  if (leaf == 0) {
    regs[0] = max_leaf;
  } else if (leaf == 1) {
    asked_leaf1 = true;
    // A processor that reports no leaf 1 may answer anything; say SSE2 so
    // that only the leaf-0 check can make the answer 0.
    regs[3] = max_leaf >= 1 ? leaf1_edx : 0xFFFFFFFF;
    regs[2] = max_leaf >= 1 ? leaf1_ecx : 0xFFFFFFFF;
  } else if (leaf == 7) {
    asked_leaf7 = true;
    // Past the highest leaf a processor repeats some other leaf's answer.
    regs[1] = max_leaf >= 7 ? leaf7_ebx : 0xFFFFFFFF;
  }
}

uint64_t fake_xgetbv() {
  asked_xgetbv = true;
  return xcr0;
}

constexpr uint32_t sse2_bit = uint32_t{1} << 26;
constexpr uint32_t fma_bit = uint32_t{1} << 12, osxsave_bit = uint32_t{1} << 27, avx_bit = uint32_t{1} << 28;
constexpr uint32_t avx2_bit = uint32_t{1} << 5;
constexpr uint64_t xmm_ymm_state = 0x6;
constexpr uint32_t avx512f_bit = uint32_t{1} << 16, avx512dq_bit = uint32_t{1} << 17, avx512vl_bit = uint32_t{1} << 31;
constexpr uint64_t avx512_state = 0xE0;
constexpr uint32_t avx512ifma_bit = uint32_t{1} << 21;

// A processor with everything the AVX2 form needs, as the tests' baseline.
void stand_in_avx2_processor() {
  max_leaf = 13, leaf1_edx = sse2_bit, leaf1_ecx = fma_bit | osxsave_bit | avx_bit, leaf7_ebx = avx2_bit;
  xcr0 = 0x7;
}

// The same with everything the AVX-512 form needs besides.
void stand_in_avx512_processor() {
  stand_in_avx2_processor();
  leaf7_ebx |= avx512f_bit | avx512dq_bit | avx512vl_bit;
  xcr0 |= avx512_state;
}

// And the AVX-512 IFMA form's.
void stand_in_ifma_processor() {
  stand_in_avx512_processor();
  leaf7_ebx |= avx512ifma_bit;
}

class processor : public ::testing::Test {
 protected:
  void SetUp() override {
    cpuid_query = fake_cpuid;
    xgetbv_query = fake_xgetbv;
    max_leaf = 0, leaf1_edx = 0, leaf1_ecx = 0, leaf7_ebx = 0, xcr0 = 0, queries = 0;
    asked_leaf1 = asked_leaf7 = asked_xgetbv = false;
    set_kernel_form(kernel_form{nullptr, nullptr, 0, ""});  // so that a choice must set every field
  }
  void TearDown() override {
    cpuid_query = cpuid_hardware;
    xgetbv_query = xgetbv_hardware;
    set_kernel_form(x87_kernel_form);
  }
  // Runs choose_kernels and returns what it printed on stdout.
  std::string choose(int32_t kernel_choice) {
    stream_capture out(stderr);
    EXPECT_EQ(choose_kernels(kernel_choice), 0);
    return out.finish();
  }
  static void expect_chosen(const kernel_form& expected) {
    const kernel_form& chosen = chosen_kernel_form();
    EXPECT_EQ(chosen.factorial, expected.factorial);
    EXPECT_EQ(chosen.primorial, expected.primorial);
    EXPECT_EQ(chosen.width, expected.width);
    EXPECT_STREQ(chosen.line, expected.line);
  }
  void expect_x87() {
    expect_chosen(x87_kernel_form);
    EXPECT_EQ(chosen_kernel_form().width, 4u);
  }
  void expect_sse2() {
    expect_chosen(sse2_kernel_form);
    EXPECT_EQ(chosen_kernel_form().width, 4u);
  }
  void expect_avx2() {
    expect_chosen(avx2_kernel_form);
    EXPECT_EQ(chosen_kernel_form().factorial, &factorial_kernel_avx2);
    EXPECT_EQ(chosen_kernel_form().primorial, &primorial_kernel_avx2);
    EXPECT_EQ(chosen_kernel_form().width, avx2_kernel_width);
    EXPECT_EQ(chosen_kernel_form().width, 64u);
  }
  void expect_avx512() {
    expect_chosen(avx512_kernel_form);
    EXPECT_EQ(chosen_kernel_form().factorial, &factorial_kernel_avx512);
    EXPECT_EQ(chosen_kernel_form().primorial, &primorial_kernel_avx512);
    EXPECT_EQ(chosen_kernel_form().width, avx512_kernel_width);
    EXPECT_EQ(chosen_kernel_form().width, 128u);
  }
  void expect_ifma() {
    expect_chosen(avx512_ifma_kernel_form);
    EXPECT_EQ(chosen_kernel_form().factorial, &factorial_kernel_avx512_ifma);
    EXPECT_EQ(chosen_kernel_form().primorial, &primorial_kernel_avx512_ifma);
    EXPECT_EQ(chosen_kernel_form().width, 128u);
  }
  // choose_kernels refuses kernel_choice with message on stderr alone and
  // leaves the form as it was.
  void expect_refused(int32_t kernel_choice, const std::string& message) {
    set_kernel_form(x87_kernel_form);
    stream_capture out(stdout), err(stderr);
    EXPECT_NE(choose_kernels(kernel_choice), 0);
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(err.finish(), message);
    expect_x87();
  }
};

TEST_F(processor, sse2_test_reads_leaf_1_edx_bit_26_only_when_leaf_0_allows) {
  struct report_case {
    uint32_t max_leaf, edx;
    int expected;
  } cases[] = {
      {0, sse2_bit, 0},        // no leaf above 0: not asked, whatever leaf 1 would say
      {1, sse2_bit, 1},        {1, 0, 0},
      {1, ~sse2_bit, 0},       // every other feature bit set
      {13, sse2_bit | 1, 1},
  };
  for (const report_case& c : cases) {
    max_leaf = c.max_leaf, leaf1_edx = c.edx, asked_leaf1 = false;
    EXPECT_EQ(cpu_has_sse2(), c.expected) << "max leaf " << c.max_leaf << " edx " << c.edx;
    EXPECT_EQ(asked_leaf1, c.max_leaf > 0);
  }
}

TEST_F(processor, every_x86_64_processor_reports_sse2) {
  cpuid_query = cpuid_hardware;
  EXPECT_EQ(cpu_has_sse2(), 1);
}

TEST_F(processor, auto_choice_follows_the_processor) {
  max_leaf = 0, leaf1_edx = sse2_bit;
  EXPECT_EQ(choose(kernel_choice_auto), "Using non-SSE2 code path\n");
  expect_x87();
  max_leaf = 1, leaf1_edx = 0;
  EXPECT_EQ(choose(kernel_choice_auto), "Using non-SSE2 code path\n");
  expect_x87();
  max_leaf = 1, leaf1_edx = sse2_bit;
  EXPECT_EQ(choose(kernel_choice_auto), "Using SSE2 code path\n");
  expect_sse2();
}

// The default takes the fastest exact form: AVX2 whenever the processor and
// the operating system allow it, SSE2 whenever one piece is missing.
TEST_F(processor, auto_choice_takes_avx2_where_everything_it_needs_is_there) {
  struct default_case {
    const char* what;
    void (*alter)();
    bool avx2;
  } cases[] = {
      {"everything", [] {}, true},
      {"no AVX2", [] { leaf7_ebx = 0; }, false},
      {"no FMA", [] { leaf1_ecx &= ~fma_bit; }, false},
      {"YMM state not saved by the OS", [] { xcr0 = 0x3; }, false},
      {"no OSXSAVE", [] { leaf1_ecx &= ~osxsave_bit; }, false},
      {"no leaf 7", [] { max_leaf = 6; }, false},
  };
  for (const default_case& c : cases) {
    stand_in_avx2_processor();
    c.alter();
    SCOPED_TRACE(c.what);
    if (c.avx2) {
      EXPECT_EQ(choose(kernel_choice_auto), "Using AVX2 code path\n");
      expect_avx2();
    } else {
      EXPECT_EQ(choose(kernel_choice_auto), "Using SSE2 code path\n");
      expect_sse2();
    }
  }
}

// On the processor the tests run on, the default takes AVX-512 IFMA where
// it has it, else AVX-512, else AVX2 where it has AVX2 and FMA.
TEST_F(processor, auto_choice_on_this_processor) {
  cpuid_query = cpuid_hardware;
  xgetbv_query = xgetbv_hardware;
  __builtin_cpu_init();
  const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                      __builtin_cpu_supports("avx512vl");
  if (avx512 && __builtin_cpu_supports("avx512ifma")) {
    EXPECT_EQ(choose(kernel_choice_auto), "Using AVX-512 IFMA code path\n");
    expect_ifma();
  } else if (avx512) {
    EXPECT_EQ(choose(kernel_choice_auto), "Using AVX-512 code path\n");
    expect_avx512();
  } else if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    EXPECT_EQ(choose(kernel_choice_auto), "Using AVX2 code path\n");
    expect_avx2();
  } else {
    EXPECT_EQ(choose(kernel_choice_auto), "Using SSE2 code path\n");
    expect_sse2();
  }
}

TEST_F(processor, forced_sse2_skips_the_processor_test) {
  max_leaf = 0;
  EXPECT_EQ(choose(kernel_choice_sse2), "Using SSE2 code path\n");
  expect_sse2();
  EXPECT_EQ(queries, 0);
}

TEST_F(processor, no_sse2_and_unknown_values_choose_x87_without_asking) {
  max_leaf = 1, leaf1_edx = sse2_bit;
  for (int32_t choice : {int32_t{kernel_choice_no_sse2}, -7, 5, 99, INT32_MIN}) {
    set_kernel_form(avx2_kernel_form);
    EXPECT_EQ(choose(choice), "Using non-SSE2 code path\n") << choice;
    expect_x87();
  }
  EXPECT_EQ(queries, 0);
}

TEST_F(processor, avx2_test_needs_every_feature_bit_and_the_saved_register_states) {
  struct feature_case {
    const char* what;
    void (*alter)();
    int expected;
    bool asks_xgetbv;
  } cases[] = {
      {"everything", [] {}, 1, true},
      {"max leaf 6", [] { max_leaf = 6; }, 0, false},
      {"max leaf 7", [] { max_leaf = 7; }, 1, true},
      {"no FMA", [] { leaf1_ecx &= ~fma_bit; }, 0, false},
      {"no AVX", [] { leaf1_ecx &= ~avx_bit; }, 0, false},
      // XGETBV itself faults without OSXSAVE: it must not be asked.
      {"no OSXSAVE", [] { leaf1_ecx &= ~osxsave_bit; }, 0, false},
      {"XMM state not saved", [] { xcr0 = 0x5; }, 0, true},
      {"YMM state not saved", [] { xcr0 = 0x3; }, 0, true},
      {"exactly XMM and YMM", [] { xcr0 = xmm_ymm_state; }, 1, true},
      {"no AVX2", [] { leaf7_ebx = ~avx2_bit; }, 0, true},
      {"every other bit clear", [] { leaf1_ecx = fma_bit | osxsave_bit | avx_bit; leaf7_ebx = avx2_bit; }, 1, true},
  };
  for (const feature_case& c : cases) {
    stand_in_avx2_processor();
    c.alter();
    asked_xgetbv = false;
    EXPECT_EQ(cpu_has_avx2_fma(), c.expected) << c.what;
    EXPECT_EQ(asked_xgetbv, c.asks_xgetbv) << c.what;
  }
}

TEST_F(processor, avx2_test_agrees_with_the_compilers_view_of_this_processor) {
  cpuid_query = cpuid_hardware;
  xgetbv_query = xgetbv_hardware;
  __builtin_cpu_init();
  int expected = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  EXPECT_EQ(cpu_has_avx2_fma(), expected);
}

TEST_F(processor, avx2_choice_takes_the_wide_form_and_its_width) {
  stand_in_avx2_processor();
  EXPECT_EQ(choose(kernel_choice_avx2), "Using AVX2 code path\n");
  expect_avx2();
  // A later choice of a four-lane form puts the width back.
  EXPECT_EQ(choose(kernel_choice_sse2), "Using SSE2 code path\n");
  expect_sse2();
  // Every option that names a form keeps forcing it on an AVX2 processor.
  EXPECT_EQ(choose(kernel_choice_no_sse2), "Using non-SSE2 code path\n");
  expect_x87();
  EXPECT_EQ(choose(kernel_choice_auto), "Using AVX2 code path\n");
  expect_avx2();
  EXPECT_EQ(choose(kernel_choice_sse2), "Using SSE2 code path\n");
  expect_sse2();
}

TEST_F(processor, avx2_choice_is_refused_without_avx2_and_fma) {
  for (void (*lack)() : {+[] { leaf7_ebx = 0; }, +[] { leaf1_ecx &= ~fma_bit; }, +[] { xcr0 = 1; },
                         +[] { max_leaf = 1; }}) {
    stand_in_avx2_processor();
    lack();
    expect_refused(kernel_choice_avx2, "AVX2 code path requested but not supported by this processor\n");
  }
}

// AVX-512 needs F, DQ and VL on top of all the AVX2 form needs, and the
// operating system must save the opmask and both 512-bit register states;
// the IFMA form needs all that and leaf 7's EBX bit 21.
TEST_F(processor, avx512_tests_need_every_feature_bit_and_the_saved_register_states) {
  struct feature_case {
    const char* what;
    void (*alter)();
    int avx512, ifma;
  } cases[] = {
      {"everything", [] {}, 1, 1},
      {"no IFMA", [] { leaf7_ebx &= ~avx512ifma_bit; }, 1, 0},
      {"no AVX512F", [] { leaf7_ebx &= ~avx512f_bit; }, 0, 0},
      {"no AVX512DQ", [] { leaf7_ebx &= ~avx512dq_bit; }, 0, 0},
      {"no AVX512VL", [] { leaf7_ebx &= ~avx512vl_bit; }, 0, 0},
      {"no AVX2", [] { leaf7_ebx &= ~avx2_bit; }, 0, 0},
      {"no FMA", [] { leaf1_ecx &= ~fma_bit; }, 0, 0},
      {"no OSXSAVE", [] { leaf1_ecx &= ~osxsave_bit; }, 0, 0},
      {"opmask state not saved", [] { xcr0 &= ~uint64_t{0x20}; }, 0, 0},
      {"upper ZMM0-15 not saved", [] { xcr0 &= ~uint64_t{0x40}; }, 0, 0},
      {"ZMM16-31 not saved", [] { xcr0 &= ~uint64_t{0x80}; }, 0, 0},
      {"max leaf 6", [] { max_leaf = 6; }, 0, 0},
  };
  for (const feature_case& c : cases) {
    stand_in_ifma_processor();
    c.alter();
    EXPECT_EQ(cpu_has_avx512(), c.avx512) << c.what;
    EXPECT_EQ(cpu_has_avx512_ifma(), c.ifma) << c.what;
  }
}

TEST_F(processor, avx512_test_agrees_with_the_compilers_view_of_this_processor) {
  cpuid_query = cpuid_hardware;
  xgetbv_query = xgetbv_hardware;
  __builtin_cpu_init();
  const int expected = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                       __builtin_cpu_supports("avx512vl");
  EXPECT_EQ(cpu_has_avx512(), expected);
  EXPECT_EQ(cpu_has_avx512_ifma(), expected && __builtin_cpu_supports("avx512ifma"));
}

// With IFMA the default takes its form; --avx512 forces the form without
// it, --ifma the IFMA form, which is refused where a piece is missing.
TEST_F(processor, ifma_is_the_default_where_it_runs_and_both_128_lane_forms_can_be_forced) {
  stand_in_ifma_processor();
  EXPECT_EQ(choose(kernel_choice_auto), "Using AVX-512 IFMA code path\n");
  expect_ifma();
  EXPECT_EQ(choose(kernel_choice_avx512), "Using AVX-512 code path\n");
  expect_avx512();
  EXPECT_EQ(choose(kernel_choice_avx512_ifma), "Using AVX-512 IFMA code path\n");
  expect_ifma();
  for (void (*lack)() : {+[] { leaf7_ebx &= ~avx512ifma_bit; }, +[] { xcr0 = 0x7; }}) {
    stand_in_ifma_processor();
    lack();
    expect_refused(kernel_choice_avx512_ifma,
                   "AVX-512 IFMA code path requested but not supported by this processor\n");
  }
  stand_in_ifma_processor();
  leaf7_ebx &= ~avx512ifma_bit;
  EXPECT_EQ(choose(kernel_choice_auto), "Using AVX-512 code path\n");
  expect_avx512();
}

// The default takes AVX-512 over AVX2 where it runs, AVX2 where one of its
// pieces is missing; --avx512 and --avx2 each force their own form.
TEST_F(processor, avx512_is_the_default_where_it_runs_and_each_wide_form_can_be_forced) {
  stand_in_avx512_processor();
  EXPECT_EQ(choose(kernel_choice_auto), "Using AVX-512 code path\n");
  expect_avx512();
  EXPECT_EQ(choose(kernel_choice_avx2), "Using AVX2 code path\n");
  expect_avx2();
  EXPECT_EQ(choose(kernel_choice_avx512), "Using AVX-512 code path\n");
  expect_avx512();
  leaf7_ebx &= ~avx512vl_bit;
  EXPECT_EQ(choose(kernel_choice_auto), "Using AVX2 code path\n");
  expect_avx2();
}

TEST_F(processor, avx512_choice_is_refused_without_avx512) {
  for (void (*lack)() : {+[] { leaf7_ebx &= ~avx512dq_bit; }, +[] { xcr0 = 0x7; }, +[] { leaf1_ecx &= ~fma_bit; }}) {
    stand_in_avx512_processor();
    lack();
    expect_refused(kernel_choice_avx512, "AVX-512 code path requested but not supported by this processor\n");
  }
}

// The search start passes the refusal up as status 1, for the driver to end
// the run with.
TEST_F(processor, search_start_returns_1_when_avx2_is_refused) {
  stand_in_avx2_processor();
  leaf7_ebx = 0;
  search_state search;
  search.settings.kernel_choice = kernel_choice_avx2;
  search.settings.mode = mode_factorial;
  search.settings.nmin = 3, search.settings.nmax = 50;
  stream_capture err(stderr);
  const int status = search_start(&search, 0);
  EXPECT_EQ(err.finish(), "AVX2 code path requested but not supported by this processor\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(search.bitmaps.plus_bits, nullptr);  // freed on the way out
}

}  // namespace
