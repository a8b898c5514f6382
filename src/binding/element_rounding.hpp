// A Python float (a double) as the element type of a call: the fill of a reconstruction.
#pragma once

#include <cmath>
#include <limits>

namespace quilt::binding {

// `value` rounded to the element type as IEEE 754 conversion rounds it (to nearest, ties to
// even), also beyond the type's finite range, where a plain conversion is undefined.
template <class Element>
Element element_of(double value) noexcept {
  if constexpr (sizeof(Element) == sizeof(double)) {
    return value;
  } else {
    constexpr double largest = std::numeric_limits<float>::max();
    // Halfway between the largest float and 2^128: from there on (the tie included, as the
    // largest float is odd) the nearest is infinity.
    const double overflow = largest + std::ldexp(1.0, 103);
    if (std::isfinite(value) && std::fabs(value) > largest) {
      const float magnitude =
          std::fabs(value) >= overflow ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
      return std::signbit(value) ? -magnitude : magnitude;
    }
    return static_cast<float>(value);
  }
}

}  // namespace quilt::binding
