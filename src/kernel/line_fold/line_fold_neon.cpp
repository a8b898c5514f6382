// The line fold for AArch64: Advanced SIMD (NEON), four floats or two doubles at a time. NEON is
// part of the AArch64 baseline, so this variant needs no run-time check. Its additions and
// multiplications follow FPCR like the scalar ones (round to nearest, no flush-to-zero: see
// platform/float_environment.hpp), and -ffp-contract=off keeps the compiler from fusing them into
// the fmla that AArch64 also has as a baseline instruction.
#include <arm_neon.h>

#include <cstdint>

#include "kernel/line_fold/line_fold_plan.hpp"
#include "platform/debug_check.hpp"

namespace quilt::kernel::neon {
namespace {

#include "kernel/line_fold/line_fold_lanes_portable.inc"

template <class E>
struct Quad;

template <>
struct Quad<float> {
  using Element = float;
  using V = float32x4_t;
  using Tail = Single<float>;
  static constexpr std::uint64_t count = 4;
  static constexpr bool masked = false;
  static V load(const float* p) noexcept { return vld1q_f32(p); }
  static void store(float* p, V v) noexcept { vst1q_f32(p, v); }
  static void stream(float* p, V v) noexcept { vst1q_f32(p, v); }
  static V add(V a, V b) noexcept { return vaddq_f32(a, b); }
  static V mul(V a, V b) noexcept { return vmulq_f32(a, b); }
  static V zero() noexcept { return vdupq_n_f32(+0.0f); }
};

template <>
struct Quad<double> {
  using Element = double;
  using V = float64x2_t;
  using Tail = Single<double>;
  static constexpr std::uint64_t count = 2;
  static constexpr bool masked = false;
  static V load(const double* p) noexcept { return vld1q_f64(p); }
  static void store(double* p, V v) noexcept { vst1q_f64(p, v); }
  static void stream(double* p, V v) noexcept { vst1q_f64(p, v); }
  static V add(V a, V b) noexcept { return vaddq_f64(a, b); }
  static V mul(V a, V b) noexcept { return vmulq_f64(a, b); }
  static V zero() noexcept { return vdupq_n_f64(+0.0); }
};

#include "kernel/line_fold/line_fold_body.inc"

// As for SSE2: vectors along lines where they suit the plan (see lanes_suit); otherwise single
// elements along lines for patch lines under four elements, vectors patch by patch for longer
// ones.
template <class Element>
void fold_lines_body(const LinePlan<Element>& plan, u64 line_begin, u64 line_end) noexcept {
  if (lanes_suit<Quad<Element>>(plan)) {
    fold_lines_with<Quad<Element>>(plan, line_begin, line_end);
  } else if (plan.geometry.patch_width() < 4) {
    fold_lines_with<Single<Element>>(plan, line_begin, line_end);
  } else {
    fold_lines_with<Quad<Element>, Order::patch_by_patch>(plan, line_begin, line_end);
  }
}

// The lanes of an overlap-add's runs.
template <class Element>
using AddTermsLanes = Quad<Element>;

}  // namespace

#include "kernel/line_fold/line_fold_entry_points.inc"

}  // namespace quilt::kernel::neon
