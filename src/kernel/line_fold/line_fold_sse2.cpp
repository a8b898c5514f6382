// The line fold for baseline x86-64: SSE2, four floats or two doubles at a time.
#include <emmintrin.h>

#include <cstdint>

#include "kernel/line_fold/line_fold_plan.hpp"
#include "platform/debug_check.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace quilt::kernel::sse2 {
namespace {

#include "kernel/line_fold/line_fold_lanes_sse.inc"
#include "kernel/line_fold/line_fold_body.inc"

// Four floats or two doubles along lines where they suit the plan (see lanes_suit); otherwise
// single elements along lines for patch lines under four elements, vectors patch by patch for
// longer ones.
template <class Element>
void fold_lines_body(const LinePlan<Element>& plan, u64 line_begin, u64 line_end) noexcept {
  if (lanes_suit<Xmm<Element>>(plan)) {
    fold_lines_with<Xmm<Element>>(plan, line_begin, line_end);
  } else if (plan.geometry.patch_width() < 4) {
    fold_lines_with<Single<Element>>(plan, line_begin, line_end);
  } else {
    fold_lines_with<Xmm<Element>, Order::patch_by_patch>(plan, line_begin, line_end);
  }
}

// The lanes of an overlap-add's runs.
template <class Element>
using AddTermsLanes = Xmm<Element>;

}  // namespace

#include "kernel/line_fold/line_fold_entry_points.inc"

}  // namespace quilt::kernel::sse2
