// The compute's floating-point environment: default results whatever the caller's thread state,
// and the caller's state (control and status flags) back afterwards.
#include "platform/float_environment.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cstdint>
#include <limits>

#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace quilt::platform {
namespace {

// The thread's floating-point control and status, read and written directly: the C library's
// <fenv.h> knows the rounding mode and the flags, not flush-to-zero.
#if defined(__x86_64__)
// MXCSR holds both: the six status flags in its low bits, flush-to-zero in bit 15 and
// denormals-are-zero in bit 6.
struct FloatState {
  unsigned mxcsr;
  bool operator==(const FloatState&) const = default;
};
constexpr unsigned status_flags = 0x003F;
constexpr unsigned overflow_flag = 0x0008;
constexpr unsigned flushing = 0x8000 | 0x0040;
constexpr unsigned default_control = 0x1F80;

FloatState read_state() { return FloatState{_mm_getcsr()}; }
void write_state(FloatState state) { _mm_setcsr(state.mxcsr); }
unsigned control_of(FloatState state) { return state.mxcsr & ~status_flags; }
void set_flushing(bool on) { _mm_setcsr(on ? _mm_getcsr() | flushing : _mm_getcsr() & ~flushing); }
// Every status flag cleared but overflow's, which is raised.
void leave_only_overflow_raised() { _mm_setcsr((_mm_getcsr() & ~status_flags) | overflow_flag); }
#else
// FPCR holds the control (flush-to-zero is FZ, bit 24), FPSR the cumulative flags (overflow is
// OFC, bit 2).
struct FloatState {
  std::uint64_t fpcr;
  std::uint64_t fpsr;
  bool operator==(const FloatState&) const = default;
};
constexpr std::uint64_t status_flags = 0x9F;
constexpr std::uint64_t overflow_flag = 0x04;
constexpr std::uint64_t flushing = std::uint64_t{1} << 24;
constexpr std::uint64_t default_control = 0;

FloatState read_state() {
  FloatState state{};
  asm volatile("mrs %0, fpcr" : "=r"(state.fpcr));
  asm volatile("mrs %0, fpsr" : "=r"(state.fpsr));
  return state;
}
void write_state(FloatState state) {
  asm volatile("msr fpcr, %0" : : "r"(state.fpcr));
  asm volatile("msr fpsr, %0" : : "r"(state.fpsr));
}
std::uint64_t control_of(FloatState state) { return state.fpcr; }
void set_flushing(bool on) {
  FloatState state = read_state();
  state.fpcr = on ? state.fpcr | flushing : state.fpcr & ~flushing;
  write_state(state);
}
void leave_only_overflow_raised() {
  FloatState state = read_state();
  state.fpsr = (state.fpsr & ~status_flags) | overflow_flag;
  write_state(state);
}
#endif

// Results that differ between the default environment and one with flush-to-zero (and, on
// x86-64, denormals-are-zero) and rounding toward zero. The operands are volatile so the operations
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
  EXPECT_EQ(std::bit_cast<std::uint64_t>(actual.denormal_product),
            std::bit_cast<std::uint64_t>(expected.denormal_product));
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
  set_flushing(true);
  leave_only_overflow_raised();
  const FloatState caller_state = read_state();

  // The caller's state really changes these results, so the comparison below can fail.
  const Probe under_caller_state = run_probe();
  EXPECT_EQ(under_caller_state.denormal_product, 0.0);
  EXPECT_EQ(under_caller_state.denormal_sum, 0.0);
  EXPECT_LT(under_caller_state.one_tenth, default_results.one_tenth);
  EXPECT_LT(under_caller_state.one_third, default_results.one_third);
  write_state(caller_state);  // drop the flags the probe raised

  Probe inside{};
  {
    const DefaultFloatEnvironment environment;
    inside = run_probe();
  }
  expect_same_bits(inside, default_results);

  // Control and status exactly as the caller left them: the flags raised inside (inexact,
  // underflow, denormal) do not show, the caller's overflow flag is still there.
  EXPECT_EQ(read_state(), caller_state);
  EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
  EXPECT_NE(std::fetestexcept(FE_OVERFLOW), 0);
  EXPECT_EQ(std::fetestexcept(FE_INEXACT | FE_UNDERFLOW), 0);
}

TEST_F(FloatEnvironmentTest, FlagsRaisedInsideDoNotLeakIntoADefaultCaller) {
  std::feclearexcept(FE_ALL_EXCEPT);
  ASSERT_EQ(std::fesetround(FE_TONEAREST), 0);
  set_flushing(false);
  const FloatState caller_state = read_state();

  Probe inside{};
  {
    const DefaultFloatEnvironment environment;
    inside = run_probe();
    // The probe is inexact and underflows; the flags are visible inside the scope ...
    EXPECT_NE(std::fetestexcept(FE_INEXACT), 0);
  }
  expect_same_bits(inside, default_results);
  // ... and gone after it.
  EXPECT_EQ(read_state(), caller_state);
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), 0);
}

TEST_F(FloatEnvironmentTest, NestedScopesRestoreInOrder) {
  ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
  set_flushing(true);
  const FloatState caller_state = read_state();
  {
    const DefaultFloatEnvironment outer;
    {
      const DefaultFloatEnvironment inner;
      expect_same_bits(run_probe(), default_results);
    }
    // The inner scope restores the outer's default state, not the caller's.
    EXPECT_EQ(control_of(read_state()), default_control);
  }
  EXPECT_EQ(read_state(), caller_state);
}

}  // namespace
}  // namespace quilt::platform

#else

TEST(FloatEnvironment, OnlyCheckedOnX86_64AndAArch64) {
  GTEST_SKIP() << "the probes set the control register (MXCSR, FPCR) directly";
}

#endif
