#include "kernel/overlap_add/overlap_add_transposed.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>  // SSE2 belongs to the x86-64 baseline: no run-time choice needed
#endif

#include "kernel/support/unit_dispatch.hpp"
#include "platform/debug_check.hpp"

namespace quilt::kernel {
namespace {

// Frames are taken in tiles of tile_offsets offsets of tile_frames neighbouring frames (a few
// cache lines of each offset's run), the tile's frames a few at a time: the tile's lines stay in
// the first-level cache while each frame reads its value from every one of them and adds its run
// of offsets onto the output, which is contiguous. Offset by offset straight onto the output,
// each value would land a hop away from the one before, in a line of its own, and hops of a power
// of two put those lines into a few sets of the first-level cache. The tile's size matters little
// as long as its lines fit in the first-level cache; 64 × 64 is well inside it. While a tile is
// summed, the next one's lines are asked for: read unannounced, a tile waits on each of its lines
// in turn.
constexpr u64 tile_frames = 64;
constexpr u64 tile_offsets = 64;

// A square of `lanes` offsets × `lanes` neighbouring frames, transposed in registers: loaded as
// one vector per offset (the frames' values side by side), it leaves one vector per frame (its
// values at the offsets side by side), which is added onto the output in one move. The frames
// of a square are added highest first, one after the other, so that for hops shorter than a
// square two of them meeting one sample still add in decreasing frame number.
template <class Element>
struct TransposedSquare {
  static constexpr u64 lanes = 1;

  // Without vectors, a square of one: the frame's value at the offset added onto its target.
  template <bool weighted>
  static void add(const Element* values, u64 count, const Element* window, Element* const (&targets)[lanes]) noexcept {
    static_cast<void>(count);
    Element term = values[0];
    if constexpr (weighted) term = term * window[0];
    targets[0][0] = targets[0][0] + term;
  }
};

#if defined(__SSE2__)
template <>
struct TransposedSquare<float> {
  static constexpr u64 lanes = 4;

  // values[r·count + c] is frame c's value at offset r; frame c adds onto targets[c][0..3].
  template <bool weighted>
  static void add(const float* values, u64 count, const float* window, float* const (&targets)[lanes]) noexcept {
    __m128 row0 = _mm_loadu_ps(values);
    __m128 row1 = _mm_loadu_ps(values + count);
    __m128 row2 = _mm_loadu_ps(values + 2 * count);
    __m128 row3 = _mm_loadu_ps(values + 3 * count);
    _MM_TRANSPOSE4_PS(row0, row1, row2, row3);
    const __m128 frame_values[lanes] = {row0, row1, row2, row3};
    for (u64 c = lanes; c-- > 0;) {
      __m128 term = frame_values[c];
      if constexpr (weighted) term = _mm_mul_ps(term, _mm_loadu_ps(window));
      _mm_storeu_ps(targets[c], _mm_add_ps(_mm_loadu_ps(targets[c]), term));
    }
  }
};

template <>
struct TransposedSquare<double> {
  static constexpr u64 lanes = 2;

  template <bool weighted>
  static void add(const double* values, u64 count, const double* window, double* const (&targets)[lanes]) noexcept {
    const __m128d row0 = _mm_loadu_pd(values);
    const __m128d row1 = _mm_loadu_pd(values + count);
    const __m128d frame_values[lanes] = {_mm_unpacklo_pd(row0, row1), _mm_unpackhi_pd(row0, row1)};
    for (u64 c = lanes; c-- > 0;) {
      __m128d term = frame_values[c];
      if constexpr (weighted) term = _mm_mul_pd(term, _mm_loadu_pd(window));
      _mm_storeu_pd(targets[c], _mm_add_pd(_mm_loadu_pd(targets[c]), term));
    }
  }
};
#endif

template <class Element, bool weighted>
struct TransposedOverlapAdd {
  using Square = TransposedSquare<Element>;
  static constexpr u64 lanes = Square::lanes;

  const Element* frames;
  Element* out;
  const Element* window;
  FrameCounts shape;
  FrameSteps steps;  // squares and prefetches where steps.frame is 1, frame by frame otherwise
  OutputChunks chunks;

  // Samples [first, stop) of signal s. The frames reaching the chunk go in blocks of tile_frames
  // from the highest block down, and within a block the offsets in tiles upwards and the frames
  // of a tile downwards: a sample's frames meet it at offsets that grow as the frame number
  // falls, so every sample takes its terms in decreasing frame number (see the header).
  void compute(u64 s, u64 first, u64 stop) const noexcept {
    const u64 frame_length = shape.frame_length;
    const u64 count = shape.frames;
    const u64 hop = shape.hop;
    Element* const chunk_out = out + s * chunks.length + first;
    std::fill(chunk_out, chunk_out + (stop - first), Element(+0.0));
    // The frames reaching the chunk: from the first that ends after `first` to the last that
    // starts before `stop` (none where the chunk lies in a gap between frames).
    const u64 lowest = first >= frame_length ? (first - frame_length) / hop + 1 : 0;
    const u64 highest = std::min(count - 1, (stop - 1) / hop);
    if (lowest > highest) return;
    const Element* const signal_frames = frames + s * steps.signal;
    const bool neighbouring_frames = steps.frame == 1;
    for (u64 block_stop = highest + 1; block_stop > lowest;) {
      const u64 block_first = block_stop - std::min(tile_frames, block_stop - lowest);
      // The offsets at which the block's frames reach the chunk.
      const u64 k_first = first > (block_stop - 1) * hop ? first - (block_stop - 1) * hop : 0;
      const u64 k_stop = std::min(frame_length, stop - block_first * hop);
      for (u64 k0 = k_first; k0 < k_stop; k0 += tile_offsets) {
        const u64 k_end = std::min(k0 + tile_offsets, k_stop);
        if (neighbouring_frames) {
          prefetch_tile(signal_frames, block_first, block_stop, k_end, std::min(k_end + tile_offsets, k_stop));
        }
        // The tile's frames in groups of a square's lanes, the highest group first.
        for (u64 group_stop = block_stop; group_stop > block_first;) {
          const u64 group_first = group_stop - std::min(lanes, group_stop - block_first);
          // Squares only where every frame of a full group lands all of the tile's offsets in
          // the chunk: its lowest frame the first of them, its highest the last.
          const bool whole = neighbouring_frames && group_stop - group_first == lanes &&
                             group_first * hop + k0 >= first && (group_stop - 1) * hop + k_end <= stop;
          u64 k = k0;
          if (whole) {
            // Squares at offsets upwards, then the offsets left over frame by frame downwards:
            // a sample's higher frames meet it at lower offsets, so it still takes its terms in
            // decreasing frame number.
            for (; k + lanes <= k_end; k += lanes) {
              QUILT_DEBUG_CHECK(group_first * hop + k >= first && (group_stop - 1) * hop + k + lanes <= stop &&
                                    k + lanes <= frame_length && group_stop <= count,
                                "a square's offsets lie inside its frames and their chunk");
              Element* targets[lanes];
              for (u64 c = 0; c < lanes; ++c) targets[c] = chunk_out + ((group_first + c) * hop + k - first);
              Square::template add<weighted>(signal_frames + k * steps.sample + group_first, steps.sample,
                                             weighted ? window + k : nullptr, targets);
            }
          }
          for (u64 j = group_stop; j-- > group_first;) add_run(signal_frames, chunk_out, j, k, k_end, first, stop);
          group_stop = group_first;
        }
      }
      block_stop = block_first;
    }
  }

  // Asks for the lines of frames [j_first, j_stop) at offsets [k_first, k_stop): the next tile's.
  // Its offsets lie a whole signal of frames apart, too far apart for the processor's own
  // prefetchers to follow.
  void prefetch_tile(const Element* signal_frames, u64 j_first, u64 j_stop, u64 k_first, u64 k_stop) const noexcept {
#if defined(__SSE2__)
    for (u64 k = k_first; k < k_stop; ++k) {
      const char* const run = reinterpret_cast<const char*>(signal_frames + k * steps.sample + j_first);
      const char* const run_end = reinterpret_cast<const char*>(signal_frames + k * steps.sample + j_stop);
      for (const char* line = run; line < run_end; line += 64) _mm_prefetch(line, _MM_HINT_T0);
      _mm_prefetch(run_end - 1, _MM_HINT_T0);
    }
#else
    (void)signal_frames, (void)j_first, (void)j_stop, (void)k_first, (void)k_stop;
#endif
  }

  // Frame j's offsets [k_lo, k_hi) that land in the chunk [first, stop), one by one.
  void add_run(const Element* signal_frames, Element* chunk_out, u64 j, u64 k_lo, u64 k_hi, u64 first,
               u64 stop) const noexcept {
    const u64 start = j * shape.hop;  // the frame's first sample
    const u64 lo = std::max(k_lo, first > start ? first - start : 0);
    const u64 hi = std::min(k_hi, stop - std::min(stop, start));
    if (lo >= hi) return;
    QUILT_DEBUG_CHECK(start + lo >= first && start + hi <= stop && hi <= shape.frame_length && j < shape.frames,
                      "a frame's run of offsets lies inside the frame and its chunk");
    Element* const target = chunk_out + (start + lo - first);
    const Element* const values = signal_frames + lo * steps.sample + j * steps.frame;
    for (u64 i = 0; i < hi - lo; ++i) {
      Element term = values[i * steps.sample];
      if constexpr (weighted) term = term * window[lo + i];
      target[i] = target[i] + term;
    }
  }
};

template <class Element, bool weighted>
void run_units(ConstView<Element> frames, MutView<Element> out, const FrameCounts& shape, const FrameSteps& steps,
               const Element* window, u64 length, PoolAccess pool) {
  const OutputChunks chunks = output_chunks<Element>(shape, length);
  const TransposedOverlapAdd<Element, weighted> sum{frames.data(), out.data(), window, shape, steps, chunks};
  platform::ThreadPool& thread_pool = pool();
  dispatch_units_unless_small(thread_pool, shape.signals * chunks.per_signal, frames.length(), out.length(),
                              [&](u64 begin, u64 end) { chunks.compute(sum, begin, end); });
}

}  // namespace

template <class Element>
void overlap_add_transposed(ConstView<Element> frames, MutView<Element> out, const FrameCounts& shape,
                            std::optional<ConstView<Element>> window, PoolAccess pool) {
  const u64 length = admitted_signal_length(
      shape, frames, out, window,
      "overlap_add_transposed: frames, hop, and views of the frames, output and window that match them");
  if (shape.signals == 0) return;
  const FrameSteps steps = transposed_steps(shape);
  if (window) {
    run_units<Element, true>(frames, out, shape, steps, window->data(), length, pool);
  } else {
    run_units<Element, false>(frames, out, shape, steps, nullptr, length, pool);
  }
}

template <class Element>
void overlap_add_transposed_strided(ConstView<Element> frames, MutView<Element> out, const FrameCounts& shape,
                                    const FrameSteps& steps, std::optional<ConstView<Element>> window,
                                    PoolAccess pool) {
  const u64 length = admitted_strided_signal_length(
      shape, steps, frames, out, window,
      "overlap_add_transposed_strided: frames, hop, steps, and views of the frames, output and window that match "
      "them");
  if (window) {
    run_units<Element, true>(frames, out, shape, steps, window->data(), length, pool);
  } else {
    run_units<Element, false>(frames, out, shape, steps, nullptr, length, pool);
  }
}

template void overlap_add_transposed<float>(ConstView<float>, MutView<float>, const FrameCounts&,
                                            std::optional<ConstView<float>>, PoolAccess);
template void overlap_add_transposed_strided<float>(ConstView<float>, MutView<float>, const FrameCounts&,
                                                    const FrameSteps&, std::optional<ConstView<float>>, PoolAccess);
template void overlap_add_transposed_strided<double>(ConstView<double>, MutView<double>, const FrameCounts&,
                                                     const FrameSteps&, std::optional<ConstView<double>>, PoolAccess);
template void overlap_add_transposed<double>(ConstView<double>, MutView<double>, const FrameCounts&,
                                             std::optional<ConstView<double>>, PoolAccess);

}  // namespace quilt::kernel
