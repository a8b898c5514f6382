/*
 * Works out an overlap-add's length with overflow checks, and rests both the conversion from an
 * axis and the check of view lengths on that one result.
 */
#include "kernel/frame_counts.hpp"

namespace quilt::kernel {

std::optional<u64> overlap_add_length(const FrameCounts& shape) noexcept {
  if (shape.frame_length == 0 || shape.frames == 0 || shape.hop == 0) return std::nullopt;
  u64 length = 0;
  // The zero test above keeps frames − 1 from wrapping. Three frames of 4 samples at hop 2 give
  // 2·2 + 4 = 8.
  if (__builtin_mul_overflow(shape.frames - 1, shape.hop, &length) ||
      __builtin_add_overflow(length, shape.frame_length, &length)) {
    return std::nullopt;
  }
  return length;
}

std::optional<FrameCounts> frames_along(u64 signals, const SpatialAxis& axis) noexcept {
  // Must come before grid_positions, which divides by the stride and wraps when the patch exceeds
  // the extent.
  if (axis.patch == 0 || axis.stride == 0 || axis.patch > axis.extent) return std::nullopt;
  const FrameCounts shape{signals, axis.patch, grid_positions(axis), axis.stride};
  const std::optional<u64> length = overlap_add_length(shape);
  // Extent 9, patch 4 and stride 2 give 3 frames but length 8, so the uncovered ninth sample
  // refuses the axis.
  if (!length || *length != axis.extent) return std::nullopt;
  return shape;
}

bool frame_views_admit(const FrameCounts& shape, u64 frames_length, u64 out_length,
                       std::optional<u64> window_length) noexcept {
  const std::optional<u64> length = overlap_add_length(shape);
  if (!length) return false;
  u64 frames_needed = 0;
  u64 out_needed = 0;
  // Zero signals pass with empty views, unless frame_length·frames itself overflows.
  if (__builtin_mul_overflow(shape.frame_length, shape.frames, &frames_needed) ||
      __builtin_mul_overflow(frames_needed, shape.signals, &frames_needed) ||
      __builtin_mul_overflow(*length, shape.signals, &out_needed)) {
    return false;
  }
  return frames_needed == frames_length && out_needed == out_length &&
         (!window_length || *window_length == shape.frame_length);
}

}  // namespace quilt::kernel
