// The lengths the kernel asks of an operation's views, worked out from the sizes alone: the
// checked arithmetic every layer shares, and the fold's and the band fold's lengths, each exact up
// to the last element that fits in 64 bits and refused one past it.
#include <gtest/gtest.h>

#include <initializer_list>
#include <limits>
#include <optional>
#include <vector>

#include "kernel/fold/fold_band.hpp"
#include "kernel/fold/fold_nd.hpp"
#include "kernel/fold/frame_counts.hpp"
#include "kernel/support/checked_math.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel/unfold/unfold.hpp"
#include "kernel/weights/coverage.hpp"
#include "kernel/weights/divide.hpp"

namespace quilt::kernel {
namespace {

constexpr u64 u64_max = std::numeric_limits<u64>::max();
constexpr u64 third_of_max = u64_max / 3;  // 2^64 − 1 is a multiple of 3: three of these fit exactly

// One call per case: `computed` is evaluated while the table is being built, so a mismatch is
// reported only by the case's name and the two values. An empty `expected` means the result must
// be refused because it does not fit in 64 bits.
struct ArithmeticCase {
  const char* name;
  std::optional<u64> computed;
  std::optional<u64> expected;
};

// Multiplication order is part of the contract here. A zero met before the product overflows makes
// the result 0, while a zero met after the overflow does not bring it back.
TEST(CheckedMath, ExactUpToTheLastValueThatFitsAndLeftToRight) {
  const std::vector<u64> wide_after_zero{0, u64{1} << 63};
  // The factor has to enter before the sizes for this to be refused with factor 2: 2 · 2^63 = 2^64
  // already overflows. Taking the sizes first would give 2^63 · 0 = 0, and the factor would then
  // be harmless.
  const std::vector<u64> wide_before_zero{u64{1} << 63, 0};
  const std::vector<u64> squares{u64{1} << 32, u64{1} << 32};
  const std::vector<u64> small{3, 5};
  // Pairs on either side of the limit: 2^32 · (2^32 − 1) = 2^64 − 2^32 fits, and 2^32 · 2^32 =
  // 2^64 is the first value that does not. The volume of no sizes is the factor alone, as for an
  // empty product.
  const ArithmeticCase cases[] = {
      {"product_fits_exactly", checked_product(u64{1} << 32, (u64{1} << 32) - 1), u64_max - ((u64{1} << 32) - 1)},
      {"product_one_past", checked_product(u64{1} << 32, u64{1} << 32), std::nullopt},
      {"product_of_max_by_one", checked_product(u64_max, 1), u64_max},
      {"zero_first_keeps_later_factors_from_overflowing", checked_product(0, u64{1} << 63, 4), u64{0}},
      {"zero_last_does_not_rescue_an_overflow", checked_product(u64{1} << 63, 4, 0), std::nullopt},
      {"sum_fits_exactly", checked_sum(u64_max - 1, 1), u64_max},
      {"sum_one_past", checked_sum(u64_max, 1), std::nullopt},
      {"sum_of_three", checked_sum(1, 2, 3), u64{6}},
      {"volume_of_nothing_is_the_factor", checked_volume({}, 7), u64{7}},
      {"volume_times_factor", checked_volume(small, 2), u64{30}},
      {"volume_one_past", checked_volume(squares), std::nullopt},
      {"volume_zero_size_first", checked_volume(wide_after_zero, 4), u64{0}},
      {"volume_zero_size_last", checked_volume(wide_before_zero, 2), std::nullopt},
  };
  for (const ArithmeticCase& test_case : cases) {
    EXPECT_EQ(test_case.computed, test_case.expected) << test_case.name;
  }
  // These receive the results through the last argument. They are compared only after a call that
  // returned true, so nothing here fixes what a refused call leaves in them.
  u64 product = 0;
  u64 sum = 0;
  EXPECT_TRUE(product_fits(third_of_max, 3, product));
  EXPECT_EQ(product, u64_max);
  // One more than a third of the maximum gives 3 · (third_of_max + 1) = 2^64 + 2, which no longer
  // fits.
  EXPECT_FALSE(product_fits(third_of_max + 1, 3, product));
  EXPECT_TRUE(sum_fits(u64_max - 5, 5, sum));
  EXPECT_EQ(sum, u64_max);
  EXPECT_FALSE(sum_fits(u64_max - 5, 6, sum));
}

// `rows` is half-open: {2, 5} stands for the three rows 2, 3 and 4. An empty `expected` means the
// geometry or the rows must be refused as a whole, with no partial lengths.
struct FoldLengthsCase {
  const char* name;
  FoldGeometry geometry;
  AxisRange rows;
  std::optional<FoldNdLengths> expected;  // {grid, patches, out, window}
};

TEST(FoldNdLengths, EveryViewsLengthOrNothing) {
  // Each axis has (size − patch) / stride + 1 positions, rounded down: (6 − 3) / 2 + 1 = 2 and (7
  // − 2) / 1 + 1 = 6, so 12 patches. Row 5 is covered by none of them and still counts in the
  // output length.
  const FoldGeometry planar(2, {{6, 3, 2}, {7, 2, 1}});             // grid 2 × 6, patches of 2 × 3 × 2
  const FoldGeometry volume(1, {{4, 2, 2}, {5, 3, 1}, {6, 2, 2}});  // grid 2 × 3 × 3, patches of 12
  const FoldGeometry filling_signal(third_of_max, {{3, 3, 1}});     // one patch as long as the signal
  // Only the output length follows `rows`: for rows 2 to 5 it is 2 · 3 · 7 = 42, while the patches
  // stay at 12 · 12 = 144, those of the whole grid. An empty range within the image is accepted
  // with an output of 0, but a reversed range or one ending past the image is refused.
  const FoldLengthsCase cases[] = {
      {"planar", planar, {0, 6}, FoldNdLengths{12, 12 * 12, 2 * 6 * 7, 6}},
      {"planar_rows", planar, {2, 5}, FoldNdLengths{12, 12 * 12, 2 * 3 * 7, 6}},
      {"planar_no_rows", planar, {6, 6}, FoldNdLengths{12, 12 * 12, 0, 6}},
      {"signal", FoldGeometry(3, {{10, 4, 3}}), {0, 10}, FoldNdLengths{3, 3 * 3 * 4, 3 * 10, 4}},
      {"volume", volume, {1, 3}, FoldNdLengths{18, 18 * 12, 2 * 5 * 6, 12}},
      {"lengths_of_the_largest_fitting_size", filling_signal, {0, 3}, FoldNdLengths{1, u64_max, u64_max, 3}},
      {"one_channel_more_than_fits", FoldGeometry(third_of_max + 1, {{3, 3, 1}}), {0, 3}, std::nullopt},
      {"a_channel_of_one_element_more_than_fits", FoldGeometry(third_of_max, {{4, 4, 1}}), {0, 4}, std::nullopt},
      {"no_axes", FoldGeometry(), {0, 0}, std::nullopt},
      {"rows_past_the_image", planar, {2, 7}, std::nullopt},
      {"rows_reversed", planar, {4, 3}, std::nullopt},
      {"zero_stride", FoldGeometry(2, {{6, 3, 0}, {7, 2, 1}}), {0, 6}, std::nullopt},
      {"empty_patch", FoldGeometry(2, {{6, 3, 2}, {7, 0, 1}}), {0, 6}, std::nullopt},
      {"patch_larger_than_the_image", FoldGeometry(2, {{6, 7, 2}, {7, 2, 1}}), {0, 6}, std::nullopt},
  };
  for (const FoldLengthsCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const std::optional<FoldNdLengths> lengths = fold_nd_lengths(test_case.geometry, test_case.rows);
    // The comparisons below dereference both optionals, so a disagreement has to stop the test
    // here. It also means that the cases after the failing one do not run.
    ASSERT_EQ(lengths.has_value(), test_case.expected.has_value());
    if (!lengths) continue;
    EXPECT_EQ(lengths->grid, test_case.expected->grid);
    EXPECT_EQ(lengths->patches, test_case.expected->patches);
    EXPECT_EQ(lengths->out, test_case.expected->out);
    EXPECT_EQ(lengths->window, test_case.expected->window);
    // The admission asks for exactly these lengths.
    EXPECT_TRUE(fold_nd_admits(test_case.geometry, test_case.rows, lengths->patches, lengths->out, lengths->window));
  }
}

// `split` is the number of grid rows whose patches lie in the head, the rest being in the tail.
// `period` is the number of rows the weights hold, each as large as the product of the axes after
// the first, without a factor for the channels.
struct BandLengthsCase {
  const char* name;
  FoldGeometry geometry;
  AxisRange rows;
  u64 split;
  u64 period;
  std::optional<BandLengths> expected;  // {head, tail, out, window, weights}
};

TEST(FoldBandLengths, EveryViewsLengthOrNothing) {
  const FoldGeometry planar(1, {{8, 4, 2}, {5, 3, 1}});             // grid 3 × 3: a grid row of 3 patches of 12
  const FoldGeometry signal(2, {{10, 4, 3}});                       // grid 3: a grid row of one patch of 2 × 4
  const FoldGeometry volume(2, {{4, 2, 2}, {5, 3, 1}, {6, 2, 2}});  // grid 2 × 3 × 3: a slab of 9 patches of 24
  const FoldGeometry filling_signal(third_of_max, {{3, 3, 1}});
  // In "planar" a grid row is 3 · 12 = 36 elements, so split 2 of 3 grid rows gives a head of 72
  // and a tail of 36. A split of 0 or of all the grid rows leaves one side empty and is accepted;
  // 4 of 3 is refused. The weights must fit as well: 2^62 · 5 exceeds 64 bits and refuses
  // everything, although the other lengths are small.
  const BandLengthsCase cases[] = {
      {"planar", planar, {1, 7}, 2, 2, BandLengths{2 * 36, 36, 6 * 5, 12, 2 * 5}},
      {"planar_all_in_the_tail", planar, {0, 8}, 0, 1, BandLengths{0, 3 * 36, 8 * 5, 12, 5}},
      {"signal_all_in_the_head", signal, {0, 10}, 3, 3, BandLengths{3 * 8, 0, 2 * 10, 4, 3}},
      {"volume", volume, {1, 3}, 1, 2, BandLengths{216, 216, 2 * 2 * 30, 12, 2 * 30}},
      {"lengths_of_the_largest_fitting_size", filling_signal, {0, 3}, 1, 1, BandLengths{u64_max, 0, u64_max, 3, 1}},
      {"one_channel_more_than_fits", FoldGeometry(third_of_max + 1, {{3, 3, 1}}), {0, 3}, 1, 1, std::nullopt},
      {"weights_past_64_bits_even_when_unused", planar, {1, 7}, 2, u64{1} << 62, std::nullopt},
      {"split_one_past_the_grid_rows", planar, {1, 7}, 4, 1, std::nullopt},
      {"rows_past_the_canvas", planar, {1, 9}, 2, 1, std::nullopt},
      {"rows_reversed", planar, {5, 4}, 2, 1, std::nullopt},
      {"zero_stride", FoldGeometry(1, {{8, 4, 0}, {5, 3, 1}}), {0, 8}, 0, 1, std::nullopt},
      {"patch_larger_than_the_canvas", FoldGeometry(1, {{8, 9, 2}, {5, 3, 1}}), {0, 8}, 0, 1, std::nullopt},
      {"no_axes", FoldGeometry(), {0, 0}, 0, 1, std::nullopt},
  };
  for (const BandLengthsCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const std::optional<BandLengths> lengths =
        fold_band_lengths(test_case.geometry, test_case.rows, test_case.split, test_case.period);
    // Stops the test on a disagreement, since the fields of both optionals are read next.
    ASSERT_EQ(lengths.has_value(), test_case.expected.has_value());
    if (!lengths) continue;
    EXPECT_EQ(lengths->head, test_case.expected->head);
    EXPECT_EQ(lengths->tail, test_case.expected->tail);
    EXPECT_EQ(lengths->out, test_case.expected->out);
    EXPECT_EQ(lengths->window, test_case.expected->window);
    EXPECT_EQ(lengths->weights, test_case.expected->weights);
    // Feeds the computed lengths back in, so that the two functions cannot drift apart: what one
    // works out, the other must accept for the same geometry, rows, split and period.
    EXPECT_TRUE(fold_band_admits(test_case.geometry, test_case.rows, test_case.split, lengths->head, lengths->tail,
                                 lengths->out, lengths->window, lengths->weights, test_case.period));
  }
}

// The three lengths are separate optionals because each can be missing on its own. With a hop of
// 0, for example, the signal and the output have no length while the frames still have 2 · 4 · 5 =
// 40.
struct OverlapAddLengthsCase {
  const char* name;
  FrameCounts shape;                // {signals, frame_length, frames, hop}
  std::optional<FrameSteps> steps;  // strided frames when given
  std::optional<u64> signal;
  std::optional<u64> out;
  std::optional<u64> frames;
};

TEST(OverlapAddLengths, EveryViewsLengthOrNothing) {
  constexpr u64 two_32 = u64{1} << 32;
  // A signal spans (frames − 1) · hop + frame_length: 4 · 3 + 4 = 16 in "frames". A strided view
  // ends one past its last element: with steps {40, 4, 1} that is 1 · 40 + 4 · 4 + 3 · 1 + 1 = 60.
  // Without signals there is no last element, so the strided frames get no length, whereas the
  // plain ones get 0, even where frame_length · frames = 2^66 would overflow.
  const OverlapAddLengthsCase cases[] = {
      {"frames", {2, 4, 5, 3}, std::nullopt, 16, 2 * 16, 2 * 4 * 5},
      {"strided", {2, 4, 5, 3}, FrameSteps{40, 4, 1}, 16, 2 * 16, 40 + 4 * 4 + 3 + 1},
      {"no_signals_with_frames_past_64_bits",
       {0, u64{1} << 33, u64{1} << 33, 1},
       std::nullopt,
       (u64{1} << 34) - 1,
       0,
       0},
      {"frames_of_the_largest_fitting_size",
       {1, two_32 + 1, two_32 - 1, 1},
       std::nullopt,
       2 * two_32 - 1,
       2 * two_32 - 1,
       u64_max},
      {"one_signal_more_than_the_frames_fit",
       {2, two_32 + 1, two_32 - 1, 1},
       std::nullopt,
       2 * two_32 - 1,
       4 * two_32 - 2,
       std::nullopt},
      {"signal_of_the_largest_fitting_size",
       {1, two_32 - 1, two_32 + 1, two_32 - 1},
       std::nullopt,
       u64_max,
       u64_max,
       u64_max},
      {"signal_one_past_64_bits",
       {1, two_32, two_32 + 1, two_32 - 1},
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"output_past_64_bits", {third_of_max + 1, 3, 1, 1}, std::nullopt, 3, std::nullopt, std::nullopt},
      {"strided_without_signals", {0, 4, 5, 3}, FrameSteps{40, 4, 1}, 16, 0, std::nullopt},
      {"strided_span_past_64_bits", {2, 4, 5, 3}, FrameSteps{u64_max, 4, 1}, 16, 2 * 16, std::nullopt},
      {"zero_hop", {2, 4, 5, 0}, std::nullopt, std::nullopt, std::nullopt, 2 * 4 * 5},
      {"no_frames", {2, 4, 0, 3}, std::nullopt, std::nullopt, std::nullopt, 0},
  };
  for (const OverlapAddLengthsCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const FrameCounts& shape = test_case.shape;
    const OverlapAddLengths lengths =
        test_case.steps ? overlap_add_lengths(shape, *test_case.steps) : overlap_add_lengths(shape);
    EXPECT_EQ(lengths.signal, test_case.signal);
    EXPECT_EQ(lengths.out, test_case.out);
    EXPECT_EQ(lengths.frames, test_case.frames);
    // The admission takes exactly these lengths, and no view one element longer.
    const auto admits = [&](u64 frames_length, u64 out_length) {
      // The last argument stays empty in every call, so within a case only the frames and output
      // lengths vary.
      return test_case.steps ? strided_frame_views_admit(shape, *test_case.steps, frames_length, out_length, {})
                             : frame_views_admit(shape, frames_length, out_length, {});
    };
    // Tests whether the lengths are present, not whether they are nonzero: a computed length of 0,
    // as in the case without signals, counts as computed.
    const bool computed = lengths.signal && lengths.out && lengths.frames;
    // A missing length is passed as 0, so a shape with no valid lengths must be refused even for
    // empty views. "no_frames" asks this with 0 and 0.
    EXPECT_EQ(admits(lengths.frames.value_or(0), lengths.out.value_or(0)), computed);
    if (!computed) continue;
    // Where the length is already 2^64 − 1, adding 1 wraps to 0. The call must still be refused,
    // since an empty view is not the length asked for either.
    EXPECT_FALSE(admits(*lengths.frames + 1, *lengths.out));
    EXPECT_FALSE(admits(*lengths.frames, *lengths.out + 1));
  }
}

// The image and the window are measured independently, so overflow in one leaves the other's
// length intact.
struct CoverageLengthsCase {
  const char* name;
  FoldGeometry geometry;
  std::optional<u64> out;
  std::optional<u64> window;
};

TEST(CoverageLengths, TheImagesAndThePatchsElementsOrNothing) {
  constexpr u64 two_32 = u64{1} << 32;
  // Sizes are multiplied in axis order, so 2^32 · 2^32 overflows before the final 0 is reached.
  // Unlike the fold lengths, these do not require the patch to fit the image: a patch of 2^32 on
  // an axis of 2 still yields an image of 4, and only the window, at 2^64, is missing.
  const CoverageLengthsCase cases[] = {
      {"signal", FoldGeometry(1, {{10, 4, 3}}), 10, 4},
      {"planar", FoldGeometry(1, {{8, 4, 2}, {5, 3, 1}}), 8 * 5, 4 * 3},
      {"volume", FoldGeometry(1, {{4, 2, 2}, {5, 3, 1}, {6, 2, 2}}), 4 * 5 * 6, 2 * 3 * 2},
      {"image_of_the_largest_fitting_size", FoldGeometry(1, {{two_32 + 1, 1, 1}, {two_32 - 1, 2, 1}}), u64_max, 2},
      {"image_one_past_64_bits", FoldGeometry(1, {{two_32, 1, 1}, {two_32, 2, 1}}), std::nullopt, 2},
      {"a_late_zero_does_not_rescue_the_image", FoldGeometry(1, {{two_32, 1, 1}, {two_32, 1, 1}, {0, 1, 1}}),
       std::nullopt, 1},
      {"window_past_64_bits_beside_a_small_image", FoldGeometry(1, {{2, two_32, 1}, {2, two_32, 1}}), 4, std::nullopt},
  };
  for (const CoverageLengthsCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const CoverageLengths lengths = coverage_lengths(test_case.geometry);
    EXPECT_EQ(lengths.out, test_case.out);
    EXPECT_EQ(lengths.window, test_case.window);
  }
}

// All the expected lengths are in bytes except `grid`, which counts patches. One length that does
// not fit, or an invalid geometry, refuses them all.
struct UnfoldLengthsCase {
  const char* name;
  FoldGeometry geometry;
  u64 element_bytes;
  std::optional<UnfoldLengths> expected;  // {grid, channel, image, patch, patches}
};

TEST(UnfoldLengths, EveryViewsBytesOrNothing) {
  constexpr u64 two_32 = u64{1} << 32;
  // For "planar" with 4-byte elements, a channel is 8 · 5 · 4 = 160 bytes, the image 2 · 160 =
  // 320, a patch 2 · 4 · 3 · 4 = 96, and the grid 3 · 3 = 9 patches. An image that fits is not
  // enough: with third_of_max channels of 3 bytes the image is exactly 2^64 − 1, but its two
  // overlapping patches of 2 bytes a channel need 4 · third_of_max. No channels is accepted, zero
  // bytes an element is not.
  const UnfoldLengthsCase cases[] = {
      {"planar", FoldGeometry(2, {{8, 4, 2}, {5, 3, 1}}), 4, UnfoldLengths{9, 160, 320, 96, 9 * 96}},
      {"volume_of_bytes", FoldGeometry(1, {{4, 2, 2}, {5, 3, 1}, {6, 2, 2}}), 1, UnfoldLengths{18, 120, 120, 12, 216}},
      {"no_channels", FoldGeometry(0, {{8, 4, 2}}), 8, UnfoldLengths{3, 64, 0, 0, 0}},
      {"two_patches_of_four_gibibytes", FoldGeometry(1, {{two_32 + 1, two_32 - 1, 2}}), 1,
       UnfoldLengths{2, two_32 + 1, two_32 + 1, two_32 - 1, 2 * two_32 - 2}},
      {"image_of_the_largest_fitting_size", FoldGeometry(1, {{two_32 + 1, 1, 1}, {two_32 - 1, two_32 - 1, 1}}), 1,
       UnfoldLengths{two_32 + 1, u64_max, u64_max, two_32 - 1, (two_32 + 1) * (two_32 - 1)}},
      {"image_bytes_one_past_64_bits", FoldGeometry(1, {{two_32 + 1, 1, 1}, {two_32 - 1, two_32 - 1, 1}}), 2,
       std::nullopt},
      {"one_channel_more_than_the_image_fits", FoldGeometry(2, {{two_32 + 1, 1, 1}, {two_32 - 1, two_32 - 1, 1}}), 1,
       std::nullopt},
      {"patches_past_64_bits_of_an_image_that_fits", FoldGeometry(third_of_max, {{3, 2, 1}}), 1, std::nullopt},
      {"no_bytes_an_element", FoldGeometry(1, {{8, 4, 2}}), 0, std::nullopt},
      {"patch_past_the_image", FoldGeometry(1, {{8, 9, 2}}), 1, std::nullopt},
      {"zero_stride", FoldGeometry(1, {{8, 4, 0}}), 1, std::nullopt},
  };
  for (const UnfoldLengthsCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const std::optional<UnfoldLengths> lengths = unfold_lengths(test_case.geometry, test_case.element_bytes);
    // Guards the dereferences below; the first case that disagrees ends the test.
    ASSERT_EQ(lengths.has_value(), test_case.expected.has_value());
    if (!lengths) continue;
    EXPECT_EQ(lengths->grid, test_case.expected->grid);
    EXPECT_EQ(lengths->channel_bytes, test_case.expected->channel_bytes);
    EXPECT_EQ(lengths->image_bytes, test_case.expected->image_bytes);
    EXPECT_EQ(lengths->patch_bytes, test_case.expected->patch_bytes);
    EXPECT_EQ(lengths->patches_bytes, test_case.expected->patches_bytes);
  }
}

// `length` is the run of elements in one channel and `channel_stride` the distance between the
// starts of two channels. `expected` is the end of the last run, (channels − 1) · channel_stride +
// length, and is empty when the runs overlap or the end does not fit.
struct DivideLengthCase {
  const char* name;
  u64 channels;
  u64 length;
  u64 channel_stride;
  std::optional<u64> expected;
};

TEST(DivideChannelsLength, OnePastTheLastChannelOrNothing) {
  // Overlap matters only where two runs exist: a stride of 3 under runs of 4 is refused for three
  // channels, but a stride of 1 is accepted for none. At the limit, (2^64 − 2) + 1 = 2^64 − 1 fits
  // and (2^64 − 2) + 2 = 2^64 does not. In the last case the product 2 · 2^63 overflows before the
  // length is added.
  const DivideLengthCase cases[] = {
      {"runs_apart", 3, 4, 6, 2 * 6 + 4},
      {"runs_adjacent", 3, 4, 4, 12},
      {"one_channel_ignores_its_stride", 1, 4, 4, 4},
      {"no_channel", 0, 4, 1, 0},
      {"runs_of_no_element", u64_max, 0, 0, 0},
      {"runs_sharing_an_element", 3, 4, 3, std::nullopt},
      {"largest_fitting_end", 2, 1, u64_max - 1, u64_max},
      {"end_one_past_64_bits", 2, 2, u64_max - 1, std::nullopt},
      {"spread_past_64_bits", 3, 1, u64{1} << 63, std::nullopt},
  };
  for (const DivideLengthCase& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const std::optional<u64> length =
        divide_channels_length(test_case.channels, test_case.length, test_case.channel_stride);
    // Comparing the optionals checks refusal and value together, so a refused case needs nothing
    // further and is skipped next.
    EXPECT_EQ(length, test_case.expected);
    if (!length) continue;
    EXPECT_TRUE(divide_channels_admits(*length, test_case.length, test_case.channels, test_case.length,
                                       test_case.channel_stride));
    // The view has to match the length exactly; a longer one is refused too. For
    // "largest_fitting_end" the sum wraps to 0, which must be refused just the same.
    EXPECT_FALSE(divide_channels_admits(*length + 1, test_case.length, test_case.channels, test_case.length,
                                        test_case.channel_stride));
  }
}

}  // namespace
}  // namespace quilt::kernel
