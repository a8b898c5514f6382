/*
 * Divides a line of sums in place by its weights, element by element, and writes a fill value
 * where a weight is zero. Each divide_line overload keeps a function pointer, set from the
 * processor's preferred instruction set on the first call, and hands the line to that routine. The
 * wider routines take whole vectors from the front and pass what is left to divide_elements, which
 * goes on with SSE2 vectors and ends with single elements. Other platforms run only that last,
 * scalar loop. An element's result therefore does not depend on the route that reaches it.
 */
#include "kernel/weights/line_division.hpp"

#include "kernel/line_fold/line_fold.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quilt::kernel {
namespace {

#if defined(__x86_64__)
// SSE2 vectors of each element type: four floats or two doubles.
template <class Element>
struct Lanes;

template <>
struct Lanes<float> {
  using V = __m128;
  static constexpr std::uint64_t count = 4;
  static V load(const float* p) noexcept { return _mm_loadu_ps(p); }
  static void store(float* p, V v) noexcept { _mm_storeu_ps(p, v); }
  static V broadcast(float value) noexcept { return _mm_set1_ps(value); }
  static V divide(V a, V b) noexcept { return _mm_div_ps(a, b); }
  static V nonzero(V v) noexcept { return _mm_cmpneq_ps(v, _mm_setzero_ps()); }
  // Bitwise choice, as SSE2 has no blend instruction: it works because each lane of the mask is
  // all ones or all zeros.
  static V select(V mask, V a, V b) noexcept { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }
};

template <>
struct Lanes<double> {
  using V = __m128d;
  static constexpr std::uint64_t count = 2;
  static V load(const double* p) noexcept { return _mm_loadu_pd(p); }
  static void store(double* p, V v) noexcept { _mm_storeu_pd(p, v); }
  static V broadcast(double value) noexcept { return _mm_set1_pd(value); }
  static V divide(V a, V b) noexcept { return _mm_div_pd(a, b); }
  static V nonzero(V v) noexcept { return _mm_cmpneq_pd(v, _mm_setzero_pd()); }
  static V select(V mask, V a, V b) noexcept { return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b)); }
};
#endif

template <class Element>
void divide_elements(Element* line, const Element* weights, std::uint64_t n, Element fill) noexcept {
  std::uint64_t x = 0;
#if defined(__x86_64__)
  using L = Lanes<Element>;
  const typename L::V fills = L::broadcast(fill);
  // Only full vectors are taken, so nothing past n is read or written: 11 floats take two vectors
  // (0 to 7) and leave 8 to 10 to the scalar loop.
  for (; x + L::count <= n; x += L::count) {
    const typename L::V weight = L::load(weights + x);
    // All ones where the weight is not ±0.0 (NaN included: unordered compares as not equal).
    L::store(line + x, L::select(L::nonzero(weight), L::divide(L::load(line + x), weight), fills));
  }
#endif
  // Agrees with the vectors at the edges: −0.0 compares equal to zero and gets the fill, a NaN
  // compares unequal and divides.
  for (; x < n; ++x) line[x] = weights[x] != Element(0) ? line[x] / weights[x] : fill;
}

#if defined(__x86_64__)
// The same division at the wider widths where the processor has them: an IEEE quotient is the
// same whatever the vector it is formed in, and the divider's throughput per element grows
// with the width. The remainder goes the baseline way.
[[gnu::target("avx2")]] void divide_floats_avx2(float* line, const float* weights, std::uint64_t n,
                                                float fill) noexcept {
  std::uint64_t x = 0;
  const __m256 fills = _mm256_set1_ps(fill);
  for (; x + 8 <= n; x += 8) {
    const __m256 weight = _mm256_loadu_ps(weights + x);
    const __m256 nonzero = _mm256_cmp_ps(weight, _mm256_setzero_ps(), _CMP_NEQ_UQ);
    // The blend takes its second operand where the mask is set, so the fills come first and the
    // quotients second.
    _mm256_storeu_ps(line + x, _mm256_blendv_ps(fills, _mm256_div_ps(_mm256_loadu_ps(line + x), weight), nonzero));
  }
  // Fewer than 8 elements are left, possibly none. Of 29 floats, 24 are done here, then one SSE2
  // vector takes 24 to 27 and the scalar loop 28.
  divide_elements(line + x, weights + x, n - x, fill);
}

[[gnu::target("avx2")]] void divide_doubles_avx2(double* line, const double* weights, std::uint64_t n,
                                                 double fill) noexcept {
  std::uint64_t x = 0;
  const __m256d fills = _mm256_set1_pd(fill);
  for (; x + 4 <= n; x += 4) {
    const __m256d weight = _mm256_loadu_pd(weights + x);
    const __m256d nonzero = _mm256_cmp_pd(weight, _mm256_setzero_pd(), _CMP_NEQ_UQ);
    _mm256_storeu_pd(line + x, _mm256_blendv_pd(fills, _mm256_div_pd(_mm256_loadu_pd(line + x), weight), nonzero));
  }
  divide_elements(line + x, weights + x, n - x, fill);
}

// Masked forms throughout: the quotient is stored only where the weight is not ±0.0 (a NaN
// included), `fill` elsewhere.
[[gnu::target("avx512f")]] void divide_floats_avx512(float* line, const float* weights, std::uint64_t n,
                                                     float fill) noexcept {
  std::uint64_t x = 0;
  const __m512 fills = _mm512_set1_ps(fill);
  for (; x + 16 <= n; x += 16) {
    const __m512 weight = _mm512_loadu_ps(weights + x);
    const __mmask16 nonzero = _mm512_cmp_ps_mask(weight, _mm512_setzero_ps(), _CMP_NEQ_UQ);
    // Lanes whose mask bit is clear take their value from the first operand, the fills, so no
    // separate blend is needed.
    _mm512_storeu_ps(line + x, _mm512_mask_div_ps(fills, nonzero, _mm512_loadu_ps(line + x), weight));
  }
  divide_elements(line + x, weights + x, n - x, fill);
}

[[gnu::target("avx512f")]] void divide_doubles_avx512(double* line, const double* weights, std::uint64_t n,
                                                      double fill) noexcept {
  std::uint64_t x = 0;
  const __m512d fills = _mm512_set1_pd(fill);
  for (; x + 8 <= n; x += 8) {
    const __m512d weight = _mm512_loadu_pd(weights + x);
    const __mmask8 nonzero = _mm512_cmp_pd_mask(weight, _mm512_setzero_pd(), _CMP_NEQ_UQ);
    _mm512_storeu_pd(line + x, _mm512_mask_div_pd(fills, nonzero, _mm512_loadu_pd(line + x), weight));
  }
  divide_elements(line + x, weights + x, n - x, fill);
}

// All variants share this signature, so one pointer can hold whichever is chosen.
template <class Element>
using Divide = void (*)(Element*, const Element*, std::uint64_t, Element) noexcept;

// Chosen once, as the line fold chooses its variant (the processor's and the system's support).
template <class Element>
Divide<Element> division_of() noexcept {
  // The branches below need `if constexpr`: the routine for the other element type would not
  // convert to Divide<Element>.
  constexpr bool single = sizeof(Element) == sizeof(float);
  switch (preferred_line_fold_isa()) {
    case LineFoldIsa::avx512:
      if constexpr (single) return &divide_floats_avx512;
      else return &divide_doubles_avx512;
    case LineFoldIsa::avx2:
      if constexpr (single) return &divide_floats_avx2;
      else return &divide_doubles_avx2;
    // All three end at the baseline, which on this platform still uses SSE2 vectors, even when the
    // line fold prefers scalar code.
    case LineFoldIsa::sse2:
    case LineFoldIsa::neon:
    case LineFoldIsa::scalar:
      break;
  }
  return &divide_elements<Element>;
}
#endif

}  // namespace

// The two runs must not partly overlap: a whole vector of weights is loaded before its quotients
// are stored, so the result would vary with the vector width.
void divide_line(float* line, const float* weights, std::uint64_t n, float fill) noexcept {
#if defined(__x86_64__)
  // Initialised once even when several threads make the first call; a later change of preference
  // is not picked up.
  static const Divide<float> divide = division_of<float>();
  divide(line, weights, n, fill);
#else
  divide_elements(line, weights, n, fill);
#endif
}

void divide_line(double* line, const double* weights, std::uint64_t n, double fill) noexcept {
#if defined(__x86_64__)
  static const Divide<double> divide = division_of<double>();
  divide(line, weights, n, fill);
#else
  divide_elements(line, weights, n, fill);
#endif
}

}  // namespace quilt::kernel
