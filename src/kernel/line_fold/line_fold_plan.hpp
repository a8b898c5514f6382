// What the instruction-set variants of the line fold share: the plan of one call, and their entry
// points.
//
// Each variant is its own translation unit, compiled for its instruction set. This header is
// included there, so it holds only plain data and declarations: an inline function or template
// defined here could be emitted in a wide translation unit and picked by the linker for callers
// on any processor. The geometry header keeps to the same rule.
#pragma once

#include <cstdint>

#include "kernel/support/geometry.hpp"

namespace quilt::kernel {

// Where a plan's elements lie, in elements. A planar fold's patches are [l][c][ph][pw] and its
// output [c][h][w]; a plan can also stand for one plane of a volume (the patches' planes kz of one
// grid slab onto output plane z) or for a range of an image's lines (an output that holds only
// those), which only these strides and the first line tell apart.
struct LineLayout {
  std::uint64_t patch_stride;          // from one patch to the next
  std::uint64_t patch_channel_stride;  // from one channel of a patch to the next
  std::uint64_t out_channel_stride;    // from one channel of the output to the next
  std::uint64_t out_first_line;        // the image line the output's first line holds
  // From one output line to the next; 0: the lines follow each other (the image's width). Only
  // a plan that accumulates may set it, since the zeroing of fresh lines writes them as one run.
  std::uint64_t out_line_stride = 0;
};

// Called with lines [line_begin, line_end) (of the plan's image) as soon as every channel of them
// holds its complete sum: each line exactly once, in decreasing order of ranges, while they are
// still in the cache. The function must not fail.
struct LineFinish {
  void (*function)(void* context, std::uint64_t line_begin, std::uint64_t line_end) noexcept;
  void* context;
};

// One call's inputs, for a call that cannot fail (see line_fold.hpp): every index below is in
// range and computable in 64 bits, so the variants read and write without checks.
template <class Element>
struct LinePlan {
  const Element* patches;  // patch 0's line 0 of channel 0: [grid_h·grid_w (at least)][c][..ph][pw]
  const Element* window;   // [ph][pw] (line 0 of the plan's patch plane), or null for no weighting
  Element* out;            // the output's first line of channel 0: [c][..h][w]
  FoldGeometry geometry;   // planar, every patch inside the image, strides at least 1
  FoldGrid grid;           // the geometry's own
  bool stream;             // write with non-temporal stores: patches do not overlap, the output is large
  LineLayout layout;
  // The lines already hold the earlier terms of each of their elements (the grid slabs of a
  // volume after the first): nothing is set up or zeroed, every term is added on. Never streamed.
  bool accumulate;
  LineFinish finish;  // a null function: nothing to call
};

// The variants' entry points: lines [line_begin, line_end) of every channel, line_begin ≤
// line_end ≤ h. A variant that used non-temporal stores fences them before it returns.
//
// add_terms: out[i] = out[i] + in[i]·window[i] for i < n (+ in[i] where window is null), each
// product and each sum rounded on its own, at the variant's width: one run of an overlap-add's
// frame. `out` shares no element with `in` or `window`.
namespace sse2 {
void fold_lines(const LinePlan<float>& plan, std::uint64_t line_begin, std::uint64_t line_end);
void fold_lines(const LinePlan<double>& plan, std::uint64_t line_begin, std::uint64_t line_end);
void add_terms(float* out, const float* in, const float* window, std::uint64_t n) noexcept;
void add_terms(double* out, const double* in, const double* window, std::uint64_t n) noexcept;
}  // namespace sse2
namespace avx2 {
void fold_lines(const LinePlan<float>& plan, std::uint64_t line_begin, std::uint64_t line_end);
void fold_lines(const LinePlan<double>& plan, std::uint64_t line_begin, std::uint64_t line_end);
void add_terms(float* out, const float* in, const float* window, std::uint64_t n) noexcept;
void add_terms(double* out, const double* in, const double* window, std::uint64_t n) noexcept;
}  // namespace avx2
namespace avx512 {
void fold_lines(const LinePlan<float>& plan, std::uint64_t line_begin, std::uint64_t line_end);
void fold_lines(const LinePlan<double>& plan, std::uint64_t line_begin, std::uint64_t line_end);
void add_terms(float* out, const float* in, const float* window, std::uint64_t n) noexcept;
void add_terms(double* out, const double* in, const double* window, std::uint64_t n) noexcept;
}  // namespace avx512
namespace neon {
void fold_lines(const LinePlan<float>& plan, std::uint64_t line_begin, std::uint64_t line_end);
void fold_lines(const LinePlan<double>& plan, std::uint64_t line_begin, std::uint64_t line_end);
void add_terms(float* out, const float* in, const float* window, std::uint64_t n) noexcept;
void add_terms(double* out, const double* in, const double* window, std::uint64_t n) noexcept;
}  // namespace neon
namespace scalar {
void fold_lines(const LinePlan<float>& plan, std::uint64_t line_begin, std::uint64_t line_end);
void fold_lines(const LinePlan<double>& plan, std::uint64_t line_begin, std::uint64_t line_end);
void add_terms(float* out, const float* in, const float* window, std::uint64_t n) noexcept;
void add_terms(double* out, const double* in, const double* window, std::uint64_t n) noexcept;
}  // namespace scalar

}  // namespace quilt::kernel
