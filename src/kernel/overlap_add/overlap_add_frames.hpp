// The overlap-add of frames laid out frame by frame, [frame][signal][offset]: the patches of a
// one-axis fold, (L, C, p), whose channels are the signals. The line fold gives a signal, one
// line, to one thread; cutting the output into chunks spreads one long signal over every thread
// of the pool.
// A call the pool cannot spread is folded as the patches of one axis (fold/fold_nd.hpp), the
// others in chunks (fold/frame_chunks.hpp): the same sums in the same order.
#pragma once

#include <optional>

#include "kernel/fold/frame_counts.hpp"
#include "kernel/support/pool_access.hpp"
#include "kernel/support/views.hpp"

namespace quilt::kernel {

// Overwrites `out` [signal][sample] with the overlap-add of `frames` [j][signal][k], each value
// times window[k] when there is a window. A call whose views frame_views_admit refuses is an
// internal failure before anything is written or the pool is asked for. Large calls run on the
// pool.
template <class Element>
void overlap_add_frames(ConstView<Element> frames, MutView<Element> out, const FrameCounts& shape,
                        std::optional<ConstView<Element>> window, PoolAccess pool);

// overlap_add_frames for frames anywhere in memory whose samples are contiguous (steps.sample
// 1, as librosa's frames and a transposed frame-major array have them), always in chunks: the
// frames view spans them exactly (strided_frame_views_admit), or the call is an internal failure
// raised before anything is written.
template <class Element>
void overlap_add_frames_strided(ConstView<Element> frames, MutView<Element> out, const FrameCounts& shape,
                                const FrameSteps& steps, std::optional<ConstView<Element>> window, PoolAccess pool);

extern template void overlap_add_frames<float>(ConstView<float>, MutView<float>, const FrameCounts&,
                                               std::optional<ConstView<float>>, PoolAccess);
extern template void overlap_add_frames<double>(ConstView<double>, MutView<double>, const FrameCounts&,
                                                std::optional<ConstView<double>>, PoolAccess);
extern template void overlap_add_frames_strided<float>(ConstView<float>, MutView<float>, const FrameCounts&,
                                                       const FrameSteps&, std::optional<ConstView<float>>, PoolAccess);
extern template void overlap_add_frames_strided<double>(ConstView<double>, MutView<double>, const FrameCounts&,
                                                        const FrameSteps&, std::optional<ConstView<double>>,
                                                        PoolAccess);

}  // namespace quilt::kernel
