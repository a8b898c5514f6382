// Sizes worked out in 64 bits with every overflow seen: the arithmetic that turns counts into the
// lengths of buffers, in the kernel and in the binding alike, so that a length that cannot be
// computed is refused the same way wherever it is asked for.
//
// Products and sums are taken left to right and the first partial result that does not fit
// ends the computation: with a zero factor late in a product, the order decides whether the
// sizes are refused (a view's sizes are refused whenever a partial product is too large, never
// rescued by a later zero).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace quilt::kernel {

using u64 = std::uint64_t;

// a·b into `product`; false, with `product` wrapped, when it does not fit in 64 bits.
[[nodiscard]] inline bool product_fits(u64 a, u64 b, u64& product) noexcept {
  return !__builtin_mul_overflow(a, b, &product);
}

// a + b into `sum`; false, with `sum` wrapped, when it does not fit in 64 bits.
[[nodiscard]] inline bool sum_fits(u64 a, u64 b, u64& sum) noexcept { return !__builtin_add_overflow(a, b, &sum); }

// The product of the factors multiplied left to right, or nothing when one of the partial
// products does not fit in 64 bits.
template <class... Factors>
[[nodiscard]] constexpr std::optional<u64> checked_product(u64 first, Factors... rest) noexcept {
  u64 product = first;
  for (const u64 factor : {static_cast<u64>(rest)...}) {
    if (__builtin_mul_overflow(product, factor, &product)) return std::nullopt;
  }
  return product;
}

// The sum of the terms added left to right, or nothing when one of the partial sums does not fit
// in 64 bits.
template <class... Terms>
[[nodiscard]] constexpr std::optional<u64> checked_sum(u64 first, Terms... rest) noexcept {
  u64 sum = first;
  for (const u64 term : {static_cast<u64>(rest)...}) {
    if (__builtin_add_overflow(sum, term, &sum)) return std::nullopt;
  }
  return sum;
}

// `factor` times every size in turn, or nothing when one of the partial products does not fit in
// 64 bits: the element count (factor 1) or byte count (factor the element's size) of a block of
// those sizes.
[[nodiscard]] constexpr std::optional<u64> checked_volume(std::span<const u64> sizes, u64 factor = 1) noexcept {
  u64 volume = factor;
  for (const u64 size : sizes) {
    if (__builtin_mul_overflow(volume, size, &volume)) return std::nullopt;
  }
  return volume;
}

}  // namespace quilt::kernel
