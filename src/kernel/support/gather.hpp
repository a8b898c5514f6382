// The row gather: one output row computed from the patches that cover it.
#pragma once

#include <optional>

#include "kernel/support/geometry.hpp"
#include "kernel/support/views.hpp"

namespace quilt::kernel {

// Inclusive range [lo, hi] of grid positions along one axis whose patch covers coordinate `pos`.
struct CoveringRange {
  u64 lo;
  u64 hi;
  constexpr bool empty() const noexcept { return lo > hi; }
};

// lo = ceil(max(0, pos + 1 − k) / s), hi = min(count − 1, pos / s), count − 1 taken modulo 2^64.
// s = 0 is the internal failure "attempt to divide by zero".
CoveringRange covering_range(u64 pos, u64 k, u64 s, u64 count);

// What every row of one call reads; shared by reference by all rows, never written. The grid is
// the geometry's own in every call; only tests give one that it does not derive.
template <class Element>
struct RowContext {
  FoldGeometry geometry;  // planar
  FoldGrid grid;
  ConstView<Element> patches;
  std::optional<ConstView<Element>> window;
};

// Computes row i (channel i / h, image line i % h) into `row`, which holds out[i·w .. i·w + n).
template <class Element>
void gather_row(const RowContext<Element>& context, u64 i, MutView<Element> row);

}  // namespace quilt::kernel
