// The overlap-add of frames stored transposed, [signal][offset][frame]: the layout librosa's
// `util.frame` and scipy's STFT give, summed without being transposed first.
//
// Frame j adds its sample k onto output sample j·hop + k. The fold sums an output sample's terms
// from +0.0 in decreasing frame number. Here each offset k is one contiguous run across the
// frames, and the offsets are visited in increasing order: the frames reaching sample n do so at
// offsets n − j·hop, so increasing offsets visit them in decreasing frame number, and the sum is
// the fold's, bit for bit. No two frames reach one sample at the same offset (their offsets would
// differ by a multiple of hop), so within an offset the frames may be visited in any order.
#pragma once

#include <cstdint>
#include <optional>

#include "kernel/pool_access.hpp"
#include "kernel/views.hpp"

namespace quilt::kernel {

// `signals` signals, each of `frames` frames of `frame_length` samples, frame j starting at
// sample j·hop of its signal.
struct TransposedFrames {
  u64 signals;
  u64 frame_length;
  u64 frames;
  u64 hop;
};

// The samples of one signal's overlap-add, (frames − 1)·hop + frame_length, or nothing when a
// count is 0, hop is 0, or the length does not fit in 64 bits.
std::optional<u64> transposed_signal_length(const TransposedFrames& shape) noexcept;

// Whether a call with these view lengths is computed: a signal length exists, the frames view
// holds exactly signals·frame_length·frames elements, the output signals·length, and a window
// (when there is one) frame_length.
bool transposed_overlap_add_admits(const TransposedFrames& shape, u64 frames_length, u64 out_length,
                                   std::optional<u64> window_length) noexcept;

// Overwrites `out` [signal][sample] with the overlap-add of `frames` [signal][k][j], each value
// times window[k] when there is a window. A call that is not admitted is an internal failure
// before anything is written or the pool is asked for. Large calls run on the pool, in chunks of
// output; the result is the same for every thread count.
template <class Element>
void overlap_add_transposed(ConstView<Element> frames, MutView<Element> out, const TransposedFrames& shape,
                            std::optional<ConstView<Element>> window, PoolAccess pool);

extern template void overlap_add_transposed<float>(ConstView<float>, MutView<float>, const TransposedFrames&,
                                                   std::optional<ConstView<float>>, PoolAccess);
extern template void overlap_add_transposed<double>(ConstView<double>, MutView<double>, const TransposedFrames&,
                                                    std::optional<ConstView<double>>, PoolAccess);

}  // namespace quilt::kernel
