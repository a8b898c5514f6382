/*
 * Works out, in checked 64-bit arithmetic, how many samples a set of overlapping frames covers and
 * how many elements its views must hold, then admits only views of exactly those sizes. A length
 * that cannot be computed travels as an empty optional from the length functions into the shared
 * comparison, which turns it into a refusal. Dense and strided frames differ only in how the
 * frames' length is found.
 */
#include "kernel/fold/frame_counts.hpp"

#include "kernel/support/checked_math.hpp"

namespace quilt::kernel {

std::optional<u64> overlap_add_length(const FrameCounts& shape) noexcept {
  if (shape.frame_length == 0 || shape.frames == 0 || shape.hop == 0) return std::nullopt;
  u64 length = 0;
  // Zero frames were turned away above, so frames − 1 cannot wrap. With 4 frames of 5 samples and
  // hop 3, this gives 3·3 + 5 = 14.
  if (!product_fits(shape.frames - 1, shape.hop, length) || !sum_fits(length, shape.frame_length, length)) {
    return std::nullopt;
  }
  return length;
}

std::optional<FrameCounts> frames_along(u64 signals, const SpatialAxis& axis) noexcept {
  if (axis.patch == 0 || axis.stride == 0 || axis.patch > axis.extent) return std::nullopt;
  const FrameCounts shape{signals, axis.patch, grid_positions(axis), axis.stride};
  const std::optional<u64> length = overlap_add_length(shape);
  // With extent 10, patch 4, stride 3 and three positions, 2·3 + 4 = 10 passes; extent 11 with the
  // same three is refused, since its last sample lies past every frame.
  if (!length || *length != axis.extent) return std::nullopt;
  return shape;
}

OverlapAddLengths overlap_add_lengths(const FrameCounts& shape) noexcept {
  const std::optional<u64> signal = overlap_add_length(shape);
  return OverlapAddLengths{signal, signal ? checked_product(*signal, shape.signals) : std::nullopt,
                           checked_product(shape.signals, shape.frame_length, shape.frames)};
}

OverlapAddLengths overlap_add_lengths(const FrameCounts& shape, const FrameSteps& steps) noexcept {
  const std::optional<u64> signal = overlap_add_length(shape);
  return OverlapAddLengths{signal, signal ? checked_product(*signal, shape.signals) : std::nullopt,
                           strided_frames_span(shape, steps)};
}

namespace {

// Whether the views have exactly the lengths worked out for them.
bool views_match(const OverlapAddLengths& lengths, u64 frame_length, u64 frames_length, u64 out_length,
                 std::optional<u64> window_length) noexcept {
  // Must come before the comparison, which dereferences all three.
  if (!lengths.signal || !lengths.out || !lengths.frames) return false;
  return *lengths.frames == frames_length && *lengths.out == out_length &&
         (!window_length || *window_length == frame_length);
}

}  // namespace

bool frame_views_admit(const FrameCounts& shape, u64 frames_length, u64 out_length,
                       std::optional<u64> window_length) noexcept {
  return views_match(overlap_add_lengths(shape), shape.frame_length, frames_length, out_length, window_length);
}

FrameSteps frame_major_steps(const FrameCounts& shape) noexcept {
  // For 2 signals of 5-sample frames the steps are 5, 10 and 1, so signal 1, frame 1, sample 2
  // lies at 5 + 10 + 2 = 17.
  return FrameSteps{shape.frame_length, shape.signals * shape.frame_length, 1};
}

FrameSteps transposed_steps(const FrameCounts& shape) noexcept {
  // For 4 frames of 5 samples the steps are 20, 1 and 4: neighbouring elements belong to
  // successive frames.
  return FrameSteps{shape.frame_length * shape.frames, 1, shape.frames};
}

std::optional<u64> strided_frames_span(const FrameCounts& shape, const FrameSteps& steps) noexcept {
  if (shape.signals == 0 || shape.frames == 0 || shape.frame_length == 0) return std::nullopt;
  u64 span = 1;
  const u64 counts[3] = {shape.signals, shape.frames, shape.frame_length};
  const u64 step_of[3] = {steps.signal, steps.frame, steps.sample};
  for (int axis = 0; axis < 3; ++axis) {
    u64 reach = 0;
    // Each axis adds the distance to its last index, and a step of 0 adds nothing. Counts 2, 4, 5
    // with steps 5, 10, 1 give 1 + 5 + 30 + 4 = 40, the dense size.
    if (!product_fits(counts[axis] - 1, step_of[axis], reach) || !sum_fits(span, reach, span)) {
      return std::nullopt;
    }
  }
  return span;
}

bool strided_frame_views_admit(const FrameCounts& shape, const FrameSteps& steps, u64 frames_length, u64 out_length,
                               std::optional<u64> window_length) noexcept {
  return views_match(overlap_add_lengths(shape, steps), shape.frame_length, frames_length, out_length, window_length);
}

}  // namespace quilt::kernel
