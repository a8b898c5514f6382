// The overlap-add of frames laid out frame by frame, [frame][signal][offset], in chunks of output,
// of transposed frames, [signal][offset][frame], and of frames at any steps: bit for bit the fold of the same frames as
// the patches of a one-axis fold (fold_nd, tested against the definition), one signal at a time.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "kernel/fold/fold_nd.hpp"
#include "kernel/overlap_add/overlap_add_frames.hpp"
#include "kernel/overlap_add/overlap_add_transposed.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel/support/unit_dispatch.hpp"
#include "kernel_test_support.hpp"
#include "platform/pool.hpp"
#include "sized_pools.hpp"

namespace quilt::kernel {
namespace {

using testing_support::same_bits;
using testing_support::untouched;

struct OverlapAddCase {
  const char* name;
  FrameCounts shape;  // signals, frame_length, frames, hop
};

// Overlaps of several frames, a hop of one, gaps between frames, a single frame, signals over
// many chunks of output, and frames longer than a chunk.
const OverlapAddCase transposed_cases[] = {
    {"overlapping", {2, 8, 40, 3}},
    {"hop_one", {1, 5, 30, 1}},
    {"gaps", {3, 3, 20, 7}},
    {"one_frame", {2, 10, 1, 4}},
    {"many_chunks", {2, 1024, 60, 256}},
    {"frames_longer_than_a_chunk", {1, 5000, 5, 1700}},
    {"no_overlap_many_chunks", {1, 300, 50, 300}},
};

template <class Element>
std::vector<Element> random_values(std::mt19937_64& random, u64 count) {
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  std::vector<Element> values(count);
  for (Element& element : values) element = static_cast<Element>(value(random));
  return values;
}

// Each signal's frames, given [signal][frame][k], folded as the patches of a one-axis fold:
// [signal][sample], without and with the window.
template <class Element>
std::array<std::vector<Element>, 2> folded_signals(const FrameCounts& shape, const std::vector<Element>& by_frame,
                                                   const std::vector<Element>& window, platform::ThreadPool& pool) {
  const u64 length = *overlap_add_length(shape);
  const u64 per_signal = shape.frame_length * shape.frames;
  const FoldGeometry signal(1, {SpatialAxis{length, shape.frame_length, shape.hop}});
  std::array<std::vector<Element>, 2> folded;
  for (std::size_t weighted = 0; weighted < 2; ++weighted) {
    folded[weighted].assign(shape.signals * length, untouched<Element>());
    std::optional<ConstView<Element>> weights;
    if (weighted != 0) weights = ConstView<Element>(window.data(), window.size());
    for (u64 s = 0; s < shape.signals; ++s) {
      auto access = [&]() -> platform::ThreadPool& { return pool; };
      fold_nd<Element>(ConstView<Element>(by_frame.data() + s * per_signal, per_signal),
                       MutView<Element>(folded[weighted].data() + s * length, length), signal, weights,
                       AxisRange{0, length}, PoolAccess(access));
    }
  }
  return folded;
}

// Where a layout stores signal s's frame j, offset k.
using StoredAt = u64 (*)(const FrameCounts& shape, u64 s, u64 j, u64 k);

u64 transposed_at(const FrameCounts& shape, u64 s, u64 j, u64 k) {
  return (s * shape.frame_length + k) * shape.frames + j;
}

u64 frame_major_at(const FrameCounts& shape, u64 s, u64 j, u64 k) {
  return (j * shape.signals + s) * shape.frame_length + k;
}

// Random frames stored as `stored_at` says, summed by `overlap_add` (a kernel's signature) on
// pools of each thread count, with and without a window: each time bit for bit folded_signals.
template <class Element, class OverlapAdd>
void expect_folded_signals(std::span<const OverlapAddCase> cases, StoredAt stored_at, OverlapAdd overlap_add,
                           std::array<std::size_t, 2> thread_counts, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  const auto pools = testing_support::started_pools(thread_counts);
  for (const auto& pool : pools) ASSERT_NE(pool.get(), nullptr);
  for (const OverlapAddCase& test_case : cases) {
    const FrameCounts& shape = test_case.shape;
    const u64 length = *overlap_add_length(shape);
    const u64 per_signal = shape.frame_length * shape.frames;
    const std::vector<Element> frames = random_values<Element>(random, shape.signals * per_signal);
    const std::vector<Element> window = random_values<Element>(random, shape.frame_length);
    std::vector<Element> by_signal(frames.size());  // [s][j][k]
    for (u64 s = 0; s < shape.signals; ++s) {
      for (u64 j = 0; j < shape.frames; ++j) {
        for (u64 k = 0; k < shape.frame_length; ++k) {
          by_signal[(s * shape.frames + j) * shape.frame_length + k] = frames[stored_at(shape, s, j, k)];
        }
      }
    }
    const std::array<std::vector<Element>, 2> expected = folded_signals(shape, by_signal, window, *pools[0]);
    for (std::size_t index = 0; index < pools.size(); ++index) {
      auto pool = [&, index]() -> platform::ThreadPool& { return *pools[index]; };
      for (std::size_t weighted = 0; weighted < 2; ++weighted) {
        SCOPED_TRACE(std::string(test_case.name) + (weighted != 0 ? ", window, " : ", no window, ") +
                     std::to_string(thread_counts[index]) + " threads");
        std::optional<ConstView<Element>> weights;
        if (weighted != 0) weights = ConstView<Element>(window.data(), window.size());
        std::vector<Element> out(shape.signals * length, untouched<Element>());
        overlap_add(ConstView<Element>(frames.data(), frames.size()), MutView<Element>(out.data(), out.size()), shape,
                    weights, PoolAccess(pool));
        EXPECT_TRUE(same_bits(out, expected[weighted]));
      }
    }
  }
}

// Every case reads more than the calling thread computes alone, so that with three threads or more
// the chunks are summed on the pool: overlaps of several frames, a hop of one, gaps between
// frames, one frame longer than a chunk, many chunks, frames longer than a chunk, no overlap.
const OverlapAddCase frame_major_cases[] = {
    {"overlapping", {2, 8, 5000, 3}},    {"hop_one", {1, 5, 14000, 1}},
    {"gaps", {3, 3, 8000, 7}},           {"one_frame", {1, 70000, 1, 4}},
    {"many_chunks", {2, 1024, 60, 256}}, {"frames_longer_than_a_chunk", {1, 20000, 5, 7000}},
    {"no_overlap", {1, 300, 250, 300}},
};

template <class Element>
class OverlapAddLayoutTest : public testing::Test {};

TYPED_TEST_SUITE(OverlapAddLayoutTest, testing_support::ElementTypes);

TYPED_TEST(OverlapAddLayoutTest, TransposedFramesAreTheFoldOfEachSignalsFrames) {
  expect_folded_signals<TypeParam>(transposed_cases, transposed_at, overlap_add_transposed<TypeParam>, {1, 3},
                                   20261221);
}

TYPED_TEST(OverlapAddLayoutTest, FramesInChunksAreTheFoldOfEachSignalsFrames) {
  for (const OverlapAddCase& test_case : frame_major_cases) {
    const u64 read = test_case.shape.signals * test_case.shape.frame_length * test_case.shape.frames;
    ASSERT_FALSE(computed_on_calling_thread(read, test_case.shape.signals * *overlap_add_length(test_case.shape)))
        << test_case.name;
  }
  expect_folded_signals<TypeParam>(frame_major_cases, frame_major_at, overlap_add_frames<TypeParam>, {1, 4}, 20261222);
}

// Strided frames, in three dense orders that neither of the layouts above is: [signal][frame][k]
// (samples contiguous: in chunks), [k][signal][frame] (neighbouring frames neighbours: in
// squares), [frame][k][signal] (neither: frame by frame).
FrameSteps by_signal_steps(const FrameCounts& shape) {
  return {shape.frames * shape.frame_length, shape.frame_length, 1};
}
FrameSteps offset_major_steps(const FrameCounts& shape) { return {shape.frames, 1, shape.signals * shape.frames}; }
FrameSteps signal_minor_steps(const FrameCounts& shape) {
  return {1, shape.frame_length * shape.signals, shape.signals};
}

template <FrameSteps (*steps_of)(const FrameCounts&)>
u64 strided_at(const FrameCounts& shape, u64 s, u64 j, u64 k) {
  const FrameSteps steps = steps_of(shape);
  return s * steps.signal + j * steps.frame + k * steps.sample;
}

template <class Element, FrameSteps (*steps_of)(const FrameCounts&)>
void strided_overlap_add(ConstView<Element> frames, MutView<Element> out, const FrameCounts& shape,
                         std::optional<ConstView<Element>> window, PoolAccess pool) {
  const FrameSteps steps = steps_of(shape);
  if (steps.sample == 1) {
    overlap_add_frames_strided<Element>(frames, out, shape, steps, window, pool);
  } else {
    overlap_add_transposed_strided<Element>(frames, out, shape, steps, window, pool);
  }
}

TYPED_TEST(OverlapAddLayoutTest, StridedFramesAreTheFoldOfEachSignalsFrames) {
  expect_folded_signals<TypeParam>(frame_major_cases, strided_at<by_signal_steps>,
                                   strided_overlap_add<TypeParam, by_signal_steps>, {1, 4}, 20270104);
  expect_folded_signals<TypeParam>(transposed_cases, strided_at<offset_major_steps>,
                                   strided_overlap_add<TypeParam, offset_major_steps>, {1, 3}, 20270105);
  expect_folded_signals<TypeParam>(transposed_cases, strided_at<signal_minor_steps>,
                                   strided_overlap_add<TypeParam, signal_minor_steps>, {1, 3}, 20270106);
}

TEST(StridedOverlapAddAdmission, TheFramesViewSpansExactlyTheFrames) {
  const FrameCounts shape{2, 4, 5, 3};
  const FrameSteps steps{100, 7, 2};  // the last sample at 1·100 + 4·7 + 3·2 = 134
  EXPECT_EQ(strided_frames_span(shape, steps), std::optional<u64>(135));
  EXPECT_TRUE(strided_frame_views_admit(shape, steps, 135, 2 * 16, u64{4}));
  EXPECT_FALSE(strided_frame_views_admit(shape, steps, 134, 2 * 16, std::nullopt));
  EXPECT_FALSE(strided_frame_views_admit(shape, steps, 135, 2 * 16 - 1, std::nullopt));
  EXPECT_FALSE(strided_frame_views_admit(shape, steps, 135, 2 * 16, u64{3}));
  EXPECT_EQ(strided_frames_span(shape, FrameSteps{0, 0, 0}), std::optional<u64>(1));
  EXPECT_EQ(strided_frames_span(FrameCounts{0, 4, 5, 3}, steps), std::nullopt);
  EXPECT_EQ(strided_frames_span(shape, FrameSteps{0, u64{1} << 62, 1}), std::nullopt);
  EXPECT_EQ(strided_frames_span(shape, FrameSteps{~u64{0}, 0, 0}), std::nullopt);

  std::vector<double> frames(135, 1.0);
  std::vector<double> out(2 * 16, untouched<double>());
  testing_support::expect_failure_before_the_pool("overlap_add_transposed_strided", [&](PoolAccess access) {
    overlap_add_transposed_strided<double>(ConstView<double>(frames.data(), 134),
                                           MutView<double>(out.data(), out.size()), shape, steps, std::nullopt, access);
  });
  // Its samples are not contiguous.
  testing_support::expect_failure_before_the_pool("overlap_add_frames_strided", [&](PoolAccess access) {
    overlap_add_frames_strided<double>(ConstView<double>(frames.data(), 135), MutView<double>(out.data(), out.size()),
                                       shape, steps, std::nullopt, access);
  });
  EXPECT_TRUE(same_bits(out, std::vector<double>(2 * 16, untouched<double>())));
}

TEST(FrameMajorOverlapAdd, RefusesViewsThatDoNotMatchBeforeTouchingAnything) {
  const FrameCounts shape{1, 4, 5, 3};  // a signal of 16 samples from 20 values
  const std::vector<double> frames(20, 1.0);
  std::vector<double> out(16, untouched<double>());
  testing_support::expect_failure_before_the_pool("overlap_add_frames", [&](PoolAccess access) {
    overlap_add_frames<double>(ConstView<double>(frames.data(), 19), MutView<double>(out.data(), 16), shape,
                               std::nullopt, access);
  });
  EXPECT_TRUE(same_bits(out, std::vector<double>(16, untouched<double>())));
}

TEST(TransposedOverlapAddAdmission, OnlyCallsThatCannotFail) {
  const FrameCounts shape{2, 4, 5, 3};  // signals of (5 - 1) * 3 + 4 = 16 samples
  EXPECT_EQ(overlap_add_length(shape), std::optional<u64>(16));
  EXPECT_TRUE(frame_views_admit(shape, 2 * 4 * 5, 2 * 16, u64{4}));
  EXPECT_TRUE(frame_views_admit(shape, 2 * 4 * 5, 2 * 16, std::nullopt));
  EXPECT_TRUE(frame_views_admit(FrameCounts{0, 4, 5, 3}, 0, 0, std::nullopt));
  EXPECT_FALSE(frame_views_admit(shape, 2 * 4 * 5 - 1, 2 * 16, std::nullopt));
  EXPECT_FALSE(frame_views_admit(shape, 2 * 4 * 5, 2 * 16 + 1, std::nullopt));
  EXPECT_FALSE(frame_views_admit(shape, 2 * 4 * 5, 2 * 16, u64{5}));
  EXPECT_FALSE(frame_views_admit(FrameCounts{1, 4, 5, 0}, 20, 4, std::nullopt));
  EXPECT_FALSE(frame_views_admit(FrameCounts{1, 0, 5, 3}, 0, 12, std::nullopt));
  const u64 huge = u64{1} << 40;
  EXPECT_EQ(overlap_add_length(FrameCounts{1, 8, huge, huge}), std::nullopt);
  EXPECT_FALSE(frame_views_admit(FrameCounts{huge, huge, huge, 1}, 0, 0, std::nullopt));
}

}  // namespace
}  // namespace quilt::kernel
