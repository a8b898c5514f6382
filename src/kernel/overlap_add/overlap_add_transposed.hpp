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

#include <optional>

#include "kernel/fold/frame_counts.hpp"
#include "kernel/support/pool_access.hpp"
#include "kernel/support/views.hpp"

namespace quilt::kernel {

// Overwrites `out` [signal][sample] with the overlap-add of `frames` [signal][k][j], each value
// times window[k] when there is a window. A call that is not admitted is an internal failure
// before anything is written or the pool is asked for. Large calls run on the pool, in chunks of
// output; the result is the same for every thread count.
template <class Element>
void overlap_add_transposed(ConstView<Element> frames, MutView<Element> out, const FrameCounts& shape,
                            std::optional<ConstView<Element>> window, PoolAccess pool);

// overlap_add_transposed for frames anywhere in memory, signal s's frame j's sample k at
// s·steps.signal + j·steps.frame + k·steps.sample: in squares where neighbouring frames are
// neighbours in memory (steps.frame 1), frame by frame otherwise, in the same order. The frames
// view spans them exactly (strided_frame_views_admit), or the call is an internal failure raised
// before anything is written.
template <class Element>
void overlap_add_transposed_strided(ConstView<Element> frames, MutView<Element> out, const FrameCounts& shape,
                                    const FrameSteps& steps, std::optional<ConstView<Element>> window, PoolAccess pool);

extern template void overlap_add_transposed<float>(ConstView<float>, MutView<float>, const FrameCounts&,
                                                   std::optional<ConstView<float>>, PoolAccess);
extern template void overlap_add_transposed<double>(ConstView<double>, MutView<double>, const FrameCounts&,
                                                    std::optional<ConstView<double>>, PoolAccess);
extern template void overlap_add_transposed_strided<float>(ConstView<float>, MutView<float>, const FrameCounts&,
                                                           const FrameSteps&, std::optional<ConstView<float>>,
                                                           PoolAccess);
extern template void overlap_add_transposed_strided<double>(ConstView<double>, MutView<double>, const FrameCounts&,
                                                            const FrameSteps&, std::optional<ConstView<double>>,
                                                            PoolAccess);

}  // namespace quilt::kernel
