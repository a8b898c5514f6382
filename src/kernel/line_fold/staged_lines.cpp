#include "kernel/line_fold/staged_lines.hpp"

#include <algorithm>
#include <cstdint>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "platform/cache_sizes.hpp"
#include "platform/debug_check.hpp"
#include "platform/thread_buffer.hpp"

namespace quilt::kernel {
namespace {

// The calling thread's staging storage (platform/thread_buffer.hpp): as large as the largest
// block the thread has staged (at most three eighths of its second-level cache for the blocks
// that staged_block_lines chooses), allocated at the first and given back when the thread ends.
template <class Element>
Element* staging_block(u64 elements) {
  constexpr std::size_t cache_line = 64;
  return reinterpret_cast<Element*>(platform::thread_buffer(elements * sizeof(Element), cache_line));
}

// `count` elements from `from` to `to`, the 16-byte-aligned part with non-temporal stores. An
// output whose elements are not aligned to their own size never reaches such a boundary and is
// copied with plain stores throughout.
template <class Element>
void stream_copy(Element* to, const Element* from, u64 count) noexcept {
  u64 i = 0;
#if defined(__x86_64__)
  constexpr u64 per_store = 16 / sizeof(Element);
  while (i < count && reinterpret_cast<std::uintptr_t>(to + i) % 16 != 0) {
    to[i] = from[i];
    ++i;
  }
  for (; i + per_store <= count; i += per_store) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
  }
#endif
  std::copy(from + i, from + count, to + i);
}

}  // namespace

u64 staged_block_lines(const FoldGeometry& geometry, std::size_t element_size, u64 second_level_bytes,
                       u64 last_level_bytes) noexcept {
  const bool overlapping =
      geometry.vertical_stride() < geometry.patch_height() || geometry.horizontal_stride() < geometry.patch_width();
  if (!overlapping) return 0;
  // The caller's geometry fits its output, so these products do not wrap.
  const u64 line_bytes = geometry.channels() * geometry.width() * element_size;
  const u64 out_bytes = line_bytes * geometry.height();
  // The patches (at least as large as the output where they overlap) pass through the cache as
  // well: an output below a quarter of it may still be there when it is read, so staging it only
  // adds copies, and its first reads are few beside the patches'.
  if (line_bytes == 0 || out_bytes < last_level_bytes / 4) return 0;
  // Three eighths of the second-level cache for the block, the rest for the patches passing
  // through: larger blocks lose, as their lines begin to meet in the cache's sets. Each block edge
  // cuts the patches of the grid rows that straddle it, which are then read in two pieces: with at
  // least four patch heights per block that is at most a quarter of the rows, and blocks shorter
  // than that cost more in cut patches than the staging saves (bench/ has the cases it is
  // measured on).
  const u64 block_lines = second_level_bytes / 8 * 3 / line_bytes;
  return block_lines >= 4 * geometry.patch_height() ? block_lines : 0;
}

u64 staged_block_lines(const FoldGeometry& geometry, std::size_t element_size) noexcept {
  static const u64 last_level = platform::system_cache_bytes(3, u64{32} << 20);
  return staged_block_lines(geometry, element_size, second_level_bytes(), last_level);
}

template <class Element>
void fold_lines_staged(const LinePlan<Element>& plan, LineFoldIsa isa, u64 line_begin, u64 line_end, u64 block_lines) {
  QUILT_DEBUG_CHECK(!plan.stream && !plan.accumulate && plan.finish.function == nullptr,
                    "a staged plan writes its output in place, with nothing to accumulate onto or finish");
  QUILT_DEBUG_CHECK(block_lines >= 1 && line_begin <= line_end && line_end <= plan.geometry.height(),
                    "staged blocks are at least one line, within the image");
  if (line_begin == line_end) return;
  const u64 c = plan.geometry.channels();
  const u64 w = plan.geometry.width();
  const u64 image_plane = plan.layout.out_channel_stride;
  // Blocks of equal height, none taller than block_lines: a short last block would cut every patch
  // that reaches it into a piece of its own, for a handful of lines, and lose what the staging of
  // the others gained.
  const u64 range = line_end - line_begin;
  const u64 blocks = (range + block_lines - 1) / block_lines;
  const u64 height = (range + blocks - 1) / blocks;
  Element* const block = staging_block<Element>(c * height * w);
  for (u64 first = line_begin; first < line_end; first += height) {
    const u64 lines = std::min(height, line_end - first);
    // The same plan onto an output that holds lines [first, first + lines) of each channel.
    LinePlan<Element> staged = plan;
    staged.out = block;
    staged.layout.out_channel_stride = lines * w;
    staged.layout.out_first_line = first;
    fold_lines(staged, isa, first, first + lines);
    for (u64 ch = 0; ch < c; ++ch) {
      stream_copy(plan.out + ch * image_plane + (first - plan.layout.out_first_line) * w, block + ch * lines * w,
                  lines * w);
    }
  }
#if defined(__x86_64__)
  // Non-temporal stores are not ordered by the pool's release of this piece: fenced here, they are
  // in memory before any thread that synchronises with this one looks.
  _mm_sfence();
#endif
}

template void fold_lines_staged<float>(const LinePlan<float>&, LineFoldIsa, u64, u64, u64);
template void fold_lines_staged<double>(const LinePlan<double>&, LineFoldIsa, u64, u64, u64);

}  // namespace quilt::kernel
