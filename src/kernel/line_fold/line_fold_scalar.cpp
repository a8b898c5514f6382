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

}  // namespace

void fold_lines(const LinePlan<float>& plan, std::uint64_t line_begin, std::uint64_t line_end) {
  fold_lines_body(plan, line_begin, line_end);
}
void fold_lines(const LinePlan<double>& plan, std::uint64_t line_begin, std::uint64_t line_end) {
  fold_lines_body(plan, line_begin, line_end);
}
void add_terms(float* out, const float* in, const float* window, std::uint64_t n) noexcept {
  add_terms_with<Single<float>>(out, in, window, n);
}
void add_terms(double* out, const double* in, const double* window, std::uint64_t n) noexcept {
  add_terms_with<Single<double>>(out, in, window, n);
}

}  // namespace quilt::kernel::scalar
