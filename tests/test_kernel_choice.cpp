// The processor test through a stand-in CPUID, and the choice of kernel
// form with the line it prints.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "driver/settings.h"
#include "search/kernels/cpu_features.h"
#include "search/kernels/kernel_choice.h"
#include "search/kernels/kernels.h"
#include "support/stream_capture.h"

namespace {

// What the stand-in processor reports, and which leaves were asked for.
uint32_t max_leaf = 0;
uint32_t leaf1_edx = 0;
int queries = 0;
bool asked_leaf1 = false;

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
  }
}

constexpr uint32_t sse2_bit = uint32_t{1} << 26;

class processor : public ::testing::Test {
 protected:
  void SetUp() override {
    cpuid_query = fake_cpuid;
    max_leaf = 0, leaf1_edx = 0, queries = 0, asked_leaf1 = false;
    factorial_kernel = nullptr;
    primorial_kernel = nullptr;
  }
  void TearDown() override {
    cpuid_query = cpuid_hardware;
    factorial_kernel = factorial_kernel_x87;
    primorial_kernel = primorial_kernel_x87;
  }
  // Runs choose_kernels and returns what it printed on stdout.
  std::string choose(int32_t kernel_choice) {
    stream_capture out(stdout);
    EXPECT_EQ(choose_kernels(kernel_choice), 0);
    return out.finish();
  }
  void expect_x87() {
    EXPECT_EQ(factorial_kernel, &factorial_kernel_x87);
    EXPECT_EQ(primorial_kernel, &primorial_kernel_x87);
  }
  void expect_sse2() {
    EXPECT_EQ(factorial_kernel, &factorial_kernel_sse2);
    EXPECT_EQ(primorial_kernel, &primorial_kernel_sse2);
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

TEST_F(processor, forced_sse2_skips_the_processor_test) {
  max_leaf = 0;
  EXPECT_EQ(choose(kernel_choice_sse2), "Using SSE2 code path\n");
  expect_sse2();
  EXPECT_EQ(queries, 0);
}

TEST_F(processor, no_sse2_and_unknown_values_choose_x87_without_asking) {
  max_leaf = 1, leaf1_edx = sse2_bit;
  for (int32_t choice : {int32_t{kernel_choice_no_sse2}, -7, 99, INT32_MIN}) {
    factorial_kernel = factorial_kernel_sse2, primorial_kernel = primorial_kernel_sse2;
    EXPECT_EQ(choose(choice), "Using non-SSE2 code path\n") << choice;
    expect_x87();
  }
  EXPECT_EQ(queries, 0);
}

}  // namespace
