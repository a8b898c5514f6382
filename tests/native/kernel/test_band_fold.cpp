// The band fold: a band's lines from grid rows held in two runs, bit for bit the fold of all the
// patches in one run (fold_nd, tested against the definition), divided as a reconstruction divides.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernel/fold/fold_band.hpp"
#include "kernel/fold/fold_nd.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel_test_support.hpp"
#include "platform/pool.hpp"
#include "sized_pools.hpp"

namespace quilt::kernel {
namespace {

using testing_support::geometry_of;
using testing_support::same_bits;
using testing_support::untouched;

// Checks fold_band against fold_nd on random patches. For each case fold_nd makes the reference
// sums once, on the one-thread pool, and a plain loop divides them by repeating lines of weights.
// The same patches are then cut between grid rows at every possible place, copied into two
// separate runs, and folded by fold_band with and without the division on each pool. Results are
// compared by their bits, not within a tolerance. A second test calls only the admission check,
// with sizes worked out by hand.
struct BandCase {
  const char* name;
  u64 channels;
  std::vector<SpatialAxis> axes;  // {extent, patch, stride}, outermost first
  AxisRange rows;
};

// Bands at either end and inside, grid rows with gaps between them, tall patches cut down to a
// few lines, signals and volumes.
const BandCase band_cases[] = {
    {"signal", 2, {{45, 7, 3}}, AxisRange{4, 40}},
    {"signal_gaps", 1, {{23, 4, 5}}, AxisRange{0, 23}},
    {"planar_inside", 2, {{30, 6, 2}, {11, 4, 3}}, AxisRange{7, 19}},
    {"planar_gaps", 1, {{31, 4, 6}, {9, 3, 2}}, AxisRange{3, 31}},
    {"planar_tall_patches", 1, {{40, 32, 2}, {20, 8, 4}}, AxisRange{30, 35}},
    {"volume", 2, {{14, 4, 2}, {6, 3, 2}, {7, 3, 2}}, AxisRange{3, 12}},
    {"volume_gaps", 1, {{11, 3, 4}, {5, 5, 1}, {9, 4, 5}}, AxisRange{0, 11}},
};

// Each element first draws whether it is zero, and a value is drawn only if it is not. With a
// zero_share of 0.0 no zero is forced.
template <class Element>
std::vector<Element> random_values(std::mt19937_64& random, u64 count, double zero_share) {
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  std::bernoulli_distribution zero(zero_share);
  std::vector<Element> values(count);
  for (Element& element : values) element = zero(random) ? Element(0) : static_cast<Element>(value(random));
  return values;
}

template <class Element>
class BandFoldTest : public testing::Test {};

TYPED_TEST_SUITE(BandFoldTest, testing_support::ElementTypes);

TYPED_TEST(BandFoldTest, EverySplitIsTheFoldInOneRunDividedByTheWeightsGiven) {
  using E = TypeParam;
  // One generator with a fixed seed serves all the cases in turn, so inserting or resizing a case
  // changes the data of those after it. Each element type starts again from the seed.
  std::mt19937_64 random(20261220);
  const std::array<std::size_t, 2> thread_counts{1, 3};
  const auto pools = testing_support::started_pools(thread_counts);
  // A pool that did not start is null, and the accesses below dereference it.
  for (const auto& pool : pools) ASSERT_NE(pool.get(), nullptr);
  for (const BandCase& test_case : band_cases) {
    const FoldGeometry geometry = geometry_of(test_case.channels, test_case.axes);
    u64 row_patches = 1;
    u64 patch_size = 1;
    u64 line = 1;
    for (std::size_t index = 0; index < test_case.axes.size(); ++index) {
      patch_size *= test_case.axes[index].patch;
      // The outermost axis is left out of both products, because the band and the split cut along
      // it. For planar_inside, the inner axis {11, 4, 3} gives 3 grid positions and a line of 11.
      // With patches of 6 x 4 = 24 and 2 channels, a grid row then holds 3 * 2 * 24 = 144
      // elements.
      if (index > 0) row_patches *= grid_positions(test_case.axes[index]), line *= test_case.axes[index].extent;
    }
    const u64 grid_h = grid_positions(test_case.axes[0]);
    const u64 row_length = row_patches * test_case.channels * patch_size;
    const std::vector<E> patches = random_values<E>(random, grid_h * row_length, 0.0);
    const std::vector<E> window = random_values<E>(random, patch_size, 0.0);
    // Three lines of weights, repeated down the band, with zeros where the fill goes.
    const u64 period = 3;
    const std::vector<E> weights = random_values<E>(random, period * line, 0.2);
    const u64 lines = test_case.rows.stop - test_case.rows.first;
    const u64 length = test_case.channels * lines * line;
    const E fill = E(-7.5);

    auto access = [&]() -> platform::ThreadPool& { return *pools[0]; };
    std::vector<E> sums(length, untouched<E>());
    fold_nd<E>(ConstView<E>(patches.data(), patches.size()), MutView<E>(sums.data(), length), geometry,
               ConstView<E>(window.data(), window.size()), test_case.rows, PoolAccess(access));
    std::vector<E> divided = sums;
    for (u64 index = 0; index < length; ++index) {
      const E weight = weights[(index / line % lines) % period * line + index % line];
      divided[index] = weight != E(0) ? sums[index] / weight : fill;
    }

    // Both ends are included: split 0 leaves the head empty, and split grid_h leaves the tail
    // empty.
    for (u64 split = 0; split <= grid_h; ++split) {
      // The runs apart, the tail first in memory: nothing between them is read.
      const std::vector<E> tail(patches.begin() + static_cast<std::ptrdiff_t>(split * row_length), patches.end());
      const std::vector<E> head(patches.begin(), patches.begin() + static_cast<std::ptrdiff_t>(split * row_length));
      const BandPatches<E> runs{ConstView<E>(head.data(), head.size()), ConstView<E>(tail.data(), tail.size()), split};
      // Asserted before the folds, so sizes that are not admitted stop the test here.
      ASSERT_TRUE(fold_band_admits(geometry, test_case.rows, split, head.size(), tail.size(), length, window.size(),
                                   weights.size(), period));
      for (std::size_t index = 0; index < pools.size(); ++index) {
        SCOPED_TRACE(std::string(test_case.name) + ", split " + std::to_string(split) + ", " +
                     std::to_string(thread_counts[index]) + " threads");
        auto pool = [&, index]() -> platform::ThreadPool& { return *pools[index]; };
        std::vector<E> out(length, untouched<E>());
        // Without a division the band must equal the plain sums. The call below repeats it with
        // the weights.
        fold_band<E>(runs, MutView<E>(out.data(), length), geometry, ConstView<E>(window.data(), window.size()),
                     test_case.rows, std::nullopt, PoolAccess(pool));
        EXPECT_TRUE(same_bits(out, sums));
        std::vector<E> averaged(length, untouched<E>());
        fold_band<E>(runs, MutView<E>(averaged.data(), length), geometry, ConstView<E>(window.data(), window.size()),
                     test_case.rows, BandDivision<E>{ConstView<E>(weights.data(), weights.size()), period, fill},
                     PoolAccess(pool));
        EXPECT_TRUE(same_bits(averaged, divided));
      }
    }
  }
}

TEST(BandFoldAdmission, OnlyCallsThatCannotFail) {
  const FoldGeometry planar(1, {SpatialAxis{8, 4, 2}, SpatialAxis{5, 3, 1}});  // 3 x 3 patches of 12
  const u64 row = 3 * 12;
  EXPECT_TRUE(fold_band_admits(planar, AxisRange{1, 7}, 2, 2 * row, row, 6 * 5, u64{12}, u64{2 * 5}, 2));
  EXPECT_TRUE(fold_band_admits(planar, AxisRange{0, 8}, 0, 0, 3 * row, 8 * 5, std::nullopt, std::nullopt, 1));
  // Refused in turn: a band stopping at 9 on an extent of 8, a split at 4 of 3 grid rows, a tail
  // one element too long, a window of 11 for patches of 12, a period of 0, and 9 weights where 2
  // lines of 5 need 10.
  EXPECT_FALSE(fold_band_admits(planar, AxisRange{1, 9}, 2, 2 * row, row, 8 * 5, std::nullopt, std::nullopt, 1));
  EXPECT_FALSE(fold_band_admits(planar, AxisRange{1, 7}, 4, 4 * row, 0, 6 * 5, std::nullopt, std::nullopt, 1));
  EXPECT_FALSE(fold_band_admits(planar, AxisRange{1, 7}, 2, 2 * row, row + 1, 6 * 5, std::nullopt, std::nullopt, 1));
  EXPECT_FALSE(fold_band_admits(planar, AxisRange{1, 7}, 2, 2 * row, row, 6 * 5, u64{11}, std::nullopt, 1));
  EXPECT_FALSE(fold_band_admits(planar, AxisRange{1, 7}, 2, 2 * row, row, 6 * 5, std::nullopt, u64{0}, 0));
  EXPECT_FALSE(fold_band_admits(planar, AxisRange{1, 7}, 2, 2 * row, row, 6 * 5, std::nullopt, u64{9}, 2));
  // A patch of 9 does not fit the extent of 8, so no grid position exists and even empty runs are
  // refused.
  const FoldGeometry wide(1, {SpatialAxis{8, 9, 2}, SpatialAxis{5, 3, 1}});
  EXPECT_FALSE(fold_band_admits(wide, AxisRange{0, 8}, 0, 0, 0, 8 * 5, std::nullopt, std::nullopt, 1));
}

}  // namespace
}  // namespace quilt::kernel
