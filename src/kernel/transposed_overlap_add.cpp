#include "kernel/transposed_overlap_add.hpp"

#include <algorithm>

#include "kernel/unit_dispatch.hpp"
#include "platform/debug_check.hpp"
#include "platform/failure.hpp"
#include "platform/float_environment.hpp"

namespace quilt::kernel {
namespace {

// One unit of the pool is a chunk of one signal's output: zeroed, then summed by the frames that
// reach it alone, so that chunks are independent. A chunk holds at least a frame, so that the
// offsets a chunk visits (at most its length plus a frame's) are never many more than its terms,
// and otherwise 64 KiB of samples, which stay in a thread's second-level cache while the tiles
// pass over them. (A whole audio signal of half a million samples is then some thirty chunks.)
template <class Element>
u64 chunk_samples(u64 frame_length) noexcept {
  return std::max<u64>((u64{64} << 10) / sizeof(Element), frame_length);
}

// Frames are taken in tiles of tile_offsets offsets of tile_frames neighbouring frames (a few
// cache lines of each offset's run), the tile's frames one after the other: the tile's lines stay
// in the first-level cache while each frame reads its value from every one of them and adds its
// run of offsets onto the output, which is contiguous. Offset by offset straight onto the
// output, each value would land a hop away from the one before, in a line of its own, and hops
// of a power of two put those lines into a few sets of the first-level cache. (Tiles of 16, 64,
// 128 and 256 frames measured within 30 % of each other on the audio case; 64 was the fastest.)
constexpr u64 tile_frames = 64;
constexpr u64 tile_offsets = 64;

template <class Element, bool weighted>
struct TransposedOverlapAdd {
  const Element* frames;
  Element* out;
  const Element* window;
  TransposedFrames shape;
  u64 length;  // of one signal
  u64 chunk;
  u64 chunks;  // per signal

  // Samples [first, stop) of signal s. The frames reaching the chunk go in blocks of tile_frames
  // from the highest block down, and within a block the offsets in tiles upwards and the frames
  // of a tile downwards: a sample's frames meet it at offsets that grow as the frame number
  // falls, so every sample takes its terms in decreasing frame number (see the header).
  void compute(u64 s, u64 first, u64 stop) const noexcept {
    const u64 frame_length = shape.frame_length;
    const u64 count = shape.frames;
    const u64 hop = shape.hop;
    Element* const chunk_out = out + s * length + first;
    std::fill(chunk_out, chunk_out + (stop - first), Element(+0.0));
    // The frames reaching the chunk: from the first that ends after `first` to the last that
    // starts before `stop` (none where the chunk lies in a gap between frames).
    const u64 lowest = first >= frame_length ? (first - frame_length) / hop + 1 : 0;
    const u64 highest = std::min(count - 1, (stop - 1) / hop);
    if (lowest > highest) return;
    const Element* const signal_frames = frames + s * frame_length * count;
    for (u64 block_stop = highest + 1; block_stop > lowest;) {
      const u64 block_first = block_stop - std::min(tile_frames, block_stop - lowest);
      // The offsets at which the block's frames reach the chunk.
      const u64 k_first = first > (block_stop - 1) * hop ? first - (block_stop - 1) * hop : 0;
      const u64 k_stop = std::min(frame_length, stop - block_first * hop);
      for (u64 k0 = k_first; k0 < k_stop; k0 += tile_offsets) {
        const u64 k_end = std::min(k0 + tile_offsets, k_stop);
        for (u64 j = block_stop; j-- > block_first;) {
          const u64 start = j * hop;  // the frame's first sample
          // The tile's offsets of this frame that land in the chunk: start + k in [first, stop).
          const u64 lo = std::max(k0, first > start ? first - start : 0);
          const u64 hi = std::min(k_end, stop - std::min(stop, start));
          if (lo >= hi) continue;
          QUILT_DEBUG_CHECK(start + lo >= first && start + hi <= stop && hi <= frame_length && j < count,
                            "a frame's run of offsets lies inside the frame and its chunk");
          Element* const target = chunk_out + (start + lo - first);
          const Element* const values = signal_frames + lo * count + j;
          for (u64 i = 0; i < hi - lo; ++i) {
            Element term = values[i * count];
            if constexpr (weighted) term = term * window[lo + i];
            target[i] = target[i] + term;
          }
        }
      }
      block_stop = block_first;
    }
  }

  void compute_units(u64 begin, u64 end) const {
    const platform::DefaultFloatEnvironment default_environment;
    for (u64 unit = begin; unit < end; ++unit) {
      const u64 first = unit % chunks * chunk;
      compute(unit / chunks, first, std::min(length, first + chunk));
    }
  }
};

template <class Element, bool weighted>
void run_units(ConstView<Element> frames, MutView<Element> out, const TransposedFrames& shape, const Element* window,
               u64 length, PoolAccess pool) {
  const u64 chunk = chunk_samples<Element>(shape.frame_length);
  const u64 chunks = length / chunk + (length % chunk != 0 ? 1 : 0);
  // signals·chunks ≤ signals·length, the output's length: no wrap.
  const TransposedOverlapAdd<Element, weighted> sum{frames.data(), out.data(), window, shape, length, chunk, chunks};
  platform::ThreadPool& thread_pool = pool();
  dispatch_units_unless_small(thread_pool, shape.signals * chunks, frames.length(), out.length(),
                              [&](u64 begin, u64 end) { sum.compute_units(begin, end); });
}

}  // namespace

std::optional<u64> transposed_signal_length(const TransposedFrames& shape) noexcept {
  if (shape.frame_length == 0 || shape.frames == 0 || shape.hop == 0) return std::nullopt;
  u64 length = 0;
  if (__builtin_mul_overflow(shape.frames - 1, shape.hop, &length) ||
      __builtin_add_overflow(length, shape.frame_length, &length)) {
    return std::nullopt;
  }
  return length;
}

bool transposed_overlap_add_admits(const TransposedFrames& shape, u64 frames_length, u64 out_length,
                                   std::optional<u64> window_length) noexcept {
  const std::optional<u64> length = transposed_signal_length(shape);
  if (!length) return false;
  u64 frames_needed = 0;
  u64 out_needed = 0;
  if (__builtin_mul_overflow(shape.frame_length, shape.frames, &frames_needed) ||
      __builtin_mul_overflow(frames_needed, shape.signals, &frames_needed) ||
      __builtin_mul_overflow(*length, shape.signals, &out_needed)) {
    return false;
  }
  return frames_needed == frames_length && out_needed == out_length &&
         (!window_length || *window_length == shape.frame_length);
}

template <class Element>
void overlap_add_transposed(ConstView<Element> frames, MutView<Element> out, const TransposedFrames& shape,
                            std::optional<ConstView<Element>> window, PoolAccess pool) {
  if (!transposed_overlap_add_admits(shape, frames.length(), out.length(),
                                     window ? std::optional<u64>(window->length()) : std::nullopt)) {
    platform::raise_failure(std::string_view(
        "overlap_add_transposed: frames, hop, and views of the frames, output and window that match them"));
  }
  const u64 length = *transposed_signal_length(shape);
  if (shape.signals == 0) return;
  if (window) {
    run_units<Element, true>(frames, out, shape, window->data(), length, pool);
  } else {
    run_units<Element, false>(frames, out, shape, nullptr, length, pool);
  }
}

template void overlap_add_transposed<float>(ConstView<float>, MutView<float>, const TransposedFrames&,
                                            std::optional<ConstView<float>>, PoolAccess);
template void overlap_add_transposed<double>(ConstView<double>, MutView<double>, const TransposedFrames&,
                                             std::optional<ConstView<double>>, PoolAccess);

}  // namespace quilt::kernel
