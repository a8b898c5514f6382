// The line fold for processors with AVX-512 (F, VL and BW): up to sixteen floats or eight
// doubles at a time, with masked loads and stores for the ends of runs. Compiled with those flags
// only (GCC lets -mavx512f imply FMA, but -ffp-contract=off keeps every product and sum separate,
// and a build check looks for fused instructions in the object); called only where the processor
// has them.
#include <immintrin.h>

#include <cstdint>

#include "kernel/line_fold/line_fold_plan.hpp"
#include "platform/debug_check.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace quilt::kernel::avx512 {
namespace {

#include "kernel/line_fold/line_fold_lanes_sse.inc"

// Every lane of a shift_up is kept: the zero-masking forms with a full mask, since GCC 12 warns
// that the unmasked intrinsics' undefined pass-through value may be used.
constexpr __mmask16 all16 = 0xFFFF;
constexpr __mmask8 all8 = 0xFF;

template <class E>
struct Zmm;

template <>
struct Zmm<float> {
  using Element = float;
  using V = __m512;
  static constexpr std::uint64_t count = 16;
  static constexpr bool masked = true;
  static __mmask16 first(std::uint64_t n) noexcept { return static_cast<__mmask16>((1u << n) - 1u); }
  static V load(const float* p) noexcept { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) noexcept { _mm512_storeu_ps(p, v); }
  static void stream(float* p, V v) noexcept {
    announce_access(p, sizeof(V));
    _mm512_stream_ps(p, v);
  }
  static V add(V a, V b) noexcept { return _mm512_add_ps(a, b); }
  static V mul(V a, V b) noexcept { return _mm512_mul_ps(a, b); }
  static V zero() noexcept { return _mm512_setzero_ps(); }
  static V shift_up(V a, V b) noexcept {
    return _mm512_castsi512_ps(_mm512_maskz_alignr_epi32(all16, _mm512_castps_si512(a), _mm512_castps_si512(b), 15));
  }
  static V load_part(const float* p, std::uint64_t n) noexcept {
    announce_access(p, n * sizeof(Element));
    return _mm512_maskz_loadu_ps(first(n), p);
  }
  static void store_part(float* p, V v, std::uint64_t n) noexcept {
    announce_access(p, n * sizeof(Element));
    _mm512_mask_storeu_ps(p, first(n), v);
  }
};

template <>
struct Zmm<double> {
  using Element = double;
  using V = __m512d;
  static constexpr std::uint64_t count = 8;
  static constexpr bool masked = true;
  static __mmask8 first(std::uint64_t n) noexcept { return static_cast<__mmask8>((1u << n) - 1u); }
  static V load(const double* p) noexcept { return _mm512_loadu_pd(p); }
  static void store(double* p, V v) noexcept { _mm512_storeu_pd(p, v); }
  static void stream(double* p, V v) noexcept {
    announce_access(p, sizeof(V));
    _mm512_stream_pd(p, v);
  }
  static V add(V a, V b) noexcept { return _mm512_add_pd(a, b); }
  static V mul(V a, V b) noexcept { return _mm512_mul_pd(a, b); }
  static V zero() noexcept { return _mm512_setzero_pd(); }
  static V shift_up(V a, V b) noexcept {
    return _mm512_castsi512_pd(_mm512_maskz_alignr_epi64(all8, _mm512_castpd_si512(a), _mm512_castpd_si512(b), 7));
  }
  static V load_part(const double* p, std::uint64_t n) noexcept {
    announce_access(p, n * sizeof(Element));
    return _mm512_maskz_loadu_pd(first(n), p);
  }
  static void store_part(double* p, V v, std::uint64_t n) noexcept {
    announce_access(p, n * sizeof(Element));
    _mm512_mask_storeu_pd(p, first(n), v);
  }
};

template <class E>
struct Ymm;

template <>
struct Ymm<float> {
  using Element = float;
  using V = __m256;
  static constexpr std::uint64_t count = 8;
  static constexpr bool masked = true;
  static __mmask8 first(std::uint64_t n) noexcept { return static_cast<__mmask8>((1u << n) - 1u); }
  static V load(const float* p) noexcept { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) noexcept { _mm256_storeu_ps(p, v); }
  static void stream(float* p, V v) noexcept {
    announce_access(p, sizeof(V));
    _mm256_stream_ps(p, v);
  }
  static V add(V a, V b) noexcept { return _mm256_add_ps(a, b); }
  static V mul(V a, V b) noexcept { return _mm256_mul_ps(a, b); }
  static V zero() noexcept { return _mm256_setzero_ps(); }
  static V shift_up(V a, V b) noexcept {
    return _mm256_castsi256_ps(_mm256_maskz_alignr_epi32(all8, _mm256_castps_si256(a), _mm256_castps_si256(b), 7));
  }
  static V load_part(const float* p, std::uint64_t n) noexcept {
    announce_access(p, n * sizeof(Element));
    return _mm256_maskz_loadu_ps(first(n), p);
  }
  static void store_part(float* p, V v, std::uint64_t n) noexcept {
    announce_access(p, n * sizeof(Element));
    _mm256_mask_storeu_ps(p, first(n), v);
  }
};

template <>
struct Ymm<double> {
  using Element = double;
  using V = __m256d;
  static constexpr std::uint64_t count = 4;
  static constexpr bool masked = true;
  static __mmask8 first(std::uint64_t n) noexcept { return static_cast<__mmask8>((1u << n) - 1u); }
  static V load(const double* p) noexcept { return _mm256_loadu_pd(p); }
  static void store(double* p, V v) noexcept { _mm256_storeu_pd(p, v); }
  static void stream(double* p, V v) noexcept {
    announce_access(p, sizeof(V));
    _mm256_stream_pd(p, v);
  }
  static V add(V a, V b) noexcept { return _mm256_add_pd(a, b); }
  static V mul(V a, V b) noexcept { return _mm256_mul_pd(a, b); }
  static V zero() noexcept { return _mm256_setzero_pd(); }
  static V shift_up(V a, V b) noexcept {
    return _mm256_castsi256_pd(_mm256_maskz_alignr_epi64(all8, _mm256_castpd_si256(a), _mm256_castpd_si256(b), 3));
  }
  static V load_part(const double* p, std::uint64_t n) noexcept {
    announce_access(p, n * sizeof(Element));
    return _mm256_maskz_loadu_pd(first(n), p);
  }
  static void store_part(double* p, V v, std::uint64_t n) noexcept {
    announce_access(p, n * sizeof(Element));
    _mm256_mask_storeu_pd(p, first(n), v);
  }
};

template <class E>
struct MaskedXmm;

template <>
struct MaskedXmm<float> {
  using Element = float;
  using V = __m128;
  static constexpr std::uint64_t count = 4;
  static constexpr bool masked = true;
  static __mmask8 first(std::uint64_t n) noexcept { return static_cast<__mmask8>((1u << n) - 1u); }
  static V load(const float* p) noexcept { return _mm_loadu_ps(p); }
  static void store(float* p, V v) noexcept { _mm_storeu_ps(p, v); }
  static void stream(float* p, V v) noexcept {
    announce_access(p, sizeof(V));
    _mm_stream_ps(p, v);
  }
  static V add(V a, V b) noexcept { return _mm_add_ps(a, b); }
  static V mul(V a, V b) noexcept { return _mm_mul_ps(a, b); }
  static V zero() noexcept { return _mm_setzero_ps(); }
  static V shift_up(V a, V b) noexcept {
    return _mm_castsi128_ps(_mm_maskz_alignr_epi32(all8, _mm_castps_si128(a), _mm_castps_si128(b), 3));
  }
  static V load_part(const float* p, std::uint64_t n) noexcept {
    announce_access(p, n * sizeof(Element));
    return _mm_maskz_loadu_ps(first(n), p);
  }
  static void store_part(float* p, V v, std::uint64_t n) noexcept {
    announce_access(p, n * sizeof(Element));
    _mm_mask_storeu_ps(p, first(n), v);
  }
};

template <>
struct MaskedXmm<double> {
  using Element = double;
  using V = __m128d;
  static constexpr std::uint64_t count = 2;
  static constexpr bool masked = true;
  static __mmask8 first(std::uint64_t n) noexcept { return static_cast<__mmask8>((1u << n) - 1u); }
  static V load(const double* p) noexcept { return _mm_loadu_pd(p); }
  static void store(double* p, V v) noexcept { _mm_storeu_pd(p, v); }
  static void stream(double* p, V v) noexcept {
    announce_access(p, sizeof(V));
    _mm_stream_pd(p, v);
  }
  static V add(V a, V b) noexcept { return _mm_add_pd(a, b); }
  static V mul(V a, V b) noexcept { return _mm_mul_pd(a, b); }
  static V zero() noexcept { return _mm_setzero_pd(); }
  static V shift_up(V a, V b) noexcept {
    return _mm_castsi128_pd(_mm_maskz_alignr_epi64(all8, _mm_castpd_si128(a), _mm_castpd_si128(b), 1));
  }
  static V load_part(const double* p, std::uint64_t n) noexcept {
    announce_access(p, n * sizeof(Element));
    return _mm_maskz_loadu_pd(first(n), p);
  }
  static void store_part(double* p, V v, std::uint64_t n) noexcept {
    announce_access(p, n * sizeof(Element));
    _mm_mask_storeu_pd(p, first(n), v);
  }
};

#include "kernel/line_fold/line_fold_body.inc"

// Whether a plan is folded sliding along lines with lanes L (see slide_lines): a stride of one
// element, patches as wide as the vector or more than half as wide (narrower ones take narrower
// lanes), more patches along a line than the vector has lanes, and lines of two vectors at least.
template <class L>
bool slides(const LinePlan<typename L::Element>& plan) noexcept {
  const u64 pw = plan.geometry.patch_width();
  return plan.geometry.horizontal_stride() == 1 && pw <= L::count && 2 * pw > L::count &&
         plan.grid.columns() > L::count && plan.geometry.width() >= 2 * L::count && !plan.stream;
}

// The widest lanes that suit the plan (see lanes_suit), along lines. With a stride of one element
// and patches at most one vector wide (more than half of it), sliding along lines. When only
// single elements suit, patch lines of four elements and more are added as one vector each (the
// narrowest that holds them, at most sixteen floats or eight doubles), patch by patch.
template <class Element>
void fold_lines_body(const LinePlan<Element>& plan, u64 line_begin, u64 line_end) noexcept {
  if (slides<Zmm<Element>>(plan)) {
    fold_lines_with<Zmm<Element>, Order::sliding>(plan, line_begin, line_end);
  } else if (slides<Ymm<Element>>(plan)) {
    fold_lines_with<Ymm<Element>, Order::sliding>(plan, line_begin, line_end);
  } else if (slides<MaskedXmm<Element>>(plan)) {
    fold_lines_with<MaskedXmm<Element>, Order::sliding>(plan, line_begin, line_end);
  } else if (strides_suit<Zmm<Element>>(plan)) {
    fold_lines_with<Zmm<Element>, Order::striding>(plan, line_begin, line_end);
  } else if (strides_suit<Ymm<Element>>(plan)) {
    fold_lines_with<Ymm<Element>, Order::striding>(plan, line_begin, line_end);
  } else if (strides_suit<MaskedXmm<Element>>(plan)) {
    fold_lines_with<MaskedXmm<Element>, Order::striding>(plan, line_begin, line_end);
  } else if (lanes_suit<Zmm<Element>>(plan)) {
    fold_lines_with<Zmm<Element>>(plan, line_begin, line_end);
  } else if (lanes_suit<Ymm<Element>>(plan)) {
    fold_lines_with<Ymm<Element>>(plan, line_begin, line_end);
  } else if (lanes_suit<MaskedXmm<Element>>(plan)) {
    fold_lines_with<MaskedXmm<Element>>(plan, line_begin, line_end);
  } else if (plan.geometry.patch_width() < 4) {
    fold_lines_with<Single<Element>>(plan, line_begin, line_end);
  } else if (plan.geometry.patch_width() <= MaskedXmm<Element>::count) {
    fold_lines_with<MaskedXmm<Element>, Order::patch_by_patch>(plan, line_begin, line_end);
  } else if (plan.geometry.patch_width() <= Ymm<Element>::count) {
    fold_lines_with<Ymm<Element>, Order::patch_by_patch>(plan, line_begin, line_end);
  } else {
    fold_lines_with<Zmm<Element>, Order::patch_by_patch>(plan, line_begin, line_end);
  }
}

// The lanes of an overlap-add's runs.
template <class Element>
using AddTermsLanes = Zmm<Element>;

}  // namespace

#include "kernel/line_fold/line_fold_entry_points.inc"

}  // namespace quilt::kernel::avx512
