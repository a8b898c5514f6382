// The fold of columns laid out as torch's unfold gives them, [image][channel][ki][kj][patch]: bit
// for bit the fold (fold_nd, tested against the definition) of the same patches laid out
// [patch][channel][ki][kj] on the padded canvas, cropped to the image, on pools of one and of
// several threads.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernel/fold/fold_columns.hpp"
#include "kernel/fold/fold_nd.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel_test_support.hpp"
#include "platform/pool.hpp"
#include "sized_pools.hpp"

namespace quilt::kernel {
namespace {

using testing_support::same_bits;
using testing_support::untouched;

struct ColumnsCase {
  const char* name;
  ColumnsShape shape;  // images, channels, h, w, kh, kw, sh, sw, pad_h, pad_w
};

// Overlapping patches, strides per axis with padding, gaps between patches, one patch over the
// whole image, padding as wide as the kernel nearly, padding wider than the image (its rows
// summed column by column, not in phases), and images large enough for the pool.
const ColumnsCase columns_cases[] = {
    {"overlapping", {1, 1, 8, 8, 3, 3, 1, 1, 0, 0}},    {"strides_and_padding", {2, 3, 17, 13, 4, 3, 2, 3, 1, 2}},
    {"gaps", {1, 2, 5, 7, 3, 2, 3, 5, 2, 3}},           {"one_patch", {1, 2, 9, 9, 9, 9, 1, 1, 0, 0}},
    {"wide_padding", {1, 3, 11, 12, 6, 5, 1, 1, 5, 4}}, {"padding_past_the_image", {1, 2, 3, 2, 5, 6, 2, 3, 4, 3}},
    {"pool", {2, 2, 200, 190, 8, 8, 4, 1, 3, 2}},       {"pool_strided", {1, 3, 150, 170, 8, 8, 4, 4, 2, 2}},
};

template <class Element>
std::vector<Element> random_values(std::mt19937_64& random, u64 count) {
  std::normal_distribution<double> value(0.0, 1.0);
  std::uniform_int_distribution<int> exponent(-6, 6);
  std::vector<Element> values(count);
  // Magnitudes over many orders: a sum in another order rounds differently.
  for (Element& element : values) element = static_cast<Element>(value(random) * std::pow(10.0, exponent(random)));
  return values;
}

template <class Element>
class ColumnsFoldTest : public testing::Test {};

TYPED_TEST_SUITE(ColumnsFoldTest, testing_support::ElementTypes);

TYPED_TEST(ColumnsFoldTest, IsTheFoldOfTheSamePatchesCropped) {
  using Element = TypeParam;
  std::mt19937_64 random(20270104);
  const auto pools = testing_support::started_pools(std::array<std::size_t, 2>{1, 4});
  for (const auto& pool : pools) ASSERT_NE(pool.get(), nullptr);
  for (const ColumnsCase& test_case : columns_cases) {
    const ColumnsShape& shape = test_case.shape;
    const std::optional<ColumnsCounts> counts = columns_counts(shape);
    ASSERT_TRUE(counts.has_value()) << test_case.name;
    const u64 patches = counts->grid_h * counts->grid_w;
    const u64 per_patch = shape.channels * shape.kernel_h * shape.kernel_w;
    const std::vector<Element> columns = random_values<Element>(random, counts->columns_length);
    // The reference: each image's patches [p][c][ki][kj] folded on the padded canvas, cropped.
    const u64 canvas_h = shape.height + 2 * shape.pad_h;
    const u64 canvas_w = shape.width + 2 * shape.pad_w;
    const FoldGeometry canvas(shape.channels, {SpatialAxis{canvas_h, shape.kernel_h, shape.stride_h},
                                               SpatialAxis{canvas_w, shape.kernel_w, shape.stride_w}});
    std::vector<Element> expected(counts->out_length);
    for (u64 n = 0; n < shape.images; ++n) {
      std::vector<Element> by_patch(patches * per_patch);
      for (u64 row = 0; row < per_patch; ++row) {
        for (u64 p = 0; p < patches; ++p) by_patch[p * per_patch + row] = columns[(n * per_patch + row) * patches + p];
      }
      std::vector<Element> folded(shape.channels * canvas_h * canvas_w);
      auto access = [&]() -> platform::ThreadPool& { return *pools[0]; };
      fold_nd<Element>(ConstView<Element>(by_patch.data(), by_patch.size()),
                       MutView<Element>(folded.data(), folded.size()), canvas, std::nullopt, AxisRange{0, canvas_h},
                       PoolAccess(access));
      for (u64 c = 0; c < shape.channels; ++c) {
        for (u64 y = 0; y < shape.height; ++y) {
          for (u64 x = 0; x < shape.width; ++x) {
            expected[((n * shape.channels + c) * shape.height + y) * shape.width + x] =
                folded[(c * canvas_h + y + shape.pad_h) * canvas_w + x + shape.pad_w];
          }
        }
      }
    }
    for (auto& pool : pools) {
      SCOPED_TRACE(std::string(test_case.name) + ", " + std::to_string(pool->thread_count()) + " threads");
      auto access = [&]() -> platform::ThreadPool& { return *pool; };
      std::vector<Element> out(counts->out_length, untouched<Element>());
      fold_columns<Element>(ConstView<Element>(columns.data(), columns.size()),
                            MutView<Element>(out.data(), out.size()), shape, PoolAccess(access));
      EXPECT_TRUE(same_bits(out, expected));
    }
  }
}

TEST(ColumnsFoldAdmission, CountsAndViewsThatDoNotMatchAreRefusedBeforeTouchingAnything) {
  const ColumnsShape shape{2, 3, 5, 6, 2, 3, 1, 2, 1, 0};  // a 6 x 2 grid on the 7 x 6 canvas
  const std::optional<ColumnsCounts> counts = columns_counts(shape);
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->grid_h, 6u);
  EXPECT_EQ(counts->grid_w, 2u);
  EXPECT_EQ(counts->columns_length, 2u * 3 * 2 * 3 * 12);
  EXPECT_EQ(counts->out_length, 2u * 3 * 5 * 6);
  ColumnsShape larger_kernel = shape;
  larger_kernel.kernel_h = 8;
  EXPECT_EQ(columns_counts(larger_kernel), std::nullopt);
  ColumnsShape no_stride = shape;
  no_stride.stride_w = 0;
  EXPECT_EQ(columns_counts(no_stride), std::nullopt);
  ColumnsShape huge = shape;
  huge.images = u64{1} << 40;
  huge.channels = u64{1} << 30;
  EXPECT_EQ(columns_counts(huge), std::nullopt);
  ColumnsShape huge_padding = shape;
  huge_padding.pad_w = u64{1} << 63;
  EXPECT_EQ(columns_counts(huge_padding), std::nullopt);

  const std::vector<double> columns(counts->columns_length, 1.0);
  std::vector<double> out(counts->out_length, untouched<double>());
  testing_support::expect_failure_before_the_pool("fold_columns", [&](PoolAccess access) {
    fold_columns<double>(ConstView<double>(columns.data(), columns.size() - 1), MutView<double>(out.data(), out.size()),
                         shape, access);
  });
  EXPECT_TRUE(same_bits(out, std::vector<double>(out.size(), untouched<double>())));
}

}  // namespace
}  // namespace quilt::kernel
