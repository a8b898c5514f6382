// Lines of an overlapping fold summed in a buffer of the thread's own, then streamed out.
//
// Where patches overlap, the line fold adds onto its output lines in place, and the first store
// to each line makes the processor read that line from memory only to overwrite all of it. For a
// large output the read is traffic for nothing beside the patches' own (12.6 MB next to 50 MB for
// 3 × 1024² at stride 4 of 8 × 8), and it turns the memory bus around between the patches' reads
// and the output's write-backs. Summed instead into a block of lines of a per-thread buffer,
// which stays in the second-level cache from a line's first term to its last, and copied into
// the output with non-temporal stores once complete, each output line is written once and never
// read. Each line's sum is the line fold's own, term for term, so the bits are the same.
#pragma once

#include <cstddef>

#include "kernel/line_fold/line_fold.hpp"
#include "kernel/line_fold/line_fold_plan.hpp"
#include "kernel/support/geometry.hpp"

namespace quilt::kernel {

// How many lines a staged block holds for a planar fold of `geometry` with elements of
// element_size bytes, given the second- and last-level cache sizes in bytes; 0 where the output
// is better written in place: patches that do not overlap (a large output of those is streamed by
// the plan itself), an output small enough to still be cached when it is read, or lines so wide
// that a block of three eighths of the second-level cache would cut many patches at its edges.
u64 staged_block_lines(const FoldGeometry& geometry, std::size_t element_size, u64 second_level_bytes,
                       u64 last_level_bytes) noexcept;

// The same for this machine's caches.
u64 staged_block_lines(const FoldGeometry& geometry, std::size_t element_size) noexcept;

// Lines [line_begin, line_end) of every channel, exactly as fold_lines computes them, summed
// block_lines (at least 1) at a time in the calling thread's staging buffer and each block
// streamed into plan.out once complete; the stores are fenced before this returns. The plan must
// write in place: no streaming, no accumulation onto earlier terms, no finish.
template <class Element>
void fold_lines_staged(const LinePlan<Element>& plan, LineFoldIsa isa, u64 line_begin, u64 line_end, u64 block_lines);

extern template void fold_lines_staged<float>(const LinePlan<float>&, LineFoldIsa, u64, u64, u64);
extern template void fold_lines_staged<double>(const LinePlan<double>&, LineFoldIsa, u64, u64, u64);

}  // namespace quilt::kernel
