// The line fold: the fast way to compute a call that cannot fail.
//
// The row gather works out, for every output element, which patches cover it, and checks every
// read. A call whose every read is known in advance to lie inside its views does not need either:
// it can scatter the patches instead. The line fold computes whole image lines, all channels of
// each, by adding each patch's lines onto the output as contiguous runs, visiting grid rows from
// the bottom up and within each grid row the patches from right to left, that is in decreasing
// patch number. Every output element thereby sees exactly the terms the row gather would sum, in
// the same order, each product and each sum rounded on its own, and gets exactly the same bits.
//
// Only calls for which line_fold_applies holds take this path; every other call (one that may
// fail, or whose arithmetic could wrap) keeps the row gather with its checked reads, failures and
// partial rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kernel/line_fold/line_fold_plan.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel/support/views.hpp"

namespace quilt::kernel {

// The instruction sets the line fold has a variant for, all giving the same bits. The scalar one
// (plain C++) is there on every processor; baseline x86-64 (SSE2) on every x86-64 one and NEON on
// every AArch64 one; the wider x86-64 ones only where the processor and the operating system
// support them.
enum class LineFoldIsa { sse2, avx2, avx512, neon, scalar };

// Whether this machine can run the variant.
bool line_fold_isa_available(LineFoldIsa isa) noexcept;

// The variant calls use: the widest available one, decided once per process.
LineFoldIsa preferred_line_fold_isa() noexcept;

// The lengths of a call's views, with its geometry: what decides whether a call can fail.
struct LineFoldCall {
  u64 patches_length;
  u64 out_length;
  std::optional<u64> window_length;
  FoldGeometry geometry;  // planar
};

// True only when no read of the call can leave its view and no index can wrap: strides and width
// at least 1, a patch no taller and no wider than the image and at least 1 × 1, an output of
// exactly c·h·w elements, at least grid_h·grid_w whole patches, a window (if any) of at least
// ph·pw elements, and all these sizes computable in 64 bits.
bool line_fold_applies(const LineFoldCall& call) noexcept;

// The plan for a call for which line_fold_applies holds. Large outputs whose elements each get
// at most one term are written with non-temporal stores, which do not read the output first.
template <class Element>
LinePlan<Element> make_line_plan(const Element* patches, Element* out, const Element* window, const LineFoldCall& call);

// The second-level cache of one processor, in bytes (1 MiB when the system does not say).
u64 second_level_bytes() noexcept;

// Whether an output of `out_length` elements of `element_size` bytes is large enough to be
// written around the caches when each of its elements is written once.
bool streams_output(u64 out_length, std::size_t element_size) noexcept;

// Computes image lines [line_begin, line_end), every channel of each, with the given variant
// (which must be available). Ends with the lines in memory for any thread that synchronises with
// this one afterwards, non-temporal stores included.
template <class Element>
void fold_lines(const LinePlan<Element>& plan, LineFoldIsa isa, u64 line_begin, u64 line_end);

// The variant's add_terms (line_fold_plan.hpp), which must be available: a function to call for
// every run of a call, chosen once.
template <class Element>
using AddTerms = void (*)(Element* out, const Element* in, const Element* window, u64 n) noexcept;
template <class Element>
AddTerms<Element> add_terms_of(LineFoldIsa isa) noexcept;

// The unit dispatch hands out units and splits them down to single units where threads come for
// work. The line fold's unit is one block of block_lines whole lines (every channel), the last
// block the rest of the image: every piece of units gets whole blocks, at least one, so no thread
// takes up a piece with nothing to compute.
struct LineUnits {
  u64 units;        // ⌈h / block_lines⌉ blocks (none without channels)
  u64 block_lines;  // at least 1
  u64 lines;        // h
};

// The blocks for the c channels of h lines of a planar geometry on `threads` threads: about four
// blocks per thread, as tall as that allows, and no taller than the second-level cache holds
// where overlapping patches are taller than that.
LineUnits line_units(const FoldGeometry& geometry, std::size_t threads, std::size_t element_size) noexcept;

// The first line of a piece that starts at `unit`: unit·block_lines, h for unit = units.
u64 first_line_of_unit(u64 unit, const LineUnits& units) noexcept;

extern template LinePlan<float> make_line_plan<float>(const float*, float*, const float*, const LineFoldCall&);
extern template LinePlan<double> make_line_plan<double>(const double*, double*, const double*, const LineFoldCall&);
extern template void fold_lines<float>(const LinePlan<float>&, LineFoldIsa, u64, u64);
extern template void fold_lines<double>(const LinePlan<double>&, LineFoldIsa, u64, u64);
extern template AddTerms<float> add_terms_of<float>(LineFoldIsa) noexcept;
extern template AddTerms<double> add_terms_of<double>(LineFoldIsa) noexcept;

}  // namespace quilt::kernel
