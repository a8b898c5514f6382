// The division of runs of sums by one run of weights: each element its quotient (fill where the
// weight is zero of either sign), on pools of several sizes, nothing between the runs touched;
// and which calls are admitted.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kernel/weights/divide.hpp"
#include "kernel_test_support.hpp"
#include "platform/pool.hpp"

namespace quilt::kernel {
namespace {

using testing_support::same_bits;
using testing_support::untouched;

// Divides three long runs of sums in place by one shared run of weights and compares the bits with
// quotients from a plain loop, on three pool sizes. Marker values between the runs show whether a
// write strayed outside them. The second test calls only the admission check, with small sizes
// whose limits can be worked out by hand.
TEST(ChannelDivision, EveryChannelDividedAndNothingBetweenOnEveryPool) {
  constexpr u64 channels = 3;
  constexpr u64 length = 20'000;  // several units a channel
  constexpr u64 stride = length + 11;
  std::mt19937_64 random(20270104);
  std::uniform_real_distribution<double> values(-4.0, 4.0);
  // No gap follows the last run: 2 * 20011 + 20000 = 60022 elements.
  std::vector<double> sums((channels - 1) * stride + length, untouched<double>());
  std::vector<double> weights(length);
  std::vector<double> expected;
  // Every seventh weight is zero, its sign alternating: 0.0 at 0, -0.0 at 7, 0.0 at 14.
  for (u64 x = 0; x < length; ++x) weights[x] = x % 7 == 0 ? (x % 2 ? -0.0 : 0.0) : values(random);
  for (u64 ch = 0; ch < channels; ++ch) {
    for (u64 x = 0; x < length; ++x) sums[ch * stride + x] = values(random);
  }
  for (u64 ch = 0; ch < channels; ++ch) {
    for (u64 x = 0; x < length; ++x) {
      // -0.0 compares equal to 0.0, so both signs expect the fill.
      expected.push_back(weights[x] != 0.0 ? sums[ch * stride + x] / weights[x] : -2.5);
    }
  }
  for (const std::size_t threads : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
    SCOPED_TRACE(threads);
    const platform::Owned<platform::ThreadPool> pool =
        std::move(platform::ThreadPool::start(platform::PoolConfig{threads}).pool);
    ASSERT_NE(pool.get(), nullptr);
    platform::ThreadPool* const raw = pool.get();
    auto access = [raw]() -> platform::ThreadPool& { return *raw; };
    // The division overwrites its input, so each pool needs a fresh copy of the sums.
    std::vector<double> out = sums;
    ASSERT_TRUE(divide_channels_admits(out.size(), length, channels, length, stride));
    divide_channels<double>(MutView<double>(out.data(), out.size()), ConstView<double>(weights.data(), length),
                            channels, length, stride, -2.5, PoolAccess(access));
    std::vector<double> divided;
    std::vector<double> between;
    for (u64 ch = 0; ch < channels; ++ch) {
      divided.insert(divided.end(), out.begin() + static_cast<std::ptrdiff_t>(ch * stride),
                     out.begin() + static_cast<std::ptrdiff_t>(ch * stride + length));
      if (ch + 1 < channels) {
        between.insert(between.end(), out.begin() + static_cast<std::ptrdiff_t>(ch * stride + length),
                       out.begin() + static_cast<std::ptrdiff_t>((ch + 1) * stride));
      }
    }
    EXPECT_TRUE(same_bits(divided, expected));
    EXPECT_TRUE(same_bits(between, std::vector<double>(between.size(), untouched<double>())));
  }
}

TEST(ChannelDivision, OnlyCallsThatCannotFail) {
  constexpr u64 max = std::numeric_limits<u64>::max();
  // Three runs of 5 set 6 apart end at 2 * 6 + 5 = 17. With no channels or no length, an output of
  // 0 is enough.
  EXPECT_TRUE(divide_channels_admits(2 * 6 + 5, 5, 3, 5, 6));
  EXPECT_TRUE(divide_channels_admits(0, 5, 0, 5, 6));
  EXPECT_TRUE(divide_channels_admits(0, 0, 3, 0, 6));
  // A stride of 4 under a length of 5 makes neighbouring runs share an element.
  EXPECT_FALSE(divide_channels_admits(2 * 4 + 5, 5, 3, 5, 4)) << "runs sharing elements";
  EXPECT_FALSE(divide_channels_admits(2 * 6 + 5, 4, 3, 5, 6)) << "weights short";
  EXPECT_FALSE(divide_channels_admits(2 * 6 + 4, 5, 3, 5, 6)) << "output short";
  // 2 * (max / 2 + 1) is 2^64, which wraps to 0, so the computed end would be 5 and seem to fit.
  EXPECT_FALSE(divide_channels_admits(max, 5, 3, 5, max / 2 + 1)) << "wraps";
}

}  // namespace
}  // namespace quilt::kernel
