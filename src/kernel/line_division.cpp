#include "kernel/line_division.hpp"

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace quilt::kernel {
namespace {

template <class Element>
void divide_elements(Element* line, const Element* weights, std::uint64_t begin, std::uint64_t n,
                     Element fill) noexcept {
  for (std::uint64_t x = begin; x < n; ++x) line[x] = weights[x] != Element(0) ? line[x] / weights[x] : fill;
}

}  // namespace

void divide_line(float* line, const float* weights, std::uint64_t n, float fill) noexcept {
  std::uint64_t x = 0;
#if defined(__x86_64__)
  const __m128 zero = _mm_setzero_ps();
  const __m128 fills = _mm_set1_ps(fill);
  for (; x + 4 <= n; x += 4) {
    const __m128 weight = _mm_loadu_ps(weights + x);
    const __m128 quotient = _mm_div_ps(_mm_loadu_ps(line + x), weight);
    // All ones where the weight is not ±0.0 (NaN included: unordered compares as not equal).
    const __m128 divided = _mm_cmpneq_ps(weight, zero);
    _mm_storeu_ps(line + x, _mm_or_ps(_mm_and_ps(divided, quotient), _mm_andnot_ps(divided, fills)));
  }
#endif
  divide_elements(line, weights, x, n, fill);
}

void divide_line(double* line, const double* weights, std::uint64_t n, double fill) noexcept {
  std::uint64_t x = 0;
#if defined(__x86_64__)
  const __m128d zero = _mm_setzero_pd();
  const __m128d fills = _mm_set1_pd(fill);
  for (; x + 2 <= n; x += 2) {
    const __m128d weight = _mm_loadu_pd(weights + x);
    const __m128d quotient = _mm_div_pd(_mm_loadu_pd(line + x), weight);
    const __m128d divided = _mm_cmpneq_pd(weight, zero);
    _mm_storeu_pd(line + x, _mm_or_pd(_mm_and_pd(divided, quotient), _mm_andnot_pd(divided, fills)));
  }
#endif
  divide_elements(line, weights, x, n, fill);
}

}  // namespace quilt::kernel
