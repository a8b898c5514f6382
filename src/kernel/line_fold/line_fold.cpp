#include "kernel/line_fold/line_fold.hpp"

#include "kernel/support/checked_math.hpp"
#include "platform/cache_sizes.hpp"
#include "platform/debug_check.hpp"
#include "platform/x86_features.hpp"

namespace quilt::kernel {
namespace {

constexpr u64 larger_of(u64 a, u64 b) noexcept { return a < b ? b : a; }

struct Features {
  bool avx2 = false;
  bool avx512 = false;
};

// Decided once: the answer cannot change while the process runs.
const Features& features() noexcept {
  static const Features detected = [] {
    Features found;
#if defined(__x86_64__)
    // Asks the operating system too whether it saves the wide registers.
    const platform::X86Features x86 = platform::read_x86_features();
    found.avx2 = x86.avx2;
    found.avx512 = x86.avx512;
#endif
    return found;
  }();
  return detected;
}

// Outputs at least this large go around the caches when written once: they would not stay there
// anyway, and a non-temporal store saves reading each line before it is overwritten.
u64 streaming_threshold_bytes() noexcept {
  static const u64 threshold = platform::system_cache_bytes(3, u64{32} << 20);
  return threshold;
}

// What the variants rely on of a plan (see LinePlan).
template <class Element>
bool plan_is_consistent(const LinePlan<Element>& plan) noexcept {
  const FoldGeometry& geometry = plan.geometry;
  const FoldGrid own_grid(geometry);
  const bool overlapping =
      geometry.vertical_stride() < geometry.patch_height() || geometry.horizontal_stride() < geometry.patch_width();
  return geometry.spatial_axes() == 2 && geometry.vertical_stride() >= 1 && geometry.horizontal_stride() >= 1 &&
         geometry.patch_height() >= 1 && geometry.patch_height() <= geometry.height() && geometry.patch_width() >= 1 &&
         geometry.patch_width() <= geometry.width() && plan.grid.spatial_axes() == 2 &&
         plan.grid.rows() == own_grid.rows() && plan.grid.columns() == own_grid.columns() &&
         !(plan.stream && overlapping) && !(plan.stream && plan.accumulate) &&
         (plan.layout.out_line_stride == 0 || (plan.accumulate && plan.layout.out_line_stride >= geometry.width()));
}

}  // namespace

bool line_fold_isa_available(LineFoldIsa isa) noexcept {
  switch (isa) {
    case LineFoldIsa::sse2:
#if defined(__x86_64__)
      return true;
#else
      return false;
#endif
    case LineFoldIsa::avx2:
      return features().avx2;
    case LineFoldIsa::avx512:
      return features().avx512;
    case LineFoldIsa::neon:
#if defined(__aarch64__)
      return true;
#else
      return false;
#endif
    case LineFoldIsa::scalar:
      return true;
  }
  return false;
}

LineFoldIsa preferred_line_fold_isa() noexcept {
#if defined(__x86_64__)
  if (features().avx512) return LineFoldIsa::avx512;
  if (features().avx2) return LineFoldIsa::avx2;
  return LineFoldIsa::sse2;
#elif defined(__aarch64__)
  return LineFoldIsa::neon;
#else
  return LineFoldIsa::scalar;
#endif
}

bool line_fold_applies(const LineFoldCall& call) noexcept {
  // Zero strides and widths fail before any row runs; empty patches read nothing; a patch larger
  // than the image makes the grid size wrap. All of these stay with the row gather.
  const FoldGeometry& geometry = call.geometry;
  const u64 c = geometry.channels();
  const u64 h = geometry.height();
  const u64 w = geometry.width();
  const u64 ph = geometry.patch_height();
  const u64 pw = geometry.patch_width();
  if (geometry.vertical_stride() == 0 || geometry.horizontal_stride() == 0 || w == 0) return false;
  if (ph == 0 || pw == 0 || ph > h || pw > w) return false;
  u64 plane = 0;
  u64 out_length = 0;
  if (!product_fits(h, w, plane) || !product_fits(c, plane, out_length)) return false;
  if (out_length != call.out_length) return false;
  const FoldGrid grid(geometry);
  u64 patch_plane = 0;
  u64 patch_size = 0;
  u64 grid_size = 0;
  u64 needed = 0;
  if (!product_fits(ph, pw, patch_plane) || !product_fits(c, patch_plane, patch_size) ||
      !product_fits(grid.rows(), grid.columns(), grid_size) || !product_fits(grid_size, patch_size, needed)) {
    return false;
  }
  // Fewer patches than grid positions: some rows fail, and they must fail exactly as they do.
  if (call.patches_length < needed) return false;
  if (call.window_length && *call.window_length < patch_plane) return false;
  return true;
}

template <class Element>
LinePlan<Element> make_line_plan(const Element* patches, Element* out, const Element* window,
                                 const LineFoldCall& call) {
  const FoldGeometry& geometry = call.geometry;
  // Without overlap every element gets at most one term, so it is written exactly once.
  const bool written_once =
      geometry.vertical_stride() >= geometry.patch_height() && geometry.horizontal_stride() >= geometry.patch_width();
  const bool large = streams_output(call.out_length, sizeof(Element));
  const u64 patch_plane = geometry.patch_height() * geometry.patch_width();
  const LineLayout layout{geometry.channels() * patch_plane, patch_plane, geometry.height() * geometry.width(), 0};
  return LinePlan<Element>{patches,
                           window,
                           out,
                           geometry,
                           FoldGrid(geometry),
                           written_once && large,
                           layout,
                           false,
                           LineFinish{nullptr, nullptr}};
}

u64 second_level_bytes() noexcept {
  static const u64 size = platform::system_cache_bytes(2, u64{1} << 20);
  return size;
}

bool streams_output(u64 out_length, std::size_t element_size) noexcept {
  return out_length >= streaming_threshold_bytes() / element_size;
}

template <class Element>
void fold_lines(const LinePlan<Element>& plan, LineFoldIsa isa, u64 line_begin, u64 line_end) {
  // The variants read and write without checks; what makes that safe is the plan's shape.
  QUILT_DEBUG_CHECK(plan_is_consistent(plan),
                    "a line plan is of a planar geometry whose patches fit the image, with strides of at least 1, "
                    "its own grid, and streaming only without overlap");
  QUILT_DEBUG_CHECK(line_begin <= line_end && line_end <= plan.geometry.height(),
                    "the lines of a piece are an ordered range inside the image");
  QUILT_DEBUG_CHECK(line_fold_isa_available(isa), "the line fold runs only a variant this processor has");
  switch (isa) {
#if defined(__x86_64__)
    case LineFoldIsa::avx512:
      return avx512::fold_lines(plan, line_begin, line_end);
    case LineFoldIsa::avx2:
      return avx2::fold_lines(plan, line_begin, line_end);
    case LineFoldIsa::sse2:
      return sse2::fold_lines(plan, line_begin, line_end);
#endif
#if defined(__aarch64__)
    case LineFoldIsa::neon:
      return neon::fold_lines(plan, line_begin, line_end);
#endif
    default:
      // The scalar variant, which every processor has (the others are unavailable here).
      return scalar::fold_lines(plan, line_begin, line_end);
  }
}

template <class Element>
AddTerms<Element> add_terms_of(LineFoldIsa isa) noexcept {
  QUILT_DEBUG_CHECK(line_fold_isa_available(isa), "runs are added only with a variant this processor has");
  switch (isa) {
#if defined(__x86_64__)
    case LineFoldIsa::avx512:
      return &avx512::add_terms;
    case LineFoldIsa::avx2:
      return &avx2::add_terms;
    case LineFoldIsa::sse2:
      return &sse2::add_terms;
#endif
#if defined(__aarch64__)
    case LineFoldIsa::neon:
      return &neon::add_terms;
#endif
    default:
      return &scalar::add_terms;
  }
}

LineUnits line_units(const FoldGeometry& geometry, std::size_t threads, std::size_t element_size) noexcept {
  const u64 h = geometry.height();
  // About four blocks per thread, so that threads that come late or run slow still find work,
  // and blocks as tall as that allows: of the patches that straddle a block's edge each block
  // reads only its own lines, scattered reads that memory serves less well than whole patches,
  // and taller blocks have fewer edges for their size.
  const u64 wanted = 4 * static_cast<u64>(threads == 0 ? 1 : threads);
  u64 block_lines = h / wanted > 1 ? h / wanted : 1;
  // Except where patches overlap and a grid row's lines do not fit in the second-level cache:
  // in a tall block every line would be read back from memory for each further row reaching it.
  // Blocks of as many lines as a quarter of that cache holds keep a block's lines there from
  // their first term to their last, for the price of reading each patch in pieces of that many
  // lines, which are long runs still. (c·w·element_size cannot wrap: the output was checked.)
  const bool overlapping =
      geometry.vertical_stride() < geometry.patch_height() || geometry.horizontal_stride() < geometry.patch_width();
  const u64 line_bytes = geometry.channels() * geometry.width() * element_size;
  if (overlapping && line_bytes != 0) {
    const u64 cached_lines = larger_of(1, second_level_bytes() / 4 / line_bytes);
    if (geometry.patch_height() > cached_lines && block_lines > cached_lines) block_lines = cached_lines;
  }
  const u64 blocks = h / block_lines + (h % block_lines != 0 ? 1 : 0);
  // No channels, nothing to compute: no units, as for an empty output.
  return LineUnits{geometry.channels() == 0 ? 0 : blocks, block_lines, h};
}

u64 first_line_of_unit(u64 unit, const LineUnits& units) noexcept {
  // unit ≤ units = ⌈h / block_lines⌉, so unit·block_lines < h + block_lines: no wrap.
  const u64 line = unit * units.block_lines;
  return line < units.lines ? line : units.lines;
}

template LinePlan<float> make_line_plan<float>(const float*, float*, const float*, const LineFoldCall&);
template LinePlan<double> make_line_plan<double>(const double*, double*, const double*, const LineFoldCall&);
template void fold_lines<float>(const LinePlan<float>&, LineFoldIsa, u64, u64);
template void fold_lines<double>(const LinePlan<double>&, LineFoldIsa, u64, u64);
template AddTerms<float> add_terms_of<float>(LineFoldIsa) noexcept;
template AddTerms<double> add_terms_of<double>(LineFoldIsa) noexcept;

}  // namespace quilt::kernel
