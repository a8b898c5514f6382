/*
 * Divides a line in place by its weights. Both overloads forward to one template, which on x86-64
 * handles whole vectors first and leaves the remainder to a scalar loop; elsewhere that loop does
 * everything.
 */
#include "kernel/line_division.hpp"

#if defined(__x86_64__)
#include <emmintrin.h>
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
  // Unaligned loads and stores, so neither array needs 16-byte alignment.
  static V load(const float* p) noexcept { return _mm_loadu_ps(p); }
  static void store(float* p, V v) noexcept { _mm_storeu_ps(p, v); }
  static V broadcast(float value) noexcept { return _mm_set1_ps(value); }
  static V divide(V a, V b) noexcept { return _mm_div_ps(a, b); }
  static V nonzero(V v) noexcept { return _mm_cmpneq_ps(v, _mm_setzero_ps()); }
  // Bitwise blend: each lane of mask must be all ones (takes a) or all zeros (takes b), as nonzero
  // produces; any other pattern would mix bits of both.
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
  // With n = 7, floats take one pass and leave x = 4; doubles take three and leave x = 6.
  for (; x + L::count <= n; x += L::count) {
    const typename L::V weight = L::load(weights + x);
    // All ones where the weight is not ±0.0 (NaN included: unordered compares as not equal).
    L::store(line + x, L::select(L::nonzero(weight), L::divide(L::load(line + x), weight), fills));
  }
#endif
  // Continues from x with the same zero test as the mask, so an element's result does not depend
  // on which loop reaches it.
  for (; x < n; ++x) line[x] = weights[x] != Element(0) ? line[x] / weights[x] : fill;
}

}  // namespace

// The template has internal linkage, so other files reach it through these overloads.
void divide_line(float* line, const float* weights, std::uint64_t n, float fill) noexcept {
  divide_elements(line, weights, n, fill);
}

void divide_line(double* line, const double* weights, std::uint64_t n, double fill) noexcept {
  divide_elements(line, weights, n, fill);
}

}  // namespace quilt::kernel
