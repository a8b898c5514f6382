// What the instruction-set variants of the line fold share: the plan of one call, and their entry
// points.
//
// Each variant is its own translation unit, compiled for its instruction set. This header is
// included there, so it holds only plain data and declarations: an inline function or template
// defined here could be emitted in a wide translation unit and picked by the linker for callers
// on any processor. The geometry header keeps to the same rule.
#pragma once

#include <cstdint>

#include "kernel/geometry.hpp"

namespace quilt::kernel {

// One call's inputs, for a call that cannot fail (see line_fold.hpp): every index below is in
// range and computable in 64 bits, so the variants read and write without checks.
template <class Element>
struct LinePlan {
  const Element* patches;  // [grid_h·grid_w (at least)][c][ph][pw]
  const Element* window;   // [ph][pw], or null for no weighting
  Element* out;            // [c][h][w]
  FoldGeometry geometry;   // planar, every patch inside the image, strides at least 1
  FoldGrid grid;           // the geometry's own
  bool stream;  // write with non-temporal stores: patches do not overlap, the output is large
};

// The variants' entry points: lines [line_begin, line_end) of every channel, line_begin ≤
// line_end ≤ h. A variant that used non-temporal stores fences them before it returns.
namespace sse2 {
void fold_lines(const LinePlan<float>& plan, std::uint64_t line_begin, std::uint64_t line_end);
void fold_lines(const LinePlan<double>& plan, std::uint64_t line_begin, std::uint64_t line_end);
}  // namespace sse2
namespace avx2 {
void fold_lines(const LinePlan<float>& plan, std::uint64_t line_begin, std::uint64_t line_end);
void fold_lines(const LinePlan<double>& plan, std::uint64_t line_begin, std::uint64_t line_end);
}  // namespace avx2
namespace avx512 {
void fold_lines(const LinePlan<float>& plan, std::uint64_t line_begin, std::uint64_t line_end);
void fold_lines(const LinePlan<double>& plan, std::uint64_t line_begin, std::uint64_t line_end);
}  // namespace avx512

}  // namespace quilt::kernel
