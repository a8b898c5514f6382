// The coverage map against the fold of grid-many window copies written out plainly: 1 to 3 axes,
// strides below, at and above the patch, uncovered borders, with and without a window, every
// thread count, bit for bit; and the preconditions, checked before the pool or the output is
// touched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernel/support/geometry.hpp"
#include "kernel/weights/coverage.hpp"
#include "kernel_test_support.hpp"
#include "padded_sizes.hpp"
#include "platform/failure.hpp"
#include "sized_pools.hpp"

namespace quilt::kernel {
namespace {

using testing_support::same_bits;
using testing_support::untouched;

// Checks `coverage` against a slow nested-loop sum over generated geometries, comparing bits
// rather than values within a tolerance. `padded_sizes` brings 1 to 3 axes to three, so one loop
// nest yields the expected map and sizes the random window. The first typed test runs a geometry
// with and without a window, computes the expected map once, then compares it with the result from
// each sized pool. The second passes arguments that break one rule and requires a failure that
// leaves the output as it was.
struct CoverageCase {
  const char* name;
  FoldGeometry geometry;  // one channel
};

using testing_support::padded_sizes;
using testing_support::PaddedSizes;

// The definition: from +0.0, patch by patch in decreasing patch number, each adds its window (or
// ones) onto the pixels it covers.
template <class Element>
std::vector<Element> reference_coverage(const FoldGeometry& geometry, const std::vector<Element>* window) {
  const PaddedSizes a = padded_sizes(geometry);
  // Pixels that no patch covers keep this +0.0, so the expected map defines the gaps as well as
  // the sums.
  std::vector<Element> out(a.n[0] * a.n[1] * a.n[2], Element(0));
  const u64 patches = a.g[0] * a.g[1] * a.g[2];
  // The decrement sits in the condition, so the unsigned counter reaches patch 0 and a grid of no
  // patches skips the loop.
  for (u64 p = patches; p-- > 0;) {
    // Splits the patch number into grid coordinates, last axis fastest, and scales them by the
    // strides. With grid 5, 3, 2 and strides 1, 2, 3, patch 17 has coordinates 2, 2, 1 and starts
    // at (2, 4, 3).
    const u64 top[3] = {p / (a.g[1] * a.g[2]) * a.s[0], p / a.g[2] % a.g[1] * a.s[1], p % a.g[2] * a.s[2]};
    for (u64 i = 0; i < a.k[0]; ++i) {
      for (u64 j = 0; j < a.k[1]; ++j) {
        for (u64 l = 0; l < a.k[2]; ++l) {
          const Element term = window ? (*window)[(i * a.k[1] + j) * a.k[2] + l] : Element(1);
          Element& pixel = out[((top[0] + i) * a.n[1] + top[1] + j) * a.n[2] + top[2] + l];
          // Floating-point addition isn't associative, so the order in which patches reach a pixel
          // is part of the expected bits.
          pixel = pixel + term;
        }
      }
    }
  }
  return out;
}

// Magnitudes far apart, so that a sum in another order rounds differently.
template <class Element>
std::vector<Element> random_window(const FoldGeometry& geometry, std::mt19937_64& random) {
  const PaddedSizes a = padded_sizes(geometry);
  std::uniform_int_distribution<int> exponent(-20, 20);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  std::vector<Element> window(a.k[0] * a.k[1] * a.k[2]);
  // Values run from 2^-20 up to about 2^21. The order of the two draws within the call is
  // unspecified, so compilers may produce different windows; the test holds regardless, since both
  // sides use the same one.
  for (Element& value : window) value = static_cast<Element>(std::ldexp(mantissa(random), exponent(random)));
  return window;
}

// Axes are given as size, patch, stride. For example, {13, 3, 5} starts patches at 0, 5 and 10 and
// leaves pixels 3, 4, 8 and 9 uncovered, while {9, 2, 100} has room for one patch.
const CoverageCase coverage_cases[] = {
    {"line_stride_below_patch", FoldGeometry(1, {{17, 4, 3}})},
    {"line_patch_is_image", FoldGeometry(1, {{10, 10, 1}})},
    {"line_stride_above_patch_uncovered_end", FoldGeometry(1, {{13, 3, 5}})},
    {"line_single_pixel", FoldGeometry(1, {{1, 1, 1}})},
    {"line_stride_beyond_image", FoldGeometry(1, {{9, 2, 100}})},
    {"line_frames", FoldGeometry(1, {{4000, 256, 64}})},
    {"plane_mixed", FoldGeometry(1, {{12, 3, 2}, {11, 4, 5}})},
    {"plane_tiles", FoldGeometry(1, {{16, 4, 4}, {16, 4, 4}})},
    {"plane_tall_patch", FoldGeometry(1, {{9, 9, 1}, {20, 7, 3}})},
    {"plane_dense", FoldGeometry(1, {{40, 8, 1}, {33, 8, 1}})},
    {"plane_stride_above_patch", FoldGeometry(1, {{7, 2, 3}, {7, 3, 2}})},
    {"plane_large", FoldGeometry(1, {{300, 16, 8}, {257, 8, 4}})},
    {"plane_patch_nearly_image", FoldGeometry(1, {{64, 60, 3}, {70, 66, 2}})},
    {"volume_mixed", FoldGeometry(1, {{6, 2, 1}, {7, 3, 2}, {8, 4, 3}})},
    {"volume_stride_above_patch", FoldGeometry(1, {{9, 4, 5}, {9, 4, 2}, {9, 4, 4}})},
    {"volume_long_lines", FoldGeometry(1, {{5, 5, 1}, {6, 2, 2}, {40, 9, 7}})},
    {"volume_large", FoldGeometry(1, {{40, 8, 4}, {40, 8, 4}, {40, 8, 4}})},
};

template <class Element>
class CoverageTest : public testing::Test {};

TYPED_TEST_SUITE(CoverageTest, testing_support::ElementTypes, testing_support::ElementNames);

// The map sits between guard elements that must keep their bits.
constexpr u64 guard = 16;

TYPED_TEST(CoverageTest, EqualsTheFoldOfWindowCopiesForEveryThreadCount) {
  using Element = TypeParam;
  std::mt19937_64 random(20261220);
  for (const CoverageCase& test_case : coverage_cases) {
    for (const bool weighted : {false, true}) {
      // Drawn in the unweighted pass too, where it goes unused but still advances the generator.
      const std::vector<Element> window = random_window<Element>(test_case.geometry, random);
      const std::vector<Element> expected = reference_coverage(test_case.geometry, weighted ? &window : nullptr);
      for (std::size_t pool_index = 0; pool_index < testing_support::sized_pool_threads.size(); ++pool_index) {
        SCOPED_TRACE(testing::Message() << test_case.name << (weighted ? ", window, " : ", no window, ")
                                        << testing_support::sized_pool_threads[pool_index] << " threads");
        platform::ThreadPool* pool = testing_support::sized_pool(pool_index);
        ASSERT_NE(pool, nullptr);
        // Prefilled with the marker value, so `coverage` has to overwrite its whole range, gaps
        // included, and can't rely on a zeroed output.
        std::vector<Element> out(expected.size() + 2 * guard, untouched<Element>());
        auto access = [&]() -> platform::ThreadPool& { return *pool; };
        std::optional<ConstView<Element>> window_view;
        if (weighted) window_view.emplace(window.data(), window.size());
        coverage<Element>(MutView<Element>(out.data() + guard, expected.size()), test_case.geometry, window_view,
                          PoolAccess(access));
        EXPECT_TRUE(same_bits(out.data() + guard, expected.data(), expected.size()));
        const std::vector<Element> guards(guard, untouched<Element>());
        EXPECT_TRUE(same_bits(out.data(), guards.data(), guard));
        EXPECT_TRUE(same_bits(out.data() + guard + expected.size(), guards.data(), guard));
      }
    }
  }
}

struct BrokenCase {
  const char* name;
  FoldGeometry geometry;
  // The right length is the product of the image sizes: 4 × 3 = 12 for the output cases, which
  // pass 11 and 13.
  u64 out_length;
  // The right length is the product of the patch sizes: 2 × 2 × 3 = 12 in the last case, which
  // passes 11.
  u64 window_length;
};

// Each breaks one precondition; out_length and window_length are otherwise right.
const BrokenCase broken_cases[] = {
    {"zero_stride", FoldGeometry(1, {{8, 2, 0}}), 8, 2},
    {"zero_patch", FoldGeometry(1, {{8, 0, 1}, {4, 2, 1}}), 32, 0},
    {"patch_beyond_image", FoldGeometry(1, {{4, 2, 1}, {3, 4, 1}}), 12, 8},
    {"two_channels", FoldGeometry(2, {{4, 2, 1}}), 4, 2},
    {"output_too_short", FoldGeometry(1, {{4, 2, 1}, {3, 2, 1}}), 11, 4},
    {"output_too_long", FoldGeometry(1, {{4, 2, 1}, {3, 2, 1}}), 13, 4},
    {"window_too_short", FoldGeometry(1, {{4, 2, 1}, {3, 2, 1}, {5, 3, 2}}), 60, 11},
};

TYPED_TEST(CoverageTest, BrokenPreconditionsFailBeforeThePoolOrTheOutputIsTouched) {
  using Element = TypeParam;
  for (const BrokenCase& test_case : broken_cases) {
    SCOPED_TRACE(test_case.name);
    // Allocated at the case's own length, so the view never claims more memory than exists, even
    // when that length is wrong for the geometry.
    std::vector<Element> out(test_case.out_length, untouched<Element>());
    const std::vector<Element> window(test_case.window_length, Element(1));
    testing_support::expect_failure_before_the_pool("coverage", [&](PoolAccess access) {
      coverage<Element>(MutView<Element>(out.data(), out.size()), test_case.geometry,
                        ConstView<Element>(window.data(), window.size()), access);
    });
    EXPECT_TRUE(same_bits(out, std::vector<Element>(out.size(), untouched<Element>())));
  }
}

}  // namespace
}  // namespace quilt::kernel
