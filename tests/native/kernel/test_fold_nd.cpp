// The fold of one to three spatial axes and the reconstruction fused with it: bit for bit a plain
// scatter of the patches in decreasing patch number (and, for the reconstruction, the division by
// the scattered window weights), over a table of geometries, both element types, with and without
// a window, ranges of the first axis, and pools of several sizes; a planar fold exactly
// fold_add's. Also which calls are admitted, and the per-axis classes the weights are built on.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernel/fold/fold_add.hpp"
#include "kernel/fold/fold_nd.hpp"
#include "kernel/line_fold/line_fold.hpp"
#include "kernel/support/gather.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel/weights/covering_classes.hpp"
#include "kernel_test_support.hpp"
#include "platform/pool.hpp"
#include "sized_pools.hpp"

namespace quilt::kernel {
namespace {

using testing_support::geometry_of;
using testing_support::same_bits;
using testing_support::sized_pool;
using testing_support::sized_pool_threads;
using testing_support::untouched;

struct NdCase {
  const char* name;
  u64 channels;
  std::vector<SpatialAxis> axes;  // {extent, patch, stride}, outermost first
  std::optional<AxisRange> rows;
};

const NdCase nd_cases[] = {
    {"signal_overlapping", 2, {{40, 7, 3}}, std::nullopt},
    {"signal_stride_at_patch", 1, {{30, 5, 5}}, std::nullopt},
    {"signal_gaps_and_uncovered_tail", 2, {{33, 4, 6}}, std::nullopt},
    {"signal_range", 2, {{50, 6, 2}}, AxisRange{7, 31}},
    {"signal_range_over_gaps", 1, {{41, 3, 7}}, AxisRange{2, 40}},
    {"signal_long_on_the_pool", 3, {{9000, 64, 16}}, std::nullopt},
    // Weights repeat along a long line; strides that do not divide a thousand elements, and tails
    // after the repeating middle covered by fewer patches or by none.
    {"signal_long_odd_stride", 1, {{5003, 50, 7}}, std::nullopt},
    {"signal_long_gaps_uncovered_tail", 2, {{6010, 5, 9}}, std::nullopt},
    {"signal_long_stride_over_a_thousand", 1, {{7000, 1500, 1100}}, std::nullopt},
    // Signals that end with their last frame, long enough to be cut into chunks on pools of three
    // threads and more: each chunk is divided on its own, across the repeating weights' borders.
    {"signals_cut_into_chunks", 2, {{75225, 300, 75}}, std::nullopt},
    {"planar_one_row_cut_into_chunks", 1, {{1, 1, 1}, {40200, 400, 100}}, std::nullopt},
    {"planar_long_lines", 2, {{7, 3, 2}, {2600, 12, 5}}, std::nullopt},
    {"planar_overlapping", 3, {{17, 4, 2}, {19, 5, 3}}, std::nullopt},
    {"planar_gaps", 2, {{20, 3, 5}, {21, 2, 4}}, std::nullopt},
    {"planar_one_patch", 2, {{6, 6, 1}, {5, 5, 2}}, std::nullopt},
    {"planar_range", 2, {{30, 6, 4}, {25, 5, 2}}, AxisRange{5, 19}},
    {"planar_range_of_uncovered_rows", 1, {{30, 3, 9}, {12, 4, 4}}, AxisRange{21, 30}},
    {"planar_empty_range", 1, {{10, 3, 2}, {9, 3, 3}}, AxisRange{4, 4}},
    {"planar_on_the_pool", 1, {{64, 8, 4}, {300, 16, 8}}, std::nullopt},
    {"planar_range_on_the_pool", 2, {{120, 9, 3}, {150, 8, 8}}, AxisRange{13, 101}},
    {"volume_overlapping", 2, {{9, 4, 2}, {10, 3, 2}, {12, 5, 3}}, std::nullopt},
    {"volume_gaps", 1, {{11, 2, 4}, {9, 3, 3}, {13, 4, 5}}, std::nullopt},
    {"volume_stride_at_patch", 1, {{12, 3, 3}, {8, 4, 4}, {10, 5, 5}}, std::nullopt},
    {"volume_range", 2, {{14, 4, 3}, {12, 5, 2}, {16, 6, 4}}, AxisRange{3, 10}},
    {"volume_on_the_pool", 1, {{24, 8, 4}, {28, 8, 4}, {40, 8, 4}}, std::nullopt},
    {"volume_range_on_the_pool", 2, {{30, 6, 5}, {20, 4, 2}, {36, 9, 3}}, AxisRange{4, 27}},
};

// Values that expose any change of order or rounding: signed zeros, magnitudes far apart that
// cancel, subnormals.
template <class Element>
std::vector<Element> random_values(std::mt19937_64& random, u64 count) {
  const Element choices[] = {Element(-0.0),
                             Element(1),
                             Element(-1),
                             Element(1e-3),
                             Element(3.5e7),
                             Element(-3.5e7),
                             std::numeric_limits<Element>::denorm_min(),
                             Element(0.1),
                             Element(-2.75)};
  std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(choices)));
  std::normal_distribution<double> normal;
  std::vector<Element> values(count);
  for (Element& value : values) {
    const int chosen = pick(random);
    value = chosen == static_cast<int>(std::size(choices)) ? static_cast<Element>(normal(random)) : choices[chosen];
  }
  return values;
}

// Positive weights, and some zeros and negative zeros, which give covered elements no weight.
template <class Element>
std::vector<Element> random_window(std::mt19937_64& random, u64 count) {
  std::uniform_real_distribution<double> uniform(0.05, 1.0);
  std::vector<Element> window(count);
  for (u64 index = 0; index < count; ++index) {
    window[index] = index % 11 == 3 ? Element(-0.0) : static_cast<Element>(uniform(random));
  }
  return window;
}

struct Grid {
  std::vector<u64> positions;
  u64 size = 1;
};

Grid grid_of(const std::vector<SpatialAxis>& axes) {
  Grid grid;
  for (const SpatialAxis& axis : axes) {
    grid.positions.push_back((axis.extent - axis.patch) / axis.stride + 1);
    grid.size *= grid.positions.back();
  }
  return grid;
}

// The whole image, [c][n1]..[nn], as sums of terms in decreasing patch number from +0.0: each
// patch in turn, from the last, is added element by element onto what is there.
template <class Element>
std::vector<Element> scattered(const NdCase& test_case, const std::vector<Element>& patches,
                               const std::vector<Element>* window, bool window_only) {
  const std::vector<SpatialAxis>& axes = test_case.axes;
  const std::size_t n = axes.size();
  const Grid grid = grid_of(axes);
  u64 image_size = 1;
  u64 patch_size = 1;
  for (const SpatialAxis& axis : axes) image_size *= axis.extent, patch_size *= axis.patch;
  const u64 channels = window_only ? 1 : test_case.channels;
  std::vector<Element> image(channels * image_size, Element(+0.0));
  for (u64 p = grid.size; p-- > 0;) {
    std::vector<u64> origin(n);
    for (u64 rest = p, index = n; index-- > 0;) {
      origin[index] = (rest % grid.positions[index]) * axes[index].stride;
      rest /= grid.positions[index];
    }
    for (u64 ch = 0; ch < channels; ++ch) {
      for (u64 k = 0; k < patch_size; ++k) {
        u64 pixel = 0;
        for (u64 rest = k, index = n, scale = 1; index-- > 0;) {
          pixel += (origin[index] + rest % axes[index].patch) * scale;
          scale *= axes[index].extent;
          rest /= axes[index].patch;
        }
        Element term = Element(1);
        if (!window_only) term = patches[(p * test_case.channels + ch) * patch_size + k];
        if (window != nullptr) term = window_only ? (*window)[k] : term * (*window)[k];
        Element& target = image[ch * image_size + pixel];
        target = target + term;
      }
    }
  }
  return image;
}

// Elements [first, stop) of the first axis of every channel of `image`.
template <class Element>
std::vector<Element> first_axis_range(const std::vector<Element>& image, u64 channels, u64 extent, AxisRange rows) {
  const u64 channel_size = image.size() / channels;
  const u64 slice = channel_size / extent;
  std::vector<Element> range;
  for (u64 ch = 0; ch < channels; ++ch) {
    range.insert(range.end(), image.begin() + static_cast<std::ptrdiff_t>(ch * channel_size + rows.first * slice),
                 image.begin() + static_cast<std::ptrdiff_t>(ch * channel_size + rows.stop * slice));
  }
  return range;
}

template <class Element>
struct NdProblem {
  FoldGeometry geometry;
  AxisRange rows;
  std::vector<Element> patches;
  std::vector<Element> window;
  std::vector<Element> expected_fold[2];         // without, with the window
  std::vector<Element> expected_reconstruct[2];  // fill −7.5

  static constexpr Element fill = Element(-7.5);

  NdProblem(const NdCase& test_case, std::mt19937_64& random)
      : geometry(geometry_of(test_case.channels, test_case.axes)),
        rows(test_case.rows.value_or(AxisRange{0, test_case.axes[0].extent})) {
    u64 patch_size = 1;
    for (const SpatialAxis& axis : test_case.axes) patch_size *= axis.patch;
    patches = random_values<Element>(random, grid_of(test_case.axes).size * test_case.channels * patch_size);
    window = random_window<Element>(random, patch_size);
    compute_expected(test_case);
  }

  // The expected results for the patches and window held now.
  void compute_expected(const NdCase& test_case) {
    const u64 extent = test_case.axes[0].extent;
    for (int windowed = 0; windowed < 2; ++windowed) {
      const std::vector<Element>* weighting = windowed ? &window : nullptr;
      expected_fold[windowed] =
          first_axis_range(scattered(test_case, patches, weighting, false), test_case.channels, extent, rows);
      const std::vector<Element> weights =
          first_axis_range(scattered(test_case, patches, weighting, true), 1, extent, rows);
      std::vector<Element>& divided = expected_reconstruct[windowed] = expected_fold[windowed];
      for (u64 index = 0; index < divided.size(); ++index) {
        const Element weight = weights[index % weights.size()];
        divided[index] = weight != Element(0) ? divided[index] / weight : fill;
      }
    }
  }
};

// Which case, window and pool a failure in a run on the sized pools comes from.
std::string pooled_run_label(const std::string& case_label, bool windowed, std::size_t pool_index) {
  return case_label + (windowed ? ", window" : ", no window") + ", " + std::to_string(sized_pool_threads[pool_index]) +
         " threads";
}

template <class Element>
class FoldNdTest : public testing::Test {};

TYPED_TEST_SUITE(FoldNdTest, testing_support::ElementTypes);

TYPED_TEST(FoldNdTest, EveryGeometryIsTheDecreasingOrderScatterOnEveryPool) {
  using E = TypeParam;
  std::mt19937_64 random(20261220);
  for (const NdCase& test_case : nd_cases) {
    const NdProblem<E> problem(test_case, random);
    for (int windowed = 0; windowed < 2; ++windowed) {
      const std::optional<ConstView<E>> window =
          windowed ? std::optional(ConstView<E>(problem.window.data(), problem.window.size())) : std::nullopt;
      const ConstView<E> patches(problem.patches.data(), problem.patches.size());
      for (std::size_t index = 0; index < sized_pool_threads.size(); ++index) {
        platform::ThreadPool* const pool = sized_pool(index);
        ASSERT_NE(pool, nullptr);
        auto access = [pool]() -> platform::ThreadPool& { return *pool; };
        SCOPED_TRACE(pooled_run_label(test_case.name, windowed, index));
        const std::size_t length = problem.expected_fold[windowed].size();
        ASSERT_TRUE(fold_nd_admits(problem.geometry, problem.rows, patches.length(), length,
                                   window ? std::optional<u64>(window->length()) : std::nullopt));

        std::vector<E> folded(length, untouched<E>());
        fold_nd<E>(patches, MutView<E>(folded.data(), length), problem.geometry, window, problem.rows,
                   PoolAccess(access));
        EXPECT_TRUE(same_bits(folded, problem.expected_fold[windowed]));

        std::vector<E> averaged(length, untouched<E>());
        reconstruct_nd<E>(patches, MutView<E>(averaged.data(), length), problem.geometry, window, problem.rows,
                          NdProblem<E>::fill, PoolAccess(access));
        EXPECT_TRUE(same_bits(averaged, problem.expected_reconstruct[windowed]));

        // A whole planar image is exactly what fold_add gives.
        if (test_case.axes.size() == 2 && !test_case.rows) {
          std::vector<E> planar(length, untouched<E>());
          fold_add<E>(patches, MutView<E>(planar.data(), length), problem.geometry, window, PoolAccess(access));
          EXPECT_TRUE(same_bits(folded, planar));
        }
      }
    }
  }
}

// The value of half-precision `bits`, computed from the format's definition (in double, which
// holds each exactly): what a fold of such patches must sum.
float reference_value(std::uint16_t bits, HalfFormat format) {
  if (format == HalfFormat::bfloat16) return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16);
  const int exponent = (bits >> 10) & 0x1f;
  const int fraction = bits & 0x3ff;
  const double magnitude = exponent == 0x1f ? std::numeric_limits<double>::infinity()
                           : exponent == 0  ? std::ldexp(fraction, -24)
                                            : std::ldexp(1024 + fraction, exponent - 25);
  return static_cast<float>((bits & 0x8000) != 0 ? -magnitude : magnitude);
}

// Half-precision values, no NaNs: signed zeros, the smallest and largest magnitudes, infinities
// now and then, and otherwise any bits.
std::vector<std::uint16_t> random_halves(std::mt19937_64& random, u64 count, HalfFormat format) {
  const bool half = format == HalfFormat::binary16;
  const std::uint16_t choices[] = {0x0000,
                                   0x8000,
                                   0x0001,
                                   0x8001,
                                   static_cast<std::uint16_t>(half ? 0x7bff : 0x7f7f),
                                   static_cast<std::uint16_t>(half ? 0x03ff : 0x007f),
                                   static_cast<std::uint16_t>(half ? 0x7c00 : 0x7f80)};
  const std::uint16_t exponent_bits = half ? 0x7c00 : 0x7f80;
  std::uniform_int_distribution<int> pick(0, 40);
  std::uniform_int_distribution<unsigned> any(0, 0xffff);
  std::vector<std::uint16_t> values(count);
  for (std::uint16_t& value : values) {
    const int chosen = pick(random);
    value = chosen < static_cast<int>(std::size(choices)) ? choices[chosen] : static_cast<std::uint16_t>(any(random));
    if ((value & exponent_bits) == exponent_bits) value = static_cast<std::uint16_t>(value & ~0x4000u);
  }
  return values;
}

// Half-precision patches: the fold and the reconstruction of their values widened, bit for bit
// what the decreasing-order scatter of those values gives, over every geometry and pool (signals
// cut into chunks, ranges, volumes' slabs among them).
TEST(FoldNdWidened, EveryGeometryIsTheScatterOfTheWidenedValuesOnEveryPool) {
  std::mt19937_64 random(20270104);
  for (const HalfFormat format : {HalfFormat::binary16, HalfFormat::bfloat16}) {
    for (const NdCase& test_case : nd_cases) {
      NdProblem<float> problem(test_case, random);
      const std::vector<std::uint16_t> bits = random_halves(random, problem.patches.size(), format);
      std::transform(bits.begin(), bits.end(), problem.patches.begin(),
                     [format](std::uint16_t value) { return reference_value(value, format); });
      problem.compute_expected(test_case);
      const HalfPatches patches{ConstView<std::uint16_t>(bits.data(), bits.size()), format};
      for (int windowed = 0; windowed < 2; ++windowed) {
        const std::optional<ConstView<float>> window =
            windowed ? std::optional(ConstView<float>(problem.window.data(), problem.window.size())) : std::nullopt;
        for (std::size_t index = 0; index < sized_pool_threads.size(); ++index) {
          platform::ThreadPool* const pool = sized_pool(index);
          ASSERT_NE(pool, nullptr);
          auto access = [pool]() -> platform::ThreadPool& { return *pool; };
          SCOPED_TRACE(pooled_run_label(
              std::string(test_case.name) + (format == HalfFormat::binary16 ? ", binary16" : ", bfloat16"), windowed,
              index));
          const std::size_t length = problem.expected_fold[windowed].size();
          std::vector<float> folded(length, untouched<float>());
          fold_nd_widened(patches, MutView<float>(folded.data(), length), problem.geometry, window, problem.rows,
                          PoolAccess(access));
          EXPECT_TRUE(same_bits(folded, problem.expected_fold[windowed]));
          std::vector<float> averaged(length, untouched<float>());
          reconstruct_nd_widened(patches, MutView<float>(averaged.data(), length), problem.geometry, window,
                                 problem.rows, NdProblem<float>::fill, PoolAccess(access));
          EXPECT_TRUE(same_bits(averaged, problem.expected_reconstruct[windowed]));
        }
      }
    }
  }
}

// The strides a caller gives for an output whose channels lie `channel_stride` apart and whose
// other axes are dense: per spatial axis but the last, the span of the axes after it.
std::vector<u64> dense_strides_given(const FoldGeometry& geometry, u64 channel_stride) {
  std::vector<u64> given{channel_stride};
  const std::size_t axes = geometry.spatial_axes();
  for (std::size_t index = 0; index + 1 < axes; ++index) {
    u64 span = 1;
    for (std::size_t after = index + 1; after < axes; ++after) span *= geometry.axis(after).extent;
    given.push_back(span);
  }
  return given;
}

// The fold onto sums that start at +0.0, in an output whose channels lie apart, is the fold: the
// same bits in each channel's lines, and nothing between the channels written.
TYPED_TEST(FoldNdTest, FoldOntoZeroedSumsWithChannelsApartIsTheFoldOnEveryPool) {
  using E = TypeParam;
  std::mt19937_64 random(20270104);
  for (const NdCase& test_case : nd_cases) {
    const NdProblem<E> problem(test_case, random);
    const u64 channels = test_case.channels;
    const u64 per_channel = problem.expected_fold[0].size() / channels;
    const u64 gap = 5;  // elements between one channel's lines and the next's
    const u64 channel_stride = per_channel + gap;
    const u64 length = (channels - 1) * channel_stride + per_channel;
    for (int windowed = 0; windowed < 2; ++windowed) {
      const std::optional<ConstView<E>> window =
          windowed ? std::optional(ConstView<E>(problem.window.data(), problem.window.size())) : std::nullopt;
      const ConstView<E> patches(problem.patches.data(), problem.patches.size());
      const std::optional<OutStrides> strides =
          out_strides_of(problem.geometry, problem.rows, dense_strides_given(problem.geometry, channel_stride));
      ASSERT_TRUE(strides.has_value());
      ASSERT_TRUE(fold_nd_onto_admits(problem.geometry, problem.rows, patches.length(), length,
                                      window ? std::optional<u64>(window->length()) : std::nullopt, *strides));
      for (std::size_t index = 0; index < sized_pool_threads.size(); ++index) {
        platform::ThreadPool* const pool = sized_pool(index);
        ASSERT_NE(pool, nullptr);
        auto access = [pool]() -> platform::ThreadPool& { return *pool; };
        SCOPED_TRACE(pooled_run_label(test_case.name, windowed, index));
        std::vector<E> sums(length, untouched<E>());
        for (u64 ch = 0; ch < channels; ++ch) {
          std::fill_n(sums.begin() + static_cast<std::ptrdiff_t>(ch * channel_stride), per_channel, E(+0.0));
        }
        fold_nd_onto<E>(patches, MutView<E>(sums.data(), length), problem.geometry, window, problem.rows, *strides,
                        PoolAccess(access));
        std::vector<E> lines;
        std::vector<E> between;
        for (u64 ch = 0; ch < channels; ++ch) {
          const auto first = sums.begin() + static_cast<std::ptrdiff_t>(ch * channel_stride);
          lines.insert(lines.end(), first, first + static_cast<std::ptrdiff_t>(per_channel));
          if (ch + 1 < channels) {
            between.insert(between.end(), first + static_cast<std::ptrdiff_t>(per_channel),
                           first + static_cast<std::ptrdiff_t>(channel_stride));
          }
        }
        EXPECT_TRUE(same_bits(lines, problem.expected_fold[windowed]));
        EXPECT_TRUE(same_bits(between, std::vector<E>(between.size(), untouched<E>())));
      }
    }
  }
}

// Without a window or overlap a reconstruction is computed as its fold (each weight is 1 or 0):
// the covered elements must still be the quotients by 1, NaNs with their payloads included, and
// the uncovered ones the fill, of either sign, which the fold alone would leave +0.0.
TEST(ReconstructionWithoutOverlap, CoveredElementsAreTheirSumsAndTheOthersTheFill) {
  struct Case {
    NdCase geometry;
    float fill;
  };
  const Case cases[] = {
      {{"volume_tiled", 2, {{12, 3, 3}, {8, 4, 4}, {10, 5, 5}}, std::nullopt}, -7.5f},
      {{"planar_tiled_range", 1, {{24, 6, 6}, {20, 5, 5}}, AxisRange{4, 17}}, -7.5f},
      {{"planar_gaps", 2, {{20, 3, 5}, {21, 2, 4}}, std::nullopt}, +0.0f},
      {{"planar_gaps", 2, {{20, 3, 5}, {21, 2, 4}}, std::nullopt}, -0.0f},
      {{"planar_gaps", 2, {{20, 3, 5}, {21, 2, 4}}, std::nullopt}, 2.5f},
      {{"signal_uncovered_tail", 1, {{33, 4, 4}}, std::nullopt}, -0.0f},
      {{"planar_overlap_in_one_axis", 1, {{12, 4, 4}, {14, 4, 2}}, std::nullopt}, +0.0f},
  };
  std::mt19937_64 random(20261221);
  for (const Case& test_case : cases) {
    const NdCase& shape = test_case.geometry;
    SCOPED_TRACE(std::string(shape.name) + " fill " + std::to_string(test_case.fill));
    const FoldGeometry geometry = geometry_of(shape.channels, shape.axes);
    const AxisRange rows = shape.rows.value_or(AxisRange{0, shape.axes[0].extent});
    u64 patch_size = 1;
    for (const SpatialAxis& axis : shape.axes) patch_size *= axis.patch;
    std::vector<float> patches = random_values<float>(random, grid_of(shape.axes).size * shape.channels * patch_size);
    // A quiet NaN with a payload and a signalling one, which the sum from +0.0 quiets.
    patches[1] = std::bit_cast<float>(0x7fc01234u);
    patches[patches.size() / 2] = std::bit_cast<float>(0xff800321u);
    const u64 extent = shape.axes[0].extent;
    std::vector<float> expected =
        first_axis_range(scattered<float>(shape, patches, nullptr, false), shape.channels, extent, rows);
    const std::vector<float> counts =
        first_axis_range(scattered<float>(shape, patches, nullptr, true), 1, extent, rows);
    for (u64 index = 0; index < expected.size(); ++index) {
      const float count = counts[index % counts.size()];
      expected[index] = count != 0.0f ? expected[index] / count : test_case.fill;
    }
    for (std::size_t index = 0; index < sized_pool_threads.size(); ++index) {
      platform::ThreadPool* const pool = sized_pool(index);
      ASSERT_NE(pool, nullptr);
      auto access = [pool]() -> platform::ThreadPool& { return *pool; };
      std::vector<float> averaged(expected.size(), untouched<float>());
      reconstruct_nd<float>(ConstView<float>(patches.data(), patches.size()),
                            MutView<float>(averaged.data(), averaged.size()), geometry, std::nullopt, rows,
                            test_case.fill, PoolAccess(access));
      EXPECT_TRUE(same_bits(averaged, expected)) << sized_pool_threads[index] << " threads";
    }
  }
}

// What a finish sees: each range handed to it, and whether its lines were complete then.
struct FinishRecord {
  const std::vector<float>* out;
  const std::vector<float>* expected;
  u64 line_width;
  u64 channel_size;
  u64 channels;
  std::vector<AxisRange> ranges;
  bool complete = true;

  static void record(void* context, u64 begin, u64 end) noexcept {
    auto* self = static_cast<FinishRecord*>(context);
    self->ranges.push_back(AxisRange{begin, end});
    for (u64 ch = 0; ch < self->channels; ++ch) {
      const u64 first = ch * self->channel_size + begin * self->line_width;
      const u64 count = (end - begin) * self->line_width;
      if (!same_bits(self->out->data() + first, self->expected->data() + first, count)) self->complete = false;
    }
  }
};

TEST(LineFinish, EveryLineOnceInDecreasingRangesAndOnlyWhenComplete) {
  // Strides below, at and above the patch height; bands that start and end inside grid rows.
  const NdCase cases[] = {
      {"overlapping", 2, {{31, 6, 2}, {40, 8, 4}}, std::nullopt},
      {"stride_at_patch", 1, {{30, 5, 5}, {33, 4, 4}}, std::nullopt},
      {"gaps", 2, {{41, 3, 7}, {24, 4, 5}}, std::nullopt},
  };
  std::mt19937_64 random(7);
  for (const NdCase& test_case : cases) {
    const FoldGeometry geometry = geometry_of(test_case.channels, test_case.axes);
    const NdProblem<float> problem(test_case, random);
    const std::vector<float>& expected = problem.expected_fold[1];
    const u64 h = geometry.height();
    const u64 w = geometry.width();
    for (const LineFoldIsa isa :
         {LineFoldIsa::sse2, LineFoldIsa::avx2, LineFoldIsa::avx512, LineFoldIsa::neon, LineFoldIsa::scalar}) {
      if (!line_fold_isa_available(isa)) continue;
      for (const AxisRange band : {AxisRange{0, h}, AxisRange{3, h - 4}, AxisRange{h / 2, h / 2 + 1}}) {
        SCOPED_TRACE(std::string(test_case.name) + " isa " + std::to_string(static_cast<int>(isa)) + " band " +
                     std::to_string(band.first) + ".." + std::to_string(band.stop));
        std::vector<float> out(expected.size(), untouched<float>());
        FinishRecord finish{&out, &expected, w, h * w, test_case.channels, {}};
        const LineFoldCall call{problem.patches.size(), out.size(), problem.window.size(), geometry};
        ASSERT_TRUE(line_fold_applies(call));
        LinePlan<float> plan = make_line_plan<float>(problem.patches.data(), out.data(), problem.window.data(), call);
        plan.stream = false;
        plan.finish = LineFinish{&FinishRecord::record, &finish};
        fold_lines(plan, isa, band.first, band.stop);
        EXPECT_TRUE(finish.complete);
        // The ranges partition the band, from its end up.
        u64 next = band.stop;
        for (const AxisRange& range : finish.ranges) {
          EXPECT_LT(range.first, range.stop);
          EXPECT_EQ(range.stop, next);
          next = range.first;
        }
        EXPECT_EQ(next, band.first);
      }
    }
  }
}

TEST(FoldNdAdmission, OnlyCallsThatCannotFail) {
  // 2 channels of 6 × 7, 3 × 2 patches at stride 2 × 1: grid 2 × 6, 12 patches of 12 elements.
  const FoldGeometry planar(2, {{6, 3, 2}, {7, 2, 1}});
  const AxisRange all{0, 6};
  constexpr u64 patches = 12 * 2 * 3 * 2;
  constexpr u64 out = 2 * 6 * 7;
  EXPECT_TRUE(fold_nd_admits(planar, all, patches, out, std::nullopt));
  EXPECT_TRUE(fold_nd_admits(planar, all, patches, out, u64{6}));
  EXPECT_TRUE(fold_nd_admits(planar, AxisRange{2, 5}, patches, 2 * 3 * 7, std::nullopt));
  EXPECT_TRUE(fold_nd_admits(planar, AxisRange{6, 6}, patches, 0, std::nullopt));
  struct Rejected {
    const char* name;
    FoldGeometry geometry;
    AxisRange rows;
    u64 patches;
    u64 out;
    std::optional<u64> window;
  };
  constexpr u64 u64_max = std::numeric_limits<u64>::max();
  const Rejected rejected[] = {
      {"surplus_patches", planar, all, patches + 12, out, std::nullopt},
      {"patches_short", planar, all, patches - 1, out, std::nullopt},
      {"output_long", planar, all, patches, out + 1, std::nullopt},
      {"window_short", planar, all, patches, out, u64{5}},
      {"window_long", planar, all, patches, out, u64{7}},
      {"range_past_the_image", planar, AxisRange{2, 7}, patches, 2 * 5 * 7, std::nullopt},
      {"range_reversed", planar, AxisRange{4, 3}, patches, 0, std::nullopt},
      {"zero_stride", FoldGeometry(2, {{6, 3, 0}, {7, 2, 1}}), all, patches, out, std::nullopt},
      {"empty_patch", FoldGeometry(2, {{6, 3, 2}, {7, 0, 1}}), all, 0, out, std::nullopt},
      {"patch_larger_than_image", FoldGeometry(2, {{6, 7, 2}, {7, 2, 1}}), all, patches, out, std::nullopt},
      {"output_size_wraps", FoldGeometry(2, {{u64_max, 1, u64_max}, {4, 1, 4}}), AxisRange{0, u64_max}, 2,
       2 * u64_max * 4, std::nullopt},
  };
  for (const Rejected& call : rejected) {
    EXPECT_FALSE(fold_nd_admits(call.geometry, call.rows, call.patches, call.out, call.window)) << call.name;
  }
}

TEST(FoldNdAdmission, OntoAnOutputWhoseElementsLieApart) {
  const FoldGeometry planar(2, {{6, 3, 2}, {7, 2, 1}});
  const AxisRange all{0, 6};
  constexpr u64 patches = 12 * 2 * 3 * 2;
  constexpr u64 per_channel = 6 * 7;
  // Channels apart, lines apart (a sub-canvas of a wider image), a range of lines.
  EXPECT_TRUE(fold_nd_onto_admits(planar, all, patches, 2 * per_channel, std::nullopt, {per_channel, per_channel, 7}));
  EXPECT_TRUE(fold_nd_onto_admits(planar, all, patches, 100 + per_channel, std::nullopt, {100, per_channel, 7}));
  EXPECT_TRUE(fold_nd_onto_admits(planar, all, patches, 60 + 5 * 10 + 7, std::nullopt, {60, 57, 10}));
  EXPECT_TRUE(fold_nd_onto_admits(planar, AxisRange{2, 5}, patches, 50 + 3 * 7, std::nullopt, {50, 21, 7}));
  EXPECT_EQ(fold_nd_onto_length(planar, all, {60, 57, 10}), std::optional<u64>(60 + 5 * 10 + 7));
  struct Rejected {
    const char* name;
    u64 out;
    std::optional<u64> window;
    OutStrides strides;
  };
  constexpr u64 u64_max = std::numeric_limits<u64>::max();
  const Rejected rejected[] = {
      {"channels_overlapping", 2 * per_channel - 1, std::nullopt, {per_channel - 1, per_channel, 7}},
      {"lines_overlapping", 41 + 6 * 6 + 1, std::nullopt, {41, 36, 6}},
      {"output_shorter_than_its_channels", 2 * per_channel, std::nullopt, {per_channel + 1, per_channel, 7}},
      {"window", 2 * per_channel, u64{5}, {per_channel, per_channel, 7}},
      {"channel_stride_wraps", per_channel, std::nullopt, {u64_max, per_channel, 7}},
      {"line_stride_wraps", per_channel, std::nullopt, {u64_max, u64_max, u64_max / 2}},
  };
  for (const Rejected& call : rejected) {
    EXPECT_FALSE(fold_nd_onto_admits(planar, all, patches, call.out, call.window, call.strides)) << call.name;
  }
  EXPECT_FALSE(
      fold_nd_onto_admits(planar, all, patches + 1, 2 * per_channel, std::nullopt, {per_channel, per_channel, 7}))
      << "patches";
}

TEST(AxisClasses, CoordinatesShareAClassExactlyWhenTheirCoveringOffsetsAgree) {
  const SpatialAxis axes[] = {{1, 1, 1},   {40, 7, 3},  {33, 4, 6},  {30, 5, 5},    {17, 17, 1}, {64, 9, 1},
                              {50, 3, 50}, {90, 20, 7}, {12, 12, 5}, {3000, 50, 7}, {2000, 5, 9}};
  for (const SpatialAxis& axis : axes) {
    const u64 positions = grid_positions(axis);
    for (const AxisRange range : {AxisRange{0, axis.extent}, AxisRange{axis.extent / 3, axis.extent}}) {
      const AxisClasses classes(axis, positions, range.first, range.stop);
      std::vector<CoveringOffsets> direct;
      for (u64 x = range.first; x < range.stop; ++x) {
        // Offsets by definition: every grid position whose patch covers x, highest first.
        std::vector<u64> offsets;
        for (u64 g = positions; g-- > 0;) {
          if (g * axis.stride <= x && x < g * axis.stride + axis.patch) offsets.push_back(x - g * axis.stride);
        }
        const CoveringOffsets& found = classes.offsets(classes.class_of(x - range.first));
        ASSERT_EQ(found.count, offsets.size()) << "extent " << axis.extent << " x " << x;
        for (u64 j = 0; j < offsets.size(); ++j) ASSERT_EQ(found.first + j * axis.stride, offsets[j]);
        direct.push_back(found);
      }
      // One class per distinct pair of offsets, no more.
      for (u64 a = 0; a < direct.size(); ++a) {
        for (u64 b = 0; b < direct.size(); ++b) {
          const bool same = direct[a].first == direct[b].first && direct[a].count == direct[b].count;
          const bool one_class = classes.class_of(a) == classes.class_of(b);
          ASSERT_EQ(same, one_class);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quilt::kernel
