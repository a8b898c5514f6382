// The line fold for processors with AVX2: up to eight floats or four doubles at a time. Compiled
// with -mavx2 (and nothing that enables fused multiply-add); called only where the processor has
// it.
#include <immintrin.h>

#include <cstdint>

#include "kernel/line_fold/line_fold_plan.hpp"
#include "platform/debug_check.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace quilt::kernel::avx2 {
namespace {

#include "kernel/line_fold/line_fold_lanes_sse.inc"

template <class E>
struct Ymm;

template <>
struct Ymm<float> {
  using Element = float;
  using V = __m256;
  using Tail = Single<float>;
  static constexpr std::uint64_t count = 8;
  static constexpr bool masked = false;
  static V load(const float* p) noexcept { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) noexcept { _mm256_storeu_ps(p, v); }
  static void stream(float* p, V v) noexcept {
    announce_access(p, sizeof(V));
    _mm256_stream_ps(p, v);
  }
  static V add(V a, V b) noexcept { return _mm256_add_ps(a, b); }
  static V mul(V a, V b) noexcept { return _mm256_mul_ps(a, b); }
  static V zero() noexcept { return _mm256_setzero_ps(); }
};

template <>
struct Ymm<double> {
  using Element = double;
  using V = __m256d;
  using Tail = Single<double>;
  static constexpr std::uint64_t count = 4;
  static constexpr bool masked = false;
  static V load(const double* p) noexcept { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) noexcept { _mm256_storeu_pd(p, v); }
  static void stream(double* p, V v) noexcept {
    announce_access(p, sizeof(V));
    _mm256_stream_pd(p, v);
  }
  static V add(V a, V b) noexcept { return _mm256_add_pd(a, b); }
  static V mul(V a, V b) noexcept { return _mm256_mul_pd(a, b); }
  static V zero() noexcept { return _mm256_setzero_pd(); }
};

#include "kernel/line_fold/line_fold_body.inc"

// The widest lanes that suit the plan (see lanes_suit), along lines. When only single elements
// suit, patch lines of four elements and more are added in vectors (the narrowest that holds
// them, at most eight floats or four doubles), patch by patch.
template <class Element>
void fold_lines_body(const LinePlan<Element>& plan, u64 line_begin, u64 line_end) noexcept {
  if (lanes_suit<Ymm<Element>>(plan)) {
    fold_lines_with<Ymm<Element>>(plan, line_begin, line_end);
  } else if (lanes_suit<Xmm<Element>>(plan)) {
    fold_lines_with<Xmm<Element>>(plan, line_begin, line_end);
  } else if (plan.geometry.patch_width() < 4) {
    fold_lines_with<Single<Element>>(plan, line_begin, line_end);
  } else if (plan.geometry.patch_width() <= Xmm<Element>::count) {
    fold_lines_with<Xmm<Element>, Order::patch_by_patch>(plan, line_begin, line_end);
  } else {
    fold_lines_with<Ymm<Element>, Order::patch_by_patch>(plan, line_begin, line_end);
  }
}

// The lanes of an overlap-add's runs.
template <class Element>
using AddTermsLanes = Ymm<Element>;

}  // namespace

#include "kernel/line_fold/line_fold_entry_points.inc"

}  // namespace quilt::kernel::avx2
