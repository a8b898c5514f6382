// The counts that describe the frames of an overlap-add, whichever way they are laid out, and the
// checks every layout shares: the length of a signal, and whether views hold exactly the frames,
// the output and the window.
#pragma once

#include <optional>

#include "kernel/views.hpp"

namespace quilt::kernel {

// `signals` signals, each of `frames` frames of `frame_length` samples, frame j starting at
// sample j·hop of its signal.
struct FrameCounts {
  u64 signals;
  u64 frame_length;
  u64 frames;
  u64 hop;
};

// The samples of one signal's overlap-add, (frames − 1)·hop + frame_length, or nothing when a
// count is 0, hop is 0, or the length does not fit in 64 bits.
std::optional<u64> overlap_add_length(const FrameCounts& shape) noexcept;

// Whether a call with these view lengths is computed: a signal length exists, the frames view
// holds exactly signals·frame_length·frames elements, the output signals·length, and a window
// (when there is one) frame_length.
bool frame_views_admit(const FrameCounts& shape, u64 frames_length, u64 out_length,
                       std::optional<u64> window_length) noexcept;

}  // namespace quilt::kernel
