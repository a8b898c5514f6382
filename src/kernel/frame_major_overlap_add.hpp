// The overlap-add of frames laid out frame by frame, [frame][signal][offset]: the patches of a
// one-axis fold, (L, C, p), whose channels are the signals. The line fold gives a signal, one
// line, to one thread; here the output is cut into chunks, so that one long signal spreads over
// every thread of the pool.
//
// Frame j adds its sample k onto output sample j·hop + k. Within a chunk the frames that reach
// it are added in decreasing frame number, each from +0.0 on a zeroed chunk: every sample takes
// its terms in the fold's order, and the result is the fold's, bit for bit, for any thread count.
#pragma once

#include <cstddef>
#include <optional>

#include "kernel/frame_counts.hpp"
#include "kernel/pool_access.hpp"
#include "kernel/views.hpp"

namespace quilt::kernel {

// Overwrites `out` [signal][sample] with the overlap-add of `frames` [j][signal][k], each value
// times window[k] when there is a window. A call whose views frame_views_admit refuses is an
// internal failure before anything is written or the pool is asked for. Large calls run on the
// pool.
template <class Element>
void overlap_add_frame_major(ConstView<Element> frames, MutView<Element> out, const FrameCounts& shape,
                             std::optional<ConstView<Element>> window, PoolAccess pool);

// overlap_add_frame_major for frames anywhere in memory whose samples are contiguous (steps.sample
// 1, as librosa's frames and a transposed frame-major array have them), always in chunks: the
// frames view spans them exactly (strided_frame_views_admit), or the call is an internal failure
// raised before anything is written.
template <class Element>
void overlap_add_frames_strided(ConstView<Element> frames, MutView<Element> out, const FrameCounts& shape,
                                const FrameSteps& steps, std::optional<ConstView<Element>> window, PoolAccess pool);

// Whether overlap_add_frame_major cuts the signals into chunks on a pool of `threads` threads for
// views of these lengths; otherwise it folds each signal as one line, on one thread.
bool frames_cut_into_chunks(std::size_t threads, u64 frames_length, u64 out_length) noexcept;

// Called with samples [first, stop) of signal `signal` as soon as every one of them holds its
// complete sum, once per chunk, while the chunk is still in the cache. Must not fail.
struct ChunkFinish {
  void (*function)(void* context, u64 signal, u64 first, u64 stop) noexcept;
  void* context;
};

// The overlap-add in chunks on the pool (whatever its size), each chunk handed to `finish` once
// summed. The views must be admitted (frame_views_admit).
template <class Element>
void overlap_add_chunks(ConstView<Element> frames, MutView<Element> out, const FrameCounts& shape,
                        std::optional<ConstView<Element>> window, platform::ThreadPool& pool, ChunkFinish finish);

extern template void overlap_add_frame_major<float>(ConstView<float>, MutView<float>, const FrameCounts&,
                                                    std::optional<ConstView<float>>, PoolAccess);
extern template void overlap_add_frame_major<double>(ConstView<double>, MutView<double>, const FrameCounts&,
                                                     std::optional<ConstView<double>>, PoolAccess);
extern template void overlap_add_frames_strided<float>(ConstView<float>, MutView<float>, const FrameCounts&,
                                                      const FrameSteps&, std::optional<ConstView<float>>, PoolAccess);
extern template void overlap_add_frames_strided<double>(ConstView<double>, MutView<double>, const FrameCounts&,
                                                       const FrameSteps&, std::optional<ConstView<double>>,
                                                       PoolAccess);
extern template void overlap_add_chunks<float>(ConstView<float>, MutView<float>, const FrameCounts&,
                                               std::optional<ConstView<float>>, platform::ThreadPool&, ChunkFinish);
extern template void overlap_add_chunks<double>(ConstView<double>, MutView<double>, const FrameCounts&,
                                                std::optional<ConstView<double>>, platform::ThreadPool&, ChunkFinish);

}  // namespace quilt::kernel
