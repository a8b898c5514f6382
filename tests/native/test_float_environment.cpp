// The compute's floating-point environment: default results whatever the caller's thread state,
// and the caller's state (control and status flags) back afterwards.
#include "platform/float_environment.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cstdint>
#include <limits>

#if defined(__x86_64__)
#include <xmmintrin.h>

namespace quilt::platform {
namespace {

constexpr unsigned denormals_are_zero = 0x0040;
constexpr unsigned flush_to_zero = 0x8000;
constexpr unsigned status_flags = 0x003F;
constexpr unsigned overflow_flag = 0x0008;

// Results that differ between the default environment and one with flush-to-zero,
// denormals-are-zero and rounding toward zero. The operands are volatile so the operations
// happen at run time, under whatever state the thread has.
struct Probe {
  double denormal_product;  // a normal number halved into the denormal range: FTZ makes it 0
  double denormal_sum;      // denormal operands: DAZ reads them as 0
  double one_tenth;         // 1/10 rounds up to nearest, down toward zero
  float one_third;          // 1/3 in binary32 rounds up to nearest, down toward zero
};

Probe run_probe() {
  volatile double smallest_normal = std::numeric_limits<double>::min();
  volatile double half = 0.5;
  volatile double smallest_denormal = std::numeric_limits<double>::denorm_min();
  volatile double one = 1.0;
  volatile double ten = 10.0;
  volatile float one_f = 1.0f;
  volatile float three_f = 3.0f;
  return Probe{smallest_normal * half, smallest_denormal + smallest_denormal, one / ten, one_f / three_f};
}

// The same values, computed by the compiler in round-to-nearest with gradual underflow.
constexpr Probe default_results{std::numeric_limits<double>::min() / 2, 2 * std::numeric_limits<double>::denorm_min(),
                                1.0 / 10.0, 1.0f / 3.0f};

void expect_same_bits(const Probe& actual, const Probe& expected) {
  EXPECT_EQ(std::bit_cast<std::uint64_t>(actual.denormal_product), std::bit_cast<std::uint64_t>(expected.denormal_product));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(actual.denormal_sum), std::bit_cast<std::uint64_t>(expected.denormal_sum));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(actual.one_tenth), std::bit_cast<std::uint64_t>(expected.one_tenth));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(actual.one_third), std::bit_cast<std::uint32_t>(expected.one_third));
}

// Gives every test the thread's original environment back, whatever it changed.
class FloatEnvironmentTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(std::fegetenv(&original_), 0); }
  void TearDown() override { std::fesetenv(&original_); }

 private:
  std::fenv_t original_{};
};

TEST_F(FloatEnvironmentTest, DefaultResultsUnderFlushToZeroAndRoundTowardZero) {
  ASSERT_EQ(std::fesetround(FE_TOWARDZERO), 0);
  _mm_setcsr((_mm_getcsr() & ~status_flags) | flush_to_zero | denormals_are_zero | overflow_flag);
  const unsigned caller_mxcsr = _mm_getcsr();

  // The caller's state really changes these results, so the comparison below can fail.
  const Probe under_caller_state = run_probe();
  EXPECT_EQ(under_caller_state.denormal_product, 0.0);
  EXPECT_EQ(under_caller_state.denormal_sum, 0.0);
  EXPECT_LT(under_caller_state.one_tenth, default_results.one_tenth);
  EXPECT_LT(under_caller_state.one_third, default_results.one_third);
  _mm_setcsr(caller_mxcsr);  // drop the flags the probe raised

  Probe inside{};
  {
    const DefaultFloatEnvironment environment;
    inside = run_probe();
  }
  expect_same_bits(inside, default_results);

  // Control and status exactly as the caller left them: the flags raised inside (inexact,
  // underflow, denormal) do not show, the caller's overflow flag is still there.
  EXPECT_EQ(_mm_getcsr(), caller_mxcsr);
  EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
  EXPECT_NE(std::fetestexcept(FE_OVERFLOW), 0);
  EXPECT_EQ(std::fetestexcept(FE_INEXACT | FE_UNDERFLOW), 0);
}

TEST_F(FloatEnvironmentTest, FlagsRaisedInsideDoNotLeakIntoADefaultCaller) {
  std::feclearexcept(FE_ALL_EXCEPT);
  ASSERT_EQ(std::fesetround(FE_TONEAREST), 0);
  _mm_setcsr(_mm_getcsr() & ~(flush_to_zero | denormals_are_zero));
  const unsigned caller_mxcsr = _mm_getcsr();

  Probe inside{};
  {
    const DefaultFloatEnvironment environment;
    inside = run_probe();
    // The probe is inexact and underflows; the flags are visible inside the scope ...
    EXPECT_NE(std::fetestexcept(FE_INEXACT), 0);
  }
  expect_same_bits(inside, default_results);
  // ... and gone after it.
  EXPECT_EQ(_mm_getcsr(), caller_mxcsr);
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), 0);
}

TEST_F(FloatEnvironmentTest, NestedScopesRestoreInOrder) {
  ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
  _mm_setcsr(_mm_getcsr() | flush_to_zero);
  const unsigned caller_mxcsr = _mm_getcsr();
  {
    const DefaultFloatEnvironment outer;
    {
      const DefaultFloatEnvironment inner;
      expect_same_bits(run_probe(), default_results);
    }
    // The inner scope restores the outer's default state, not the caller's.
    EXPECT_EQ(_mm_getcsr() & ~status_flags, 0x1F80u);
  }
  EXPECT_EQ(_mm_getcsr(), caller_mxcsr);
}

}  // namespace
}  // namespace quilt::platform

#else

TEST(FloatEnvironment, OnlyCheckedOnX86_64) { GTEST_SKIP() << "the probes set MXCSR directly"; }

#endif
