// The overlap-add of transposed frames, [signal][offset][frame]: bit for bit the fold of the same
// frames laid out frame by frame (fold_nd, tested against the definition), one signal at a time.

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernel/fold_nd.hpp"
#include "kernel/geometry.hpp"
#include "kernel/transposed_overlap_add.hpp"
#include "kernel_test_support.hpp"
#include "platform/pool.hpp"

namespace quilt::kernel {
namespace {

using testing_support::same_bits;
using testing_support::untouched;

// One row of the sweep. The shape fixes every buffer size: each signal holds frame_length * frames
// values, and its output is (frames - 1) * hop + frame_length samples, so "gaps" gives 19 * 7 + 3
// = 136 samples of which its frames reach only 60.
struct TransposedCase {
  const char* name;
  TransposedFrames shape;  // signals, frame_length, frames, hop
};

// Overlaps of several frames, a hop of one, gaps between frames, a single frame, signals over
// many chunks of output, and frames longer than a chunk.
const TransposedCase transposed_cases[] = {
    {"overlapping", {2, 8, 40, 3}},
    {"hop_one", {1, 5, 30, 1}},
    {"gaps", {3, 3, 20, 7}},
    {"one_frame", {2, 10, 1, 4}},
    {"many_chunks", {2, 1024, 60, 256}},
    {"frames_longer_than_a_chunk", {1, 5000, 5, 1700}},
    {"no_overlap_many_chunks", {1, 300, 50, 300}},
};

// Draws in double and then narrows, so from the same seed the float and double runs see the same
// values up to rounding.
template <class Element>
std::vector<Element> random_values(std::mt19937_64& random, u64 count) {
  std::uniform_real_distribution<double> value(-2.0, 2.0);
  std::vector<Element> values(count);
  for (Element& element : values) element = static_cast<Element>(value(random));
  return values;
}

template <class Element>
class TransposedOverlapAddTest : public testing::Test {};

using Elements = testing::Types<float, double>;
TYPED_TEST_SUITE(TransposedOverlapAddTest, Elements);

// The reference is built once per shape, without and with the window, then each pool's result is
// compared with it. A mismatch at one thread count only therefore points to how the work is split.
TYPED_TEST(TransposedOverlapAddTest, IsTheFoldOfTheFramesLaidOutFrameByFrame) {
  using E = TypeParam;
  // One generator feeds all cases in turn, so adding or reordering a case changes the values of
  // those after it.
  std::mt19937_64 random(20261221);
  const std::array<std::size_t, 2> thread_counts{1, 3};
  std::array<platform::Owned<platform::ThreadPool>, 2> pools;
  for (std::size_t index = 0; index < pools.size(); ++index) {
    pools[index] = platform::ThreadPool::start(platform::PoolConfig{thread_counts[index]}).pool;
    ASSERT_NE(pools[index].get(), nullptr);
  }
  for (const TransposedCase& test_case : transposed_cases) {
    const TransposedFrames& shape = test_case.shape;
    // Dereferenced unchecked: each shape in the table must have a length that fits in u64.
    const u64 length = *transposed_signal_length(shape);
    const u64 per_signal = shape.frame_length * shape.frames;
    const std::vector<E> frames = random_values<E>(random, shape.signals * per_signal);
    const std::vector<E> window = random_values<E>(random, shape.frame_length);
    // The same frames frame by frame, folded onto each signal as a one-axis fold.
    const FoldGeometry signal(1, {SpatialAxis{length, shape.frame_length, shape.hop}});
    std::array<std::vector<E>, 2> expected;  // without, with the window
    for (std::size_t weighted = 0; weighted < 2; ++weighted) {
      // Reference and result start from the same fill, so a sample that only one of them writes
      // shows up as a difference.
      expected[weighted].assign(shape.signals * length, untouched<E>());
      for (u64 s = 0; s < shape.signals; ++s) {
        std::vector<E> by_frame(per_signal);
        for (u64 k = 0; k < shape.frame_length; ++k) {
          for (u64 j = 0; j < shape.frames; ++j) {
            // Swaps offset and frame within one signal. For "overlapping" (8 offsets, 40 frames),
            // offset 2 of frame 3 moves from 2 * 40 + 3 = 83 to 3 * 8 + 2 = 26; the second signal
            // reads 320 further on.
            by_frame[j * shape.frame_length + k] = frames[s * per_signal + k * shape.frames + j];
          }
        }
        std::optional<ConstView<E>> weights;
        if (weighted != 0) weights = ConstView<E>(window.data(), window.size());
        // The reference always uses the one-thread pool, whichever pool is tested below.
        auto access = [&]() -> platform::ThreadPool& { return *pools[0]; };
        fold_nd<E>(ConstView<E>(by_frame.data(), by_frame.size()),
                   MutView<E>(expected[weighted].data() + s * length, length), signal, weights,
                   AxisRange{0, length}, PoolAccess(access));
      }
    }
    for (std::size_t index = 0; index < pools.size(); ++index) {
      auto pool = [&, index]() -> platform::ThreadPool& { return *pools[index]; };
      for (std::size_t weighted = 0; weighted < 2; ++weighted) {
        SCOPED_TRACE(std::string(test_case.name) + (weighted != 0 ? ", window, " : ", no window, ") +
                     std::to_string(thread_counts[index]) + " threads");
        std::optional<ConstView<E>> weights;
        if (weighted != 0) weights = ConstView<E>(window.data(), window.size());
        std::vector<E> out(shape.signals * length, untouched<E>());
        // All signals go through in one call, unlike the reference, which folds them one by one.
        overlap_add_transposed<E>(ConstView<E>(frames.data(), frames.size()), MutView<E>(out.data(), out.size()),
                                  shape, weights, PoolAccess(pool));
        // Floating-point sums depend on the order of addition, so a tolerance would hide a changed
        // order that equal bits reveal.
        EXPECT_TRUE(same_bits(out, expected[weighted]));
      }
    }
  }
}

TEST(TransposedOverlapAddAdmission, OnlyCallsThatCannotFail) {
  const TransposedFrames shape{2, 4, 5, 3};  // signals of (5 - 1) * 3 + 4 = 16 samples
  EXPECT_EQ(transposed_signal_length(shape), std::optional<u64>(16));
  EXPECT_TRUE(transposed_overlap_add_admits(shape, 2 * 4 * 5, 2 * 16, u64{4}));
  EXPECT_TRUE(transposed_overlap_add_admits(shape, 2 * 4 * 5, 2 * 16, std::nullopt));
  EXPECT_TRUE(transposed_overlap_add_admits(TransposedFrames{0, 4, 5, 3}, 0, 0, std::nullopt));
  // From here each refusal spoils the accepted call in one way: a frame value short, an output
  // sample too many, a window of 5 for frames of 4.
  EXPECT_FALSE(transposed_overlap_add_admits(shape, 2 * 4 * 5 - 1, 2 * 16, std::nullopt));
  EXPECT_FALSE(transposed_overlap_add_admits(shape, 2 * 4 * 5, 2 * 16 + 1, std::nullopt));
  EXPECT_FALSE(transposed_overlap_add_admits(shape, 2 * 4 * 5, 2 * 16, u64{5}));
  // The sizes agree with a hop of zero, 4 * 0 + 4 = 4 samples, so only the hop itself can be the
  // reason to refuse.
  EXPECT_FALSE(transposed_overlap_add_admits(TransposedFrames{1, 4, 5, 0}, 20, 4, std::nullopt));
  EXPECT_FALSE(transposed_overlap_add_admits(TransposedFrames{1, 0, 5, 3}, 0, 12, std::nullopt));
  const u64 huge = u64{1} << 40;
  // About 2^80 samples, too many for u64.
  EXPECT_EQ(transposed_signal_length(TransposedFrames{1, 8, huge, huge}), std::nullopt);
  // Here one signal's length fits, 2^41 - 1, but the frame count is 2^120, which wraps to 0 in 64
  // bits and would match the 0 passed in.
  EXPECT_FALSE(transposed_overlap_add_admits(TransposedFrames{huge, huge, huge, 1}, 0, 0, std::nullopt));
}

}  // namespace
}  // namespace quilt::kernel
