// The frames of one-axis folds, [frame][signal][offset], cut into chunks of their output so that
// one long signal spreads over every thread of the pool: the engine that the fold, the planar
// fold of one-row images and the overlap-adds of frames share where a pool has the threads for it.
//
// Frame j adds its sample k onto output sample j·hop + k. Within a chunk the frames that reach
// it are added in decreasing frame number, each from +0.0 on a zeroed chunk: every sample takes
// its terms in the fold's order, and the result is the fold's, bit for bit, for any thread count.
#pragma once

#include <cstddef>
#include <optional>

#include "kernel/fold/frame_counts.hpp"
#include "kernel/support/views.hpp"
#include "platform/pool.hpp"

namespace quilt::kernel {

// Whether overlap_add_frames cuts the signals into chunks on a pool of `threads` threads for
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

// The same for frames anywhere in memory whose samples are contiguous (steps.sample 1), already
// checked to lie inside their views by the caller.
template <class Element>
void run_frame_chunks(const Element* frames, Element* out, const FrameCounts& shape, const FrameSteps& steps,
                      std::optional<ConstView<Element>> window, platform::ThreadPool& pool, ChunkFinish finish);

extern template void overlap_add_chunks<float>(ConstView<float>, MutView<float>, const FrameCounts&,
                                               std::optional<ConstView<float>>, platform::ThreadPool&, ChunkFinish);
extern template void overlap_add_chunks<double>(ConstView<double>, MutView<double>, const FrameCounts&,
                                                std::optional<ConstView<double>>, platform::ThreadPool&, ChunkFinish);

extern template void run_frame_chunks<float>(const float*, float*, const FrameCounts&, const FrameSteps&,
                                             std::optional<ConstView<float>>, platform::ThreadPool&, ChunkFinish);
extern template void run_frame_chunks<double>(const double*, double*, const FrameCounts&, const FrameSteps&,
                                              std::optional<ConstView<double>>, platform::ThreadPool&, ChunkFinish);

}  // namespace quilt::kernel
