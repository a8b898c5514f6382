/*
 * Both entry points check the call first and then hand it to the shared fold code, the dense one
 * choosing between a one-axis fold and chunks of output, the strided one going straight to chunks.
 */
#include "kernel/overlap_add/overlap_add_frames.hpp"

#include <string_view>

#include "kernel/fold/fold_nd.hpp"
#include "kernel/fold/frame_chunks.hpp"
#include "kernel/support/geometry.hpp"
#include "platform/failure.hpp"

namespace quilt::kernel {

template <class Element>
void overlap_add_frames_strided(ConstView<Element> frames, MutView<Element> out, const FrameCounts& shape,
                                const FrameSteps& steps, std::optional<ConstView<Element>> window, PoolAccess pool) {
  // The returned length is dropped, since run_frame_chunks is given the shape and steps; the call
  // is here to refuse views that don't match.
  admitted_strided_signal_length(
      shape, steps, frames, out, window,
      "overlap_add_frames_strided: frames, hop, steps, and views of the frames, output and window that match them");
  // A separate check, because the admission above also serves the transposed sum, whose samples
  // may lie apart.
  if (steps.sample != 1) {
    platform::raise_failure(std::string_view("overlap_add_frames_strided: frames whose samples are contiguous"));
  }
  // In chunks whatever the pool's size: the line fold reads patches only where they are dense.
  run_frame_chunks<Element>(frames.data(), out.data(), shape, steps, window, pool(), ChunkFinish{nullptr, nullptr});
}

template <class Element>
void overlap_add_frames(ConstView<Element> frames, MutView<Element> out, const FrameCounts& shape,
                        std::optional<ConstView<Element>> window, PoolAccess pool) {
  const u64 length = admitted_signal_length(
      shape, frames, out, window,
      "overlap_add_frames: frames, hop, and views of the frames, output and window that match them");
  // Leaves before `pool()`, so a call without signals never asks for the pool.
  if (shape.signals == 0) return;
  platform::ThreadPool& thread_pool = pool();
  if (!frames_cut_into_chunks(thread_pool.thread_count(), frames.length(), out.length())) {
    // Signals become channels, the frame the patch and the hop its stride: with frame_length 4 and
    // hop 2, frame 2 lands on samples 4 to 7.
    const FoldGeometry signals(shape.signals, {SpatialAxis{length, shape.frame_length, shape.hop}});
    fold_nd<Element>(frames, out, signals, window, AxisRange{0, length}, pool);
  } else {
    overlap_add_chunks<Element>(frames, out, shape, window, thread_pool, ChunkFinish{nullptr, nullptr});
  }
}

// The template bodies are visible only here, so another element type needs its instantiations here
// and matching extern declarations in the header, or callers fail to link.
template void overlap_add_frames<float>(ConstView<float>, MutView<float>, const FrameCounts&,
                                        std::optional<ConstView<float>>, PoolAccess);
template void overlap_add_frames<double>(ConstView<double>, MutView<double>, const FrameCounts&,
                                         std::optional<ConstView<double>>, PoolAccess);
template void overlap_add_frames_strided<float>(ConstView<float>, MutView<float>, const FrameCounts&, const FrameSteps&,
                                                std::optional<ConstView<float>>, PoolAccess);
template void overlap_add_frames_strided<double>(ConstView<double>, MutView<double>, const FrameCounts&,
                                                 const FrameSteps&, std::optional<ConstView<double>>, PoolAccess);

}  // namespace quilt::kernel
