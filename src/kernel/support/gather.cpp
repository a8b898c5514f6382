#include "kernel/support/gather.hpp"

#include <algorithm>
#include <limits>
#include <source_location>
#include <string_view>

#include "kernel/support/checked_math.hpp"
#include "platform/failure.hpp"

namespace quilt::kernel {
namespace {

using u128 = unsigned __int128;

constexpr u64 u64_max = std::numeric_limits<u64>::max();
constexpr u128 u128_max = ~u128{0};
constexpr std::string_view divide_by_zero = "attempt to divide by zero";

// 128-bit arithmetic that saturates at 2^128 − 1 instead of wrapping. All operands are
// non-negative and both operations are monotone, so a chain of them yields min(exact, 2^128 − 1):
// once saturated a value stays saturated, except when multiplied by zero, where 0 is exact.
constexpr u128 saturating_mul(u128 a, u128 b) noexcept {
  if (a == 0 || b == 0) return 0;
  return a > u128_max / b ? u128_max : a * b;
}
constexpr u128 saturating_add(u128 a, u128 b) noexcept { return a > u128_max - b ? u128_max : a + b; }

// a·b·c in 64 bits, with whether the exact product needs more. A zero factor makes the product
// exactly 0 whatever the others are.
constexpr u64 checked_product(u64 a, u64 b, u64 c, bool& wrapped) noexcept {
  u64 ab = 0;
  u64 abc = 0;
  wrapped = false;
  if (a == 0 || b == 0 || c == 0) return 0;
  wrapped = !product_fits(a, b, ab) || !product_fits(ab, c, abc);
  return abc;
}

// What a row needs to recompute a term's patches index exactly.
struct ExactIndexing {
  u64 c;
  u64 ph;
  u64 pw;
  u64 grid_w;
  u64 ch;
};

// A term's patches index (py·grid_w + px)·(c·ph·pw) + ch·(ph·pw) + ky·pw + kx, for when forming it
// in 64 bits overflowed somewhere. The wrapped value is never used: the index is recomputed
// exactly (saturating at 2^128 − 1), and the term fails with that value unless it lies inside
// the view, which happens only when an overflowing factor met a zero one.
[[gnu::cold, gnu::noinline]] u64 exact_patch_index(const ExactIndexing& indexing, u64 py, u64 px, u64 ky, u64 kx,
                                                   u64 patches_length) {
  const u128 patch_number = saturating_add(saturating_mul(py, indexing.grid_w), px);
  const u128 in_patch = saturating_mul(indexing.ph, indexing.pw);
  const u128 patch_size = saturating_mul(indexing.c, in_patch);
  const u128 index =
      saturating_add(saturating_add(saturating_mul(patch_number, patch_size), saturating_mul(indexing.ch, in_patch)),
                     saturating_add(saturating_mul(ky, indexing.pw), kx));
  if (index >= patches_length) raise_index_out_of_bounds(patches_length, index);
  return static_cast<u64>(index);
}

}  // namespace

CoveringRange covering_range(u64 pos, u64 k, u64 s, u64 count) {
  if (s == 0) platform::raise_failure(divide_by_zero);
  // lo = ceil(max(0, pos + 1 − k) / s). For pos < k the saturated numerator is 0. Otherwise, with
  // d = pos − k, ceil((d + 1) / s) = floor(d / s) + 1, which never forms pos + 1; it could reach
  // 2^64 only for pos = 2^64 − 1, k = 0, s = 1, where no position covers pos at all.
  u64 lo = 0;
  if (pos >= k) {
    const u64 below = (pos - k) / s;
    if (below == u64_max) return CoveringRange{1, 0};
    lo = below + 1;
  }
  // count − 1 wraps for count = 0 (a wrapped grid size), leaving pos / s as the only bound.
  const u64 hi = std::min(count - 1, pos / s);
  return CoveringRange{lo, hi};
}

template <class Element>
void gather_row(const RowContext<Element>& context, u64 i, MutView<Element> row) {
  const ConstView<Element> patches = context.patches;
  const ConstView<Element>* const window = context.window ? &*context.window : nullptr;
  const u64 c = context.geometry.channels();
  const u64 h = context.geometry.height();
  const u64 ph = context.geometry.patch_height();
  const u64 pw = context.geometry.patch_width();
  const u64 sh = context.geometry.vertical_stride();
  const u64 sw = context.geometry.horizontal_stride();
  const u64 grid_h = context.grid.rows();
  const u64 grid_w = context.grid.columns();

  if (h == 0) platform::raise_failure(divide_by_zero);
  const u64 ch = i / h;
  const u64 y = i % h;
  // Fails for sh = 0 before any element is written.
  const CoveringRange vertical = covering_range(y, ph, sh, grid_h);

  // The parts of the patches index that are the same for every term of the row. Each may need
  // more than 64 bits only in geometries whose patches view cannot hold the terms anyway; the
  // flags send such terms to exact_patch_index instead of letting them wrap.
  bool patch_size_wrapped = false;
  bool channel_offset_wrapped = false;
  const u64 patch_size = checked_product(c, ph, pw, patch_size_wrapped);
  const u64 channel_offset = checked_product(ch, ph, pw, channel_offset_wrapped);
  const ExactIndexing exact{c, ph, pw, grid_w, ch};

  const u64 n = row.length();
  for (u64 x = 0; x < n; ++x) {
    // Fails for sw = 0 at column 0, before anything is written.
    const CoveringRange horizontal = covering_range(x, pw, sw, grid_w);
    Element sum = Element(+0.0);
    if (!vertical.empty() && !horizontal.empty()) {
      // Decreasing py, and decreasing px within it: the terms come in strictly decreasing patch
      // number, which fixes the rounding of the sum. py·sh ≤ y and px·sw ≤ x hold inside the
      // ranges, so ky and kx never wrap; ky < ph and kx < pw as well.
      for (u64 py = vertical.hi;; --py) {
        const u64 ky = y - py * sh;
        u64 first_patch_of_line = 0;  // py·grid_w
        u64 ky_offset = 0;            // ky·pw
        u64 line_offset = 0;          // ch·(ph·pw) + ky·pw
        // Every builtin must run, wrapped or not: each writes a part of the index used below. So
        // the flags are gathered with |=, never with ||, which would skip the later ones.
        bool line_wrapped = channel_offset_wrapped;
        line_wrapped |= !product_fits(py, grid_w, first_patch_of_line);
        line_wrapped |= !product_fits(ky, pw, ky_offset);
        line_wrapped |= !sum_fits(channel_offset, ky_offset, line_offset);
        for (u64 px = horizontal.hi;; --px) {
          const u64 kx = x - px * sw;
          u64 patch_number = 0;
          u64 patch_start = 0;
          u64 line_start = 0;
          u64 index = 0;
          bool wrapped = line_wrapped || patch_size_wrapped;
          wrapped |= !sum_fits(first_patch_of_line, px, patch_number);
          wrapped |= !product_fits(patch_number, patch_size, patch_start);
          wrapped |= !sum_fits(patch_start, line_offset, line_start);
          wrapped |= !sum_fits(line_start, kx, index);
          if (wrapped) [[unlikely]]
            index = exact_patch_index(exact, py, px, ky, kx, patches.length());
          Element value = patches.at(index);
          if (window != nullptr) {
            // index (now known to be below 2^64) is at least ky·pw + kx, so this cannot wrap.
            value = value * window->at(ky_offset + kx);
          }
          sum = sum + value;
          if (px == horizontal.lo) break;
        }
        if (py == vertical.lo) break;
      }
    }
    // The only access to the row: its old contents are never read, and an element whose sum
    // failed is not touched.
    row.store(x, sum);
  }
}

template void gather_row<float>(const RowContext<float>&, u64, MutView<float>);
template void gather_row<double>(const RowContext<double>&, u64, MutView<double>);

}  // namespace quilt::kernel
