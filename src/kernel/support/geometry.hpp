// The shape of one fold: how many channels, and along each spatial axis the image's extent, the
// patches' size and the stride between neighbouring patch positions. Below the binding layer this
// value is the only way a fold's shape is passed on.
//
// Patches and image are dense and row-major: patches [l][channels][patch sizes...], image
// [channels][extents...], with the last spatial axis varying fastest. A geometry has one to three
// spatial axes (a signal, an image, a volume), outermost first. The planar fold (fold_add and the
// line fold) works on two, rows (axis 0) and columns (axis 1), which the named accessors read;
// the N-d folds read the axes by index.
//
// The line fold's instruction-set variants read the geometry of their plan, and whatever their
// translation units emit out of line could be what the linker keeps for callers on any processor.
// So this header is plain data and accessors that are always inlined: no standard-library
// template, nothing that is emitted on its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quilt::kernel {

using u64 = std::uint64_t;

struct SpatialAxis {
  u64 extent = 0;  // of the image
  u64 patch = 0;   // of every patch
  u64 stride = 0;  // between neighbouring patch positions
};

class FoldGeometry {
 public:
  static constexpr std::size_t max_spatial_axes = 3;

  constexpr FoldGeometry() noexcept = default;

  // `axes` in the images' order, outermost first: FoldGeometry(c, {{h, ph, sh}, {w, pw, sw}}).
  template <std::size_t count>
    requires(count >= 1 && count <= max_spatial_axes)
  [[gnu::always_inline]] constexpr FoldGeometry(u64 channels, const SpatialAxis (&axes)[count]) noexcept
      : channels_(channels), spatial_axes_(count) {
    for (std::size_t index = 0; index < count; ++index) axes_[index] = axes[index];
  }

  [[gnu::always_inline]] constexpr u64 channels() const noexcept { return channels_; }
  [[gnu::always_inline]] constexpr std::size_t spatial_axes() const noexcept { return spatial_axes_; }
  // `index` < spatial_axes().
  [[gnu::always_inline]] constexpr const SpatialAxis& axis(std::size_t index) const noexcept { return axes_[index]; }

  // The two axes of a planar fold: rows (axis 0) and columns (axis 1).
  [[gnu::always_inline]] constexpr u64 height() const noexcept { return axes_[0].extent; }
  [[gnu::always_inline]] constexpr u64 width() const noexcept { return axes_[1].extent; }
  [[gnu::always_inline]] constexpr u64 patch_height() const noexcept { return axes_[0].patch; }
  [[gnu::always_inline]] constexpr u64 patch_width() const noexcept { return axes_[1].patch; }
  [[gnu::always_inline]] constexpr u64 vertical_stride() const noexcept { return axes_[0].stride; }
  [[gnu::always_inline]] constexpr u64 horizontal_stride() const noexcept { return axes_[1].stride; }

 private:
  u64 channels_ = 0;
  std::size_t spatial_axes_ = 0;
  SpatialAxis axes_[max_spatial_axes] = {};
};

// The number of patch positions along one axis, (extent − patch) / stride + 1, in unsigned 64-bit
// arithmetic. A patch larger than the image makes the difference wrap, and the count with it;
// that is deliberate: the row gather computes such folds with the wrapped count and checks every
// read. `stride` must not be 0 (the fold reports a zero stride before it derives anything).
[[gnu::always_inline]] constexpr u64 grid_positions(const SpatialAxis& axis) noexcept {
  return (axis.extent - axis.patch) / axis.stride + 1;
}

// The patch positions along every spatial axis of a geometry; patch p of a planar fold sits at
// grid row p / columns(), grid column p % columns().
class FoldGrid {
 public:
  constexpr FoldGrid() noexcept = default;

  // Every stride of `geometry` is non-zero.
  [[gnu::always_inline]] constexpr explicit FoldGrid(const FoldGeometry& geometry) noexcept
      : spatial_axes_(geometry.spatial_axes()) {
    for (std::size_t index = 0; index < spatial_axes_; ++index) {
      positions_[index] = grid_positions(geometry.axis(index));
    }
  }

  // Given counts, for tests of the row gather with a grid that its geometry does not derive.
  template <std::size_t count>
    requires(count >= 1 && count <= FoldGeometry::max_spatial_axes)
  [[gnu::always_inline]] constexpr explicit FoldGrid(const u64 (&positions)[count]) noexcept : spatial_axes_(count) {
    for (std::size_t index = 0; index < count; ++index) positions_[index] = positions[index];
  }

  [[gnu::always_inline]] constexpr std::size_t spatial_axes() const noexcept { return spatial_axes_; }
  // `index` < spatial_axes().
  [[gnu::always_inline]] constexpr u64 positions(std::size_t index) const noexcept { return positions_[index]; }

  // Of a planar fold.
  [[gnu::always_inline]] constexpr u64 rows() const noexcept { return positions_[0]; }
  [[gnu::always_inline]] constexpr u64 columns() const noexcept { return positions_[1]; }

 private:
  std::size_t spatial_axes_ = 0;
  u64 positions_[FoldGeometry::max_spatial_axes] = {};
};

// A range [first, stop) of the first spatial axis.
struct AxisRange {
  u64 first;
  u64 stop;
};

}  // namespace quilt::kernel
