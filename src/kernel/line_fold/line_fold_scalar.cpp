// The line fold in plain C++, one element at a time: the variant of every processor, and the one
// used where no wider variant exists. Its sums are the other variants' to the bit (the traversal
// is theirs, line_fold_body.inc), so a call gives the same result on every machine.
#include <cstdint>

#include "kernel/line_fold/line_fold_plan.hpp"
#include "platform/debug_check.hpp"

namespace quilt::kernel::scalar {
namespace {

#include "kernel/line_fold/line_fold_lanes_portable.inc"
#include "kernel/line_fold/line_fold_body.inc"

template <class Element>
void fold_lines_body(const LinePlan<Element>& plan, u64 line_begin, u64 line_end) noexcept {
  fold_lines_with<Single<Element>>(plan, line_begin, line_end);
}

// The lanes of an overlap-add's runs.
template <class Element>
using AddTermsLanes = Single<Element>;

}  // namespace

#include "kernel/line_fold/line_fold_entry_points.inc"

}  // namespace quilt::kernel::scalar
