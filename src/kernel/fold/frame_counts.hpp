// The counts that describe the frames of an overlap-add, whichever way they are laid out, and the
// checks every layout shares: the length of a signal, and whether views hold exactly the frames,
// the output and the window.
#pragma once

#include <algorithm>
#include <optional>
#include <source_location>
#include <string_view>

#include "kernel/support/geometry.hpp"
#include "kernel/support/views.hpp"
#include "platform/failure.hpp"
#include "platform/float_environment.hpp"

namespace quilt::kernel {

// `signals` signals, each of `frames` frames of `frame_length` samples, frame j starting at
// sample j·hop of its signal.
struct FrameCounts {
  u64 signals;
  u64 frame_length;
  u64 frames;
  u64 hop;
};

// Where the frames lie, in elements from the first frame's first sample: signal s's frame j's
// sample k at s·signal + j·frame + k·sample. Any steps, 0 included (a frame repeated), since the
// frames are only read.
struct FrameSteps {
  u64 signal;
  u64 frame;
  u64 sample;
};

// The steps of frames stored [frame][signal][offset] and of frames stored [signal][offset][frame].
FrameSteps frame_major_steps(const FrameCounts& shape) noexcept;
FrameSteps transposed_steps(const FrameCounts& shape) noexcept;

// The elements a view of strided frames spans, 1 + the offset of the last signal's last frame's
// last sample, or nothing when a count is 0 or that does not fit in 64 bits.
std::optional<u64> strided_frames_span(const FrameCounts& shape, const FrameSteps& steps) noexcept;

// Whether a call on strided frames is computed: as frame_views_admit, with the lengths of
// overlap_add_lengths(shape, steps), the frames view exactly the frames' span.
bool strided_frame_views_admit(const FrameCounts& shape, const FrameSteps& steps, u64 frames_length, u64 out_length,
                               std::optional<u64> window_length) noexcept;

// The samples of one signal's overlap-add, (frames − 1)·hop + frame_length, or nothing when a
// count is 0, hop is 0, or the length does not fit in 64 bits.
std::optional<u64> overlap_add_length(const FrameCounts& shape) noexcept;

// The frames of `signals` signals along `axis` (its extent the signal's length, its patch a frame's,
// its stride the hop), as a fold's patches of that one axis are an overlap-add's frames, when the
// last frame ends the axis; nothing when samples at its end lie past every frame or the axis has
// no frame.
std::optional<FrameCounts> frames_along(u64 signals, const SpatialAxis& axis) noexcept;

// The lengths of an overlap-add's views, each worked out once here so that a caller sizing its
// views and the kernel admitting them cannot disagree; each is nothing when it cannot be computed
// (a count that must not be 0 is 0, hop is 0, or the length does not fit in 64 bits).
struct OverlapAddLengths {
  std::optional<u64> signal;  // the samples of one signal, overlap_add_length
  std::optional<u64> out;     // signals·signal
  std::optional<u64> frames;  // the elements the frames' view holds or spans
};

// The lengths for frames stored contiguously, frame by frame or transposed: signals·frame_length·
// frames elements, multiplied signals first, so that no signals make empty views whatever the
// frames' sizes (the call then writes nothing).
OverlapAddLengths overlap_add_lengths(const FrameCounts& shape) noexcept;

// The lengths for frames anywhere with these steps: the frames' view is strided_frames_span, so
// nothing when there are no signals.
OverlapAddLengths overlap_add_lengths(const FrameCounts& shape, const FrameSteps& steps) noexcept;

// Whether a call with these view lengths is computed: every length of overlap_add_lengths(shape)
// exists, the frames view and the output hold exactly those, and a window (when there is one)
// frame_length.
bool frame_views_admit(const FrameCounts& shape, u64 frames_length, u64 out_length,
                       std::optional<u64> window_length) noexcept;

// admitted_signal_length for strided frames (strided_frame_views_admit).
template <class Element>
u64 admitted_strided_signal_length(const FrameCounts& shape, const FrameSteps& steps, ConstView<Element> frames,
                                   MutView<Element> out, const std::optional<ConstView<Element>>& window,
                                   std::string_view refusal,
                                   std::source_location where = std::source_location::current()) {
  if (!strided_frame_views_admit(shape, steps, frames.length(), out.length(), length_of(window))) {
    platform::raise_failure(refusal, where);
  }
  return *overlap_add_length(shape);
}

// The signal length of a kernel's call whose views frame_views_admit admits. Any other call is an
// internal failure reported as `refusal` at the kernel's `where`, raised before anything is
// written or the pool is asked for.
template <class Element>
u64 admitted_signal_length(const FrameCounts& shape, ConstView<Element> frames, MutView<Element> out,
                           const std::optional<ConstView<Element>>& window, std::string_view refusal,
                           std::source_location where = std::source_location::current()) {
  if (!frame_views_admit(shape, frames.length(), out.length(), length_of(window))) {
    platform::raise_failure(refusal, where);
  }
  return *overlap_add_length(shape);
}

// The signals' outputs cut into chunks, the units a pool shares: each chunk is zeroed and then
// summed by the frames that reach it alone, so that chunks are independent. A chunk holds at
// least a frame, so that the offsets a chunk visits (at most its length plus a frame's) are never
// many more than its terms, and otherwise 64 KiB of samples, which stay in a thread's
// second-level cache while the frames pass over them. (A whole audio signal of half a million
// samples is then some thirty chunks.)
struct OutputChunks {
  u64 length;      // of one signal
  u64 chunk;       // samples in each chunk but a signal's last
  u64 per_signal;  // chunks

  struct Chunk {
    u64 signal;
    u64 first;  // samples [first, stop) of the signal
    u64 stop;
  };

  // Chunk `unit` of all the signals' chunks, signal by signal.
  Chunk operator[](u64 unit) const noexcept {
    const u64 first = unit % per_signal * chunk;
    return Chunk{unit / per_signal, first, std::min(length, first + chunk)};
  }

  // A piece of the pool's work: chunks [begin, end), each by sum.compute(signal, first, stop), in
  // the floating-point environment the kernels compute in.
  template <class Sum>
  void compute(const Sum& sum, u64 begin, u64 end) const {
    const platform::DefaultFloatEnvironment default_environment;
    for (u64 unit = begin; unit < end; ++unit) {
      const Chunk piece = (*this)[unit];
      sum.compute(piece.signal, piece.first, piece.stop);
    }
  }
};

// The chunks of signals of `length` samples (at least 1) for frames of `shape`; signals·per_signal
// is at most signals·length, the output's length, so the count of all chunks does not wrap.
template <class Element>
OutputChunks output_chunks(const FrameCounts& shape, u64 length) noexcept {
  const u64 chunk = std::max<u64>((u64{64} << 10) / sizeof(Element), shape.frame_length);
  return OutputChunks{length, chunk, length / chunk + (length % chunk != 0 ? 1 : 0)};
}

}  // namespace quilt::kernel
