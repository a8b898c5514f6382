// The widening of half-precision elements: every binary16 and bfloat16 value becomes the binary32
// value equal to it, whichever conversion this processor uses, and runs apart in memory land
// where they should, nothing between them written.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernel/line_fold/half_widening.hpp"

namespace quilt::kernel {
namespace {

// Every 16-bit pattern, in order.
std::vector<std::uint16_t> every_pattern() {
  std::vector<std::uint16_t> patterns(1u << 16);
  for (std::uint32_t bits = 0; bits < patterns.size(); ++bits) patterns[bits] = static_cast<std::uint16_t>(bits);
  return patterns;
}

// The binary16 value of `bits` from the format's definition, in double (which holds it exactly).
double binary16_value(std::uint16_t bits) {
  const int exponent = (bits >> 10) & 0x1f;
  const int fraction = bits & 0x3ff;
  const double magnitude = exponent == 0x1f ? (fraction == 0 ? std::numeric_limits<double>::infinity()
                                                             : std::numeric_limits<double>::quiet_NaN())
                           : exponent == 0  ? std::ldexp(fraction, -24)
                                            : std::ldexp(1024 + fraction, exponent - 25);
  return (bits & 0x8000) != 0 ? -magnitude : magnitude;
}

// A NaN keeps its sign and payload; only the quiet bit may be set on the way.
::testing::AssertionResult same_value(float widened, std::uint32_t expected_bits) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(widened);
  const bool nan = (expected_bits & 0x7f800000u) == 0x7f800000u && (expected_bits & 0x007fffffu) != 0;
  const std::uint32_t quiet = 0x00400000u;
  if (bits == expected_bits || (nan && (bits | quiet) == (expected_bits | quiet))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << std::hex << "bits " << bits << ", expected " << expected_bits;
}

TEST(HalfWidening, EveryBinary16ValueIsItsBinary32Value) {
  const std::vector<std::uint16_t> patterns = every_pattern();
  std::vector<float> widened(patterns.size());
  std::vector<float> portable(patterns.size());
  widen_halves(patterns.data(), widened.data(), patterns.size(), HalfFormat::binary16);
  widen_binary16_portable(patterns.data(), portable.data(), patterns.size());
  for (std::size_t index = 0; index < patterns.size(); ++index) {
    SCOPED_TRACE(index);
    const std::uint16_t bits = patterns[index];
    std::uint32_t expected = std::bit_cast<std::uint32_t>(static_cast<float>(binary16_value(bits)));
    if (std::isnan(binary16_value(bits))) {
      // Sign, all-ones exponent, the fraction's ten bits at the top of binary32's.
      expected = (static_cast<std::uint32_t>(bits & 0x8000u) << 16) | 0x7f800000u |
                 (static_cast<std::uint32_t>(bits & 0x3ffu) << 13);
    }
    EXPECT_TRUE(same_value(widened[index], expected));
    EXPECT_TRUE(same_value(portable[index], expected));
  }
}

TEST(HalfWidening, EveryBfloat16ValueIsTheBinary32OfItsBitsAbove) {
  const std::vector<std::uint16_t> patterns = every_pattern();
  std::vector<float> widened(patterns.size());
  widen_halves(patterns.data(), widened.data(), patterns.size(), HalfFormat::bfloat16);
  for (std::size_t index = 0; index < patterns.size(); ++index) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(widened[index]), static_cast<std::uint32_t>(patterns[index]) << 16);
  }
}

struct RunsCase {
  const char* name;
  std::uint64_t in_step;
  std::uint64_t out_step;
  std::uint64_t run;
  std::uint64_t runs;
};

const RunsCase runs_cases[] = {
    {"adjacent", 37, 37, 37, 5},  // one widening of all the runs
    {"gaps_in_the_input", 50, 13, 13, 7},
    {"gaps_on_both_sides", 64, 40, 33, 4},  // runs past the vector width, with a tail
    {"short_runs", 9, 5, 3, 6},
};

TEST(HalfWidening, RunsLandAtTheirStepsAndNothingBetweenIsWritten) {
  const float untouched = -123.25f;
  for (const RunsCase& test_case : runs_cases) {
    SCOPED_TRACE(test_case.name);
    std::vector<std::uint16_t> in(test_case.in_step * test_case.runs);
    for (std::size_t index = 0; index < in.size(); ++index) in[index] = static_cast<std::uint16_t>(0x3c00 + index);
    std::vector<float> out(test_case.out_step * test_case.runs, untouched);
    widen_half_runs(in.data(), test_case.in_step, out.data(), test_case.out_step, test_case.run, test_case.runs,
                    HalfFormat::binary16);
    for (std::uint64_t i = 0; i < test_case.runs; ++i) {
      for (std::uint64_t k = 0; k < test_case.out_step; ++k) {
        const float value = out[i * test_case.out_step + k];
        if (k < test_case.run) {
          EXPECT_EQ(value, static_cast<float>(binary16_value(in[i * test_case.in_step + k]))) << i << ", " << k;
        } else {
          EXPECT_EQ(value, untouched) << i << ", " << k;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quilt::kernel
