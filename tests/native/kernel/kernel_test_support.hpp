// What the compute-core tests share: the element types, and bit-exact comparison of outputs.
// Results must match bit for bit (the summation order is fixed), so tolerances would hide real
// faults.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "kernel/support/geometry.hpp"

namespace quilt::testing_support {

using u64 = std::uint64_t;

// The element types the typed kernel tests run on, and the names a suite may give them in its
// tests' names.
using ElementTypes = ::testing::Types<float, double>;

struct ElementNames {
  template <class Element>
  static std::string GetName(int) {
    return sizeof(Element) == 4 ? "f32" : "f64";
  }
};

template <class Element>
using Bits = std::conditional_t<sizeof(Element) == 4, std::uint32_t, std::uint64_t>;

template <class Element>
Bits<Element> bits_of(Element value) {
  return std::bit_cast<Bits<Element>>(value);
}

// A quiet NaN with a payload no arithmetic produces. An output element that still holds it was
// not written; a sum that had read it would be NaN.
template <class Element>
Element untouched() {
  if constexpr (sizeof(Element) == 4) {
    return std::bit_cast<float>(std::uint32_t{0x7FC5A5A5});
  } else {
    return std::bit_cast<double>(std::uint64_t{0x7FF8A5A5A5A5A5A5});
  }
}

template <class Element>
std::string hex_bits(Element value) {
  char digits[2 * sizeof(Element) + 1];
  const auto end = std::to_chars(digits, digits + sizeof digits, bits_of(value), 16).ptr;
  return "0x" + std::string(digits, end);
}

template <class Element>
::testing::AssertionResult same_bits(const Element* actual, const Element* expected, std::size_t count) {
  for (std::size_t index = 0; index < count; ++index) {
    if (bits_of(actual[index]) != bits_of(expected[index])) {
      return ::testing::AssertionFailure()
             << "element " << index << " is " << actual[index] << " (bits " << hex_bits(actual[index]) << "), expected "
             << expected[index] << " (bits " << hex_bits(expected[index]) << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

template <class Element>
::testing::AssertionResult same_bits(const std::vector<Element>& actual, const std::vector<Element>& expected) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << "size " << actual.size() << ", expected " << expected.size();
  }
  return same_bits(actual.data(), expected.data(), actual.size());
}

// The geometry of `channels` channels over one, two or three spatial axes, from a case table's
// list of axes.
inline kernel::FoldGeometry geometry_of(u64 channels, const std::vector<kernel::SpatialAxis>& axes) {
  switch (axes.size()) {
    case 1:
      return kernel::FoldGeometry(channels, {axes[0]});
    case 2:
      return kernel::FoldGeometry(channels, {axes[0], axes[1]});
    default:
      return kernel::FoldGeometry(channels, {axes[0], axes[1], axes[2]});
  }
}

}  // namespace quilt::testing_support

namespace quilt::kernel {

// A planar geometry in test messages, by the names of the fold's parameters.
inline std::ostream& operator<<(std::ostream& stream, const FoldGeometry& geometry) {
  return stream << "c " << geometry.channels() << " h " << geometry.height() << " w " << geometry.width() << " ph "
                << geometry.patch_height() << " pw " << geometry.patch_width() << " sh " << geometry.vertical_stride()
                << " sw " << geometry.horizontal_stride();
}

}  // namespace quilt::kernel
