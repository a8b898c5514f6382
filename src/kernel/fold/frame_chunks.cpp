#include "kernel/fold/frame_chunks.hpp"

#include <algorithm>

#include "kernel/line_fold/line_fold.hpp"
#include "kernel/support/unit_dispatch.hpp"
#include "platform/debug_check.hpp"

namespace quilt::kernel {
namespace {

template <class Element>
struct FrameMajorOverlapAdd {
  const Element* frames;
  Element* out;
  const Element* window;  // null for none
  FrameCounts shape;
  FrameSteps steps;  // steps.sample is 1: each frame's run of offsets is contiguous
  OutputChunks chunks;
  ChunkFinish finish;     // a null function: nothing to call
  AddTerms<Element> add;  // the line fold's variant for this processor

  // Samples [first, stop) of signal s: zeroed, then every frame that reaches them, the highest
  // first, adds the run of its offsets that lands there.
  void compute(u64 s, u64 first, u64 stop) const noexcept {
    const u64 frame_length = shape.frame_length;
    Element* const chunk_out = out + s * chunks.length + first;
    std::fill(chunk_out, chunk_out + (stop - first), Element(+0.0));
    // From the first frame that ends after `first` to the last that starts before `stop`
    // (none where the chunk lies in a gap between frames).
    const u64 lowest = first >= frame_length ? (first - frame_length) / shape.hop + 1 : 0;
    const u64 highest = std::min(shape.frames - 1, (stop - 1) / shape.hop);
    for (u64 j = highest + 1; j-- > lowest;) {
      const u64 start = j * shape.hop;  // the frame's first sample
      const u64 lo = first > start ? first - start : 0;
      const u64 hi = std::min(frame_length, stop - start);
      if (lo >= hi) continue;
      QUILT_DEBUG_CHECK(start + lo >= first && start + hi <= stop && hi <= frame_length,
                        "a frame's run of offsets lies inside the frame and its chunk");
      const Element* const values = frames + s * steps.signal + j * steps.frame + lo;
      add(chunk_out + (start + lo - first), values, window != nullptr ? window + lo : nullptr, hi - lo);
    }
    if (finish.function != nullptr) finish.function(finish.context, s, first, stop);
  }
};

// The chunks pay from three threads on. Each chunk is zeroed first and summed in runs of at most
// a frame, where the line fold keeps one pass over a line: that extra pass over the output is
// what two threads cannot win back against one thread's line fold of a signal. Below three
// threads, and for a call the calling thread computes alone, the signals are folded as the
// patches of one axis, which they are: the same sums in the same order.
constexpr std::size_t least_threads_for_chunks = 3;

}  // namespace

bool frames_cut_into_chunks(std::size_t threads, u64 frames_length, u64 out_length) noexcept {
  return threads >= least_threads_for_chunks && !computed_on_calling_thread(frames_length, out_length);
}

template <class Element>
void run_frame_chunks(const Element* frames, Element* out, const FrameCounts& shape, const FrameSteps& steps,
                      std::optional<ConstView<Element>> window, platform::ThreadPool& pool, ChunkFinish finish) {
  const OutputChunks chunks = output_chunks<Element>(shape, *overlap_add_length(shape));
  const FrameMajorOverlapAdd<Element> sum{frames,
                                          out,
                                          window ? window->data() : nullptr,
                                          shape,
                                          steps,
                                          chunks,
                                          finish,
                                          add_terms_of<Element>(preferred_line_fold_isa())};
  dispatch_units(pool, shape.signals * chunks.per_signal, [&](u64 begin, u64 end) { chunks.compute(sum, begin, end); });
}

template <class Element>
void overlap_add_chunks(ConstView<Element> frames, MutView<Element> out, const FrameCounts& shape,
                        std::optional<ConstView<Element>> window, platform::ThreadPool& pool, ChunkFinish finish) {
  QUILT_DEBUG_CHECK(frame_views_admit(shape, frames.length(), out.length(), length_of(window)),
                    "frames are cut into chunks only for views that hold them");
  if (shape.signals == 0) return;
  run_frame_chunks<Element>(frames.data(), out.data(), shape, frame_major_steps(shape), window, pool, finish);
}

template void run_frame_chunks<float>(const float*, float*, const FrameCounts&, const FrameSteps&,
                                      std::optional<ConstView<float>>, platform::ThreadPool&, ChunkFinish);
template void run_frame_chunks<double>(const double*, double*, const FrameCounts&, const FrameSteps&,
                                       std::optional<ConstView<double>>, platform::ThreadPool&, ChunkFinish);
template void overlap_add_chunks<float>(ConstView<float>, MutView<float>, const FrameCounts&,
                                        std::optional<ConstView<float>>, platform::ThreadPool&, ChunkFinish);
template void overlap_add_chunks<double>(ConstView<double>, MutView<double>, const FrameCounts&,
                                         std::optional<ConstView<double>>, platform::ThreadPool&, ChunkFinish);

}  // namespace quilt::kernel
