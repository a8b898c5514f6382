#include "kernel/unfold/unfold.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>  // SSE2 belongs to the x86-64 baseline: no run-time choice needed
#endif

#include "kernel/line_fold/line_fold.hpp"
#include "kernel/support/checked_math.hpp"
#include "kernel/support/three_axes.hpp"
#include "kernel/support/unit_dispatch.hpp"
#include "kernel/support/work_pieces.hpp"
#include "platform/debug_check.hpp"
#include "platform/failure.hpp"

namespace quilt::kernel {
namespace {

// One call in bytes: the last axis's extent, patch and stride scaled by the element size, so
// that a run of the last axis is a run of bytes and nothing below needs the element type.
struct UnfoldPlan {
  const std::byte* image;
  std::byte* head;  // patches [0, split)
  std::byte* tail;  // patches [split, l)
  u64 split;
  u64 channels;
  ThreeAxes axes;     // padded to three, the last one in bytes
  u64 channel_bytes;  // n1·n2·n3 bytes: one channel of the image
  u64 patch_bytes;    // c·p1·p2·p3 bytes: one patch
  bool stream;        // runs written with non-temporal stores (see StreamRuns)
};

// Copies of one run length, chosen once per call: a run of n bytes as a fixed number of wide
// moves rather than a call to memcpy, whose set-up costs more than copying a short run. The
// pairs cover [0, n) with two moves of `width` bytes that may overlap, for width ≤ n ≤ 2·width.
template <u64 width>
struct CopyPair {
  u64 n;
  void operator()(std::byte* to, const std::byte* from) const noexcept {
    std::memcpy(to, from, width);
    std::memcpy(to + n - width, from + n - width, width);
  }
};

// 32-byte moves for runs of up to a few hundred bytes, the last one ending at the run's end.
struct CopyBlocks {
  u64 n;  // at least 32
  void operator()(std::byte* to, const std::byte* from) const noexcept {
    u64 offset = 0;
    for (; offset + 32 < n; offset += 32) std::memcpy(to + offset, from + offset, 32);
    std::memcpy(to + n - 32, from + n - 32, 32);
  }
};

struct CopyLong {
  u64 n;
  void operator()(std::byte* to, const std::byte* from) const noexcept { std::memcpy(to, from, n); }
};

#if defined(__SSE2__)
// Runs of a multiple of 16 bytes into a 16-byte aligned output, with non-temporal stores: the
// output is far larger than the caches and written once, so each line would be read from memory
// only to be overwritten. A piece writes one contiguous range of the output, run after run, so
// the write-combining buffers fill whole lines even where a run ends inside one.
struct StreamRuns {
  u64 n;  // a multiple of 16, at least 16
  void operator()(std::byte* to, const std::byte* from) const noexcept {
    for (u64 offset = 0; offset < n; offset += 16) {
      const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + offset));
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + offset), value);
    }
  }
};

constexpr bool can_stream = true;
#else
constexpr bool can_stream = false;
#endif

// Patches [first, last): each is, channel by channel, the runs of its lines in the image, written
// one after another. The grid position advances like an odometer, last axis fastest: the order of
// the patch numbers.
template <class Copy>
void copy_patches(const UnfoldPlan& plan, u64 first, u64 last, Copy copy_run) {
  const SpatialAxis* axes = plan.axes.axes;
  const u64* positions = plan.axes.positions;
  const u64 line_bytes = axes[2].extent;
  const u64 run_bytes = axes[2].patch;
  u64 g2 = first % positions[2];
  u64 g1 = first / positions[2] % positions[1];
  u64 g0 = first / positions[2] / positions[1];
  std::byte* to =
      first < plan.split ? plan.head + first * plan.patch_bytes : plan.tail + (first - plan.split) * plan.patch_bytes;
  for (u64 patch = first; patch < last; ++patch) {
    if (patch == plan.split) to = plan.tail;
    QUILT_DEBUG_CHECK(g0 < positions[0] && g1 < positions[1] && g2 < positions[2],
                      "a patch's grid position lies inside the grid");
    const std::byte* corner =
        plan.image + (g0 * axes[0].stride * axes[1].extent + g1 * axes[1].stride) * line_bytes + g2 * axes[2].stride;
    for (u64 channel = 0; channel < plan.channels; ++channel) {
      const std::byte* plane = corner + channel * plan.channel_bytes;
      for (u64 i0 = 0; i0 < axes[0].patch; ++i0) {
        const std::byte* from = plane + i0 * axes[1].extent * line_bytes;
        for (u64 i1 = 0; i1 < axes[1].patch; ++i1) {
          copy_run(to, from);
          to += run_bytes;
          from += line_bytes;
        }
      }
    }
    if (++g2 == positions[2]) {
      g2 = 0;
      if (++g1 == positions[1]) {
        g1 = 0;
        ++g0;
      }
    }
  }
}

void copy_patches(const UnfoldPlan& plan, u64 first, u64 last) {
  const u64 n = plan.axes.axes[2].patch;
#if defined(__SSE2__)
  if (plan.stream) {
    copy_patches(plan, first, last, StreamRuns{n});
    // Non-temporal stores are ordered with nothing that follows them: the fence makes this
    // piece's writes visible before the pool reports the piece done to the calling thread.
    _mm_sfence();
    return;
  }
#endif
  if (n == 1) return copy_patches(plan, first, last, CopyPair<1>{n});
  if (n <= 4) return copy_patches(plan, first, last, CopyPair<2>{n});
  if (n <= 8) return copy_patches(plan, first, last, CopyPair<4>{n});
  if (n <= 16) return copy_patches(plan, first, last, CopyPair<8>{n});
  if (n <= 32) return copy_patches(plan, first, last, CopyPair<16>{n});
  if (n <= 256) return copy_patches(plan, first, last, CopyBlocks{n});
  copy_patches(plan, first, last, CopyLong{n});
}

// Bytes written per piece below which a piece is not worth a hand-over to another thread.
constexpr u64 least_bytes_per_piece = u64{1} << 16;

[[noreturn]] void precondition_broken(std::string_view what) { platform::raise_failure(what); }

bool aligned_for_streaming(const std::byte* start) noexcept {
  return reinterpret_cast<std::uintptr_t>(start) % 16 == 0;
}

// Both forms: `split` is nullopt for one run, `head`, of every patch.
void unfold_into(ConstView<std::byte> image, MutView<std::byte> head, MutView<std::byte> tail, std::optional<u64> split,
                 const FoldGeometry& geometry, u64 element_bytes, PoolAccess pool, UnfoldStores stores) {
  // What the binding has checked; the copies below read and write without checks.
  if (element_bytes == 0 || !patches_inside_image(geometry)) {
    precondition_broken("unfold: elements of at least 1 byte, strides of at least 1 and patches inside the image");
  }
  const std::optional<UnfoldLengths> lengths = unfold_lengths(geometry, element_bytes);
  if (!lengths) precondition_broken("unfold: the sizes overflow 64 bits");
  const u64 grid = lengths->grid;
  const u64 channel_bytes = lengths->channel_bytes;
  const u64 patch_bytes = lengths->patch_bytes;
  const u64 patches_bytes = lengths->patches_bytes;
  ThreeAxes axes = three_axes(geometry);
  // At most the grid's patches before the split: the head's bytes are at most all patches' bytes.
  const u64 split_at = split.value_or(grid);
  if (split_at > grid || image.length() != lengths->image_bytes || head.length() != split_at * patch_bytes ||
      tail.length() != patches_bytes - head.length()) {
    precondition_broken("unfold: the views hold exactly the image and the grid's patches");
  }
  // The last axis in bytes. Extent and patch fit, being at most a channel's bytes; a stride so
  // large that its product wraps leaves one grid position, whose stride is never multiplied by
  // anything but 0.
  SpatialAxis& last = axes.axes[2];
  last = SpatialAxis{last.extent * element_bytes, last.patch * element_bytes, last.stride * element_bytes};

  platform::ThreadPool& thread_pool = pool();
  if (patches_bytes == 0) return;
  // Streamed only where it pays: on several threads, which share the memory bus (one thread alone
  // writes no faster past the cache, and runs shorter than a cache line lose either way). Every run starts 16-aligned
  // when the output does and runs are multiples of 16 bytes (a patch is a whole number of runs).
  const bool stream = can_stream && thread_pool.thread_count() > 1 && last.patch >= 64 && last.patch % 16 == 0 &&
                      (split_at == 0 || aligned_for_streaming(head.data())) &&
                      (split_at == grid || aligned_for_streaming(tail.data())) &&
                      (stores == UnfoldStores::streamed || streams_output(patches_bytes, 1));
  const UnfoldPlan plan{image.data(), head.data(),   tail.data(), split_at, geometry.channels(),
                        axes,         channel_bytes, patch_bytes, stream};
  const u64 least_patches = least_bytes_per_piece / patch_bytes + 1;
  const u64 pieces = piece_count(grid, least_patches, thread_pool.thread_count());
  auto copy_pieces = [&](u64 begin, u64 end) {
    copy_patches(plan, piece_begin(begin, pieces, grid), piece_begin(end, pieces, grid));
  };
  dispatch_units(thread_pool, pieces, copy_pieces);
}

}  // namespace

std::optional<UnfoldLengths> unfold_lengths(const FoldGeometry& geometry, u64 element_bytes) noexcept {
  if (element_bytes == 0 || !patches_inside_image(geometry)) return std::nullopt;
  const ThreeAxes axes = three_axes(geometry);
  u64 grid = 1;
  u64 channel_length = 1;
  u64 patch_length = geometry.channels();
  for (std::size_t index = 0; index < 3; ++index) {
    if (!product_fits(grid, axes.positions[index], grid) ||
        !product_fits(channel_length, axes.axes[index].extent, channel_length) ||
        !product_fits(patch_length, axes.axes[index].patch, patch_length)) {
      return std::nullopt;
    }
  }
  UnfoldLengths lengths{grid, 0, 0, 0, 0};
  if (!product_fits(channel_length, element_bytes, lengths.channel_bytes) ||
      !product_fits(lengths.channel_bytes, geometry.channels(), lengths.image_bytes) ||
      !product_fits(patch_length, element_bytes, lengths.patch_bytes) ||
      !product_fits(lengths.patch_bytes, grid, lengths.patches_bytes)) {
    return std::nullopt;
  }
  return lengths;
}

void unfold(ConstView<std::byte> image, const UnfoldRuns& patches, const FoldGeometry& geometry, u64 element_bytes,
            PoolAccess pool, UnfoldStores stores) {
  unfold_into(image, patches.head, patches.tail, patches.split, geometry, element_bytes, pool, stores);
}

void unfold(ConstView<std::byte> image, MutView<std::byte> patches, const FoldGeometry& geometry, u64 element_bytes,
            PoolAccess pool, UnfoldStores stores) {
  unfold_into(image, patches, MutView<std::byte>(), std::nullopt, geometry, element_bytes, pool, stores);
}

}  // namespace quilt::kernel
