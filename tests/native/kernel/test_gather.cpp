// The row gather: worked examples, the summation order, the edge cases of the grid, the failures a
// row can end with, and a comparison against an independent scatter over random geometries.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kernel/support/gather.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel_test_support.hpp"
#include "platform/failure.hpp"

namespace quilt::kernel {
namespace {

constexpr u64 u64_max = std::numeric_limits<u64>::max();

using testing_support::bits_of;
using testing_support::same_bits;
using testing_support::untouched;

// The grid is the geometry's own (FoldGrid(geometry)) unless a test gives another.
template <class Element>
RowContext<Element> context_for(const FoldGeometry& geometry, FoldGrid grid, const std::vector<Element>& patches,
                                const std::optional<std::vector<Element>>& window) {
  std::optional<ConstView<Element>> window_view;
  if (window) window_view = ConstView<Element>(window->data(), window->size());
  return RowContext<Element>{geometry, grid, ConstView<Element>(patches.data(), patches.size()), window_view};
}

// Every row of the output, gathered in order into a buffer that starts out untouched().
template <class Element>
std::vector<Element> gather_all(const FoldGeometry& geometry, const std::vector<Element>& patches,
                                const std::optional<std::vector<Element>>& window) {
  const RowContext<Element> context = context_for(geometry, FoldGrid(geometry), patches, window);
  std::vector<Element> out(geometry.channels() * geometry.height() * geometry.width(), untouched<Element>());
  for (u64 i = 0; i < geometry.channels() * geometry.height(); ++i) {
    gather_row(context, i, MutView<Element>(out.data() + i * geometry.width(), geometry.width()));
  }
  return out;
}

// 1, 2, ..., count.
template <class Element>
std::vector<Element> counting(u64 count) {
  std::vector<Element> values(count);
  for (u64 index = 0; index < count; ++index) values[index] = static_cast<Element>(index + 1);
  return values;
}

template <class Element>
class GatherTest : public testing::Test {};

TYPED_TEST_SUITE(GatherTest, testing_support::ElementTypes, testing_support::ElementNames);

// ---------------------------------------------------------------------------------------------
// Complete outputs

template <class Element>
struct OutputCase {
  const char* name;
  FoldGeometry geometry;
  std::vector<Element> patches;
  std::optional<std::vector<Element>> window;
  std::vector<Element> expected;  // all c·h·w elements
};

template <class Element>
std::vector<OutputCase<Element>> output_cases() {
  using E = Element;
  const FoldGeometry three_by_three(1, {{3, 2, 1}, {3, 2, 1}});  // grid 2 × 2, patch p = [[4p+1, 4p+2], [4p+3, 4p+4]]
  const std::vector<E> sixteen = counting<E>(16);
  const std::vector<E> three_by_three_plain{1, 7, 6, 12, 34, 22, 11, 27, 16};

  // Large enough that adding 1 to it is lost in rounding, in either precision.
  const E big = sizeof(E) == 4 ? E(1e8) : E(1e17);
  std::vector<E> cancelling(9, E(0));
  cancelling[6] = big;   // patch 2, kx = 0
  cancelling[4] = -big;  // patch 1, kx = 1
  cancelling[2] = E(1);  // patch 0, kx = 2

  std::vector<E> surplus = sixteen;
  surplus.resize(24, std::numeric_limits<E>::quiet_NaN());

  const E negative_zero = -E(0);

  return {
      {"three_by_three", three_by_three, sixteen, std::nullopt, three_by_three_plain},
      {"three_by_three_with_window",
       three_by_three,
       sixteen,
       std::vector<E>{1, 0.5, 0.25, 2},
       {1, 6, 3, 9.75, 27.75, 23, 2.75, 27.75, 32}},
      // Element 2 sees 1e17, −1e17 and 1 from patches 2, 1, 0 in that order: ((0 + 1e17) − 1e17) + 1 = 1.
      // Increasing patch order would round the 1 away first and give 0.
      {"terms_in_decreasing_patch_number",
       FoldGeometry(1, {{1, 1, 1}, {5, 3, 1}}),
       cancelling,
       std::nullopt,
       {0, 0, 1, 0, 0}},
      // Positions at rows 0 and 3; row 2 falls between them, row 5 beyond the last one.
      {"gaps_and_uncovered_border",
       FoldGeometry(1, {{6, 2, 3}, {1, 1, 1}}),
       {1, 2, 3, 4},
       std::nullopt,
       {1, 2, 0, 3, 4, 0}},
      {"negative_zero_terms_give_positive_zero", three_by_three, std::vector<E>(16, negative_zero), std::nullopt,
       std::vector<E>(9, E(0))},
      {"negative_zero_products_give_positive_zero", three_by_three, sixteen, std::vector<E>(4, negative_zero),
       std::vector<E>(9, E(0))},
      // Zero-extent patches cover nothing; the empty views are never read.
      {"zero_patch_height", FoldGeometry(1, {{2, 0, 1}, {3, 2, 1}}), {}, std::vector<E>{}, std::vector<E>(6, E(0))},
      {"zero_patch_width", FoldGeometry(2, {{2, 2, 1}, {2, 0, 1}}), {}, std::nullopt, std::vector<E>(8, E(0))},
      // Patches 4 and 5 exist but lie beyond the grid: NaN there would show if they were read.
      {"surplus_patches_never_read", three_by_three, surplus, std::nullopt, three_by_three_plain},
      // ph = 3 > h = 2: grid_h wraps to 0, so only py·sh ≤ y bounds the vertical range and the
      // patches hang over the bottom edge. grid_w = 2, patch p starts at 3p.
      //   (0,0): p0 ky0 -> 1      (0,1): p1 ky0 -> 4
      //   (1,0): p2 ky0 + p0 ky1 -> 7 + 2   (1,1): p3 ky0 + p1 ky1 -> 10 + 5
      {"patch_taller_than_image",
       FoldGeometry(1, {{2, 3, 1}, {2, 1, 1}}),
       counting<E>(12),
       std::nullopt,
       {1, 4, 9, 15}},
      // pw = 3 > w = 2: grid_w wraps to 0, so p = py·0 + px and both image rows read the same
      // patches. grid_h = 2, patch p starts at 3p.
      //   column 0: p0 kx0 -> 1     column 1: p1 kx0 + p0 kx1 -> 4 + 2
      {"patch_wider_than_image", FoldGeometry(1, {{2, 1, 1}, {2, 3, 1}}), counting<E>(6), std::nullopt, {1, 6, 1, 6}},
  };
}

TYPED_TEST(GatherTest, ComputesWholeOutputs) {
  using E = TypeParam;
  for (const OutputCase<E>& output_case : output_cases<E>()) {
    SCOPED_TRACE(output_case.name);
    EXPECT_TRUE(
        same_bits(gather_all(output_case.geometry, output_case.patches, output_case.window), output_case.expected));
  }
}

// A patch size c·ph·pw beyond 64 bits does not by itself make a term fail: patch 0 starts at 0
// whatever the size, and here its first element is inside the view.
TYPED_TEST(GatherTest, OversizedPatchSizeStillReadsPatchZero) {
  using E = TypeParam;
  const FoldGeometry geometry(u64{1} << 63, {{1, 2, 1}, {1, 1, 1}});  // c·ph·pw = 2^64
  const std::vector<E> patches{E(5)};
  const RowContext<E> context = context_for<E>(geometry, FoldGrid(geometry), patches, std::nullopt);
  std::vector<E> row(1, untouched<E>());
  gather_row(context, 0, MutView<E>(row.data(), row.size()));
  EXPECT_TRUE(same_bits(row, std::vector<E>{5}));
}

// ---------------------------------------------------------------------------------------------
// Failures

template <class Element>
struct RowFailureCase {
  const char* name;
  FoldGeometry geometry;
  std::optional<FoldGrid> grid;  // when not derived from the geometry
  u64 patches_length;            // the patches hold 1, 2, ..., patches_length
  std::optional<std::vector<Element>> window;
  u64 row;
  u64 row_length;
  std::vector<Element> stored;  // the columns written before the failing one
  std::string_view message;
};

template <class Element>
std::vector<RowFailureCase<Element>> row_failure_cases() {
  using E = Element;
  const FoldGeometry three_by_three(1, {{3, 2, 1}, {3, 2, 1}});
  // c = 2, h = 4, w = 5, 2 × 2 patches, strides 1 and 2: grid 3 × 2 needs 6 patches, 5 given (40
  // elements). Patch p, channel 0 starts at 8p.
  const FoldGeometry five_of_six(2, {{4, 2, 1}, {5, 2, 2}});
  return {
      // Row 2: column 0 sums patches 4 and 2 (33 + 19), column 1 likewise (34 + 20); column 2's
      // first term is patch 5.
      {"missing_patch_row_2",
       five_of_six,
       std::nullopt,
       40,
       std::nullopt,
       2,
       5,
       {52, 54},
       "index out of bounds: the len is 40 but the index is 40"},
      {"missing_patch_row_3",
       five_of_six,
       std::nullopt,
       40,
       std::nullopt,
       3,
       5,
       {35, 36},
       "index out of bounds: the len is 40 but the index is 42"},
      {"no_patches",
       three_by_three,
       std::nullopt,
       0,
       std::nullopt,
       0,
       3,
       {},
       "index out of bounds: the len is 0 but the index is 0"},
      // Row 1, column 0 needs window indices 0 and 2; column 1 reaches index 3.
      {"short_window",
       three_by_three,
       std::nullopt,
       16,
       std::vector<E>{1, 0.5, 0.25},
       1,
       3,
       {9.75},
       "index out of bounds: the len is 3 but the index is 3"},
      {"zero_height",
       FoldGeometry(1, {{0, 2, 1}, {3, 2, 1}}),
       FoldGrid({2, 2}),
       16,
       std::nullopt,
       0,
       3,
       {},
       "attempt to divide by zero"},
      {"zero_vertical_stride",
       FoldGeometry(1, {{3, 2, 0}, {3, 2, 1}}),
       FoldGrid({2, 2}),
       16,
       std::nullopt,
       1,
       3,
       {},
       "attempt to divide by zero"},
      {"zero_horizontal_stride",
       FoldGeometry(1, {{3, 2, 1}, {3, 2, 0}}),
       FoldGrid({2, 2}),
       16,
       std::nullopt,
       1,
       3,
       {},
       "attempt to divide by zero"},
      // pw = 2 > w = 1 with sw = 2: grid_w = (2^64 − 1) / 2 + 1 = 2^63. Row 1's only term is
      // patch 2^63, at 2^63 · 2 = 2^64, which modulo 2^64 would be element 0 of the view.
      {"index_wrapping_into_the_view",
       FoldGeometry(1, {{2, 1, 1}, {1, 2, 2}}),
       std::nullopt,
       4,
       std::nullopt,
       1,
       1,
       {},
       "index out of bounds: the len is 4 but the index is 18446744073709551616"},
      // ph = pw = 2^32: the patch size is 2^64, grid_w = 2^64 − 2^32 + 2. Row 1's first term is
      // patch grid_w (py = 1, px = 0): index (2^64 − 2^32 + 2) · 2^64.
      {"patch_size_beyond_64_bits",
       FoldGeometry(1, {{2, u64{1} << 32, 1}, {1, u64{1} << 32, 1}}),
       std::nullopt,
       0,
       std::nullopt,
       1,
       1,
       {},
       "index out of bounds: the len is 0 but the index is 340282366841710300986003757985643364352"},
      // Patch 2^63 of size 2^120 starts at 2^183: the message saturates at 2^128 − 1.
      {"index_beyond_128_bits",
       FoldGeometry(u64{1} << 40, {{2, u64{1} << 40, 1}, {1, u64{1} << 40, 1}}),
       FoldGrid({2, u64{1} << 63}),
       0,
       std::nullopt,
       1,
       1,
       {},
       "index out of bounds: the len is 0 but the index is 340282366920938463463374607431768211455"},
  };
}

TYPED_TEST(GatherTest, FailingRowKeepsOldContentsFromTheFailingColumnOn) {
  using E = TypeParam;
  for (const RowFailureCase<E>& failure_case : row_failure_cases<E>()) {
    SCOPED_TRACE(failure_case.name);
    const std::vector<E> patches = counting<E>(failure_case.patches_length);
    const FoldGrid grid = failure_case.grid ? *failure_case.grid : FoldGrid(failure_case.geometry);
    const RowContext<E> context = context_for(failure_case.geometry, grid, patches, failure_case.window);
    std::vector<E> row(failure_case.row_length, untouched<E>());
    try {
      gather_row(context, failure_case.row, MutView<E>(row.data(), row.size()));
      ADD_FAILURE() << "the row did not fail";
    } catch (const platform::InternalFailure& failure) {
      EXPECT_EQ(std::string_view(failure.message()), failure_case.message);
    }
    std::vector<E> expected = failure_case.stored;
    expected.resize(failure_case.row_length, untouched<E>());
    EXPECT_TRUE(same_bits(row, expected));
  }
}

// The report points at the checked read in the row gather, not at the helper that formats it.
TEST(GatherReport, NamesTheReadInTheRowGather) {
  const FoldGeometry geometry(1, {{3, 2, 1}, {3, 2, 1}});
  const std::vector<double> patches;  // l = 0
  const RowContext<double> context = context_for<double>(geometry, FoldGrid(geometry), patches, std::nullopt);
  std::vector<double> row(3);
  testing::internal::CaptureStderr();
  EXPECT_THROW(gather_row(context, 0, MutView<double>(row.data(), row.size())), platform::InternalFailure);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find(") panicked at src/kernel/support/gather.cpp:"), std::string::npos) << report;
  EXPECT_NE(report.find("\nindex out of bounds: the len is 0 but the index is 0\n"), std::string::npos) << report;
}

// ---------------------------------------------------------------------------------------------
// covering_range

// The positions p < count (unbounded for count = 0, the wrapped grid size) with
// p·s ≤ pos ≤ p·s + k − 1, found by trying them all.
std::optional<CoveringRange> covering_positions(u64 pos, u64 k, u64 s, u64 count) {
  std::optional<CoveringRange> found;
  for (u64 p = 0; p * s <= pos && (count == 0 || p < count); ++p) {
    if (k > 0 && pos <= p * s + k - 1) {
      if (!found) found = CoveringRange{p, p};
      found->hi = p;
    }
  }
  return found;
}

TEST(CoveringRange, MatchesTheCoveringPositions) {
  for (u64 count = 0; count <= 6; ++count) {
    for (u64 s = 1; s <= 4; ++s) {
      for (u64 k = 0; k <= 5; ++k) {
        for (u64 pos = 0; pos <= 14; ++pos) {
          SCOPED_TRACE(testing::Message() << "pos " << pos << " k " << k << " s " << s << " count " << count);
          const CoveringRange range = covering_range(pos, k, s, count);
          const std::optional<CoveringRange> expected = covering_positions(pos, k, s, count);
          if (!expected) {
            EXPECT_TRUE(range.empty()) << range.lo << ".." << range.hi;
          } else {
            EXPECT_EQ(range.lo, expected->lo);
            EXPECT_EQ(range.hi, expected->hi);
          }
        }
      }
    }
  }
}

TEST(CoveringRange, ExtremeCoordinates) {
  // pos + 1 − k would need 65 bits here; a zero extent covers nothing.
  EXPECT_TRUE(covering_range(u64_max, 0, 1, 0).empty());
  const CoveringRange last = covering_range(u64_max, 1, 1, 0);
  EXPECT_EQ(last.lo, u64_max);
  EXPECT_EQ(last.hi, u64_max);
  const CoveringRange wide = covering_range(u64_max - 1, u64_max, 3, 0);
  EXPECT_EQ(wide.lo, 0u);
  EXPECT_EQ(wide.hi, (u64_max - 1) / 3);
}

TEST(CoveringRange, ZeroStrideFails) {
  try {
    static_cast<void>(covering_range(3, 2, 0, 4));
    ADD_FAILURE() << "no failure";
  } catch (const platform::InternalFailure& failure) {
    EXPECT_EQ(std::string_view(failure.message()), "attempt to divide by zero");
  }
}

// ---------------------------------------------------------------------------------------------
// Against an independent scatter

// Adds every patch, from the highest patch number down, onto an image of +0.0: each element
// then receives its terms in decreasing patch number, as the gather must sum them. Only for
// patches that fit the image (ph ≤ h, pw ≤ w) and at least grid_h·grid_w patches.
template <class Element>
std::vector<Element> scatter_reference(const FoldGeometry& g, const std::vector<Element>& patches,
                                       const std::optional<std::vector<Element>>& window) {
  const FoldGrid grid(g);
  const u64 c = g.channels();
  const u64 h = g.height();
  const u64 w = g.width();
  const u64 ph = g.patch_height();
  const u64 pw = g.patch_width();
  std::vector<Element> out(c * h * w, Element(0));
  for (u64 p = grid.rows() * grid.columns(); p-- > 0;) {
    const u64 top = (p / grid.columns()) * g.vertical_stride();
    const u64 left = (p % grid.columns()) * g.horizontal_stride();
    for (u64 ch = 0; ch < c; ++ch) {
      for (u64 ky = 0; ky < ph; ++ky) {
        for (u64 kx = 0; kx < pw; ++kx) {
          Element term = patches[((p * c + ch) * ph + ky) * pw + kx];
          if (window) term = term * (*window)[ky * pw + kx];
          Element& target = out[(ch * h + top + ky) * w + left + kx];
          target = target + term;
        }
      }
    }
  }
  return out;
}

// Values spread over many binades, both signs, some signed zeros, so that the order and the
// rounding of every operation show in the result.
template <class Element>
Element random_value(std::mt19937_64& random) {
  std::uniform_int_distribution<int> kind(0, 19);
  std::uniform_int_distribution<int> exponent(-24, 24);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  const int chosen = kind(random);
  if (chosen == 0) return Element(0);
  if (chosen == 1) return -Element(0);
  const Element magnitude = static_cast<Element>(std::ldexp(mantissa(random), exponent(random)));
  return chosen % 2 == 0 ? magnitude : -magnitude;
}

TYPED_TEST(GatherTest, MatchesIndependentScatter) {
  using E = TypeParam;
  std::mt19937_64 random(sizeof(E) * 7919);
  auto between = [&](u64 low, u64 high) { return std::uniform_int_distribution<u64>(low, high)(random); };
  for (int round = 0; round < 400; ++round) {
    const u64 c = between(1, 3);
    const u64 ph = between(0, 4);
    const u64 pw = between(0, 4);
    const u64 h = ph + between(0, 6);
    const u64 w = std::max<u64>(1, pw + between(0, 6));
    const u64 sh = between(1, 4);
    const u64 sw = between(1, 4);
    const FoldGeometry g(c, {{h, ph, sh}, {w, pw, sw}});
    const FoldGrid grid(g);
    const u64 patch_count = grid.rows() * grid.columns();
    const u64 patch_size = g.channels() * g.patch_height() * g.patch_width();
    std::vector<E> patches(patch_count * patch_size);
    for (E& value : patches) value = random_value<E>(random);
    // Surplus patches are NaN: reading one would show.
    patches.resize((patch_count + between(0, 2)) * patch_size, std::numeric_limits<E>::quiet_NaN());
    std::optional<std::vector<E>> window;
    if (round % 2 == 1) {
      window.emplace(g.patch_height() * g.patch_width());
      for (E& value : *window) value = random_value<E>(random);
    }
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << g << (window ? " with window" : ""));
    ASSERT_TRUE(same_bits(gather_all(g, patches, window), scatter_reference(g, patches, window)));
  }
}

}  // namespace
}  // namespace quilt::kernel
