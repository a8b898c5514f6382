// The one reading of an unsigned decimal number shared by the settings and the cgroup files:
// strict, so that a malformed value counts as none rather than as the number its first digits make.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quilt::platform {

// ASCII digits only, at least one, fitting in 64 bits.
inline std::optional<std::uint64_t> parse_decimal(std::string_view digits) noexcept {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char digit : digits) {
    if (digit < '0' || digit > '9') return std::nullopt;
    const auto digit_value = static_cast<std::uint64_t>(digit - '0');
    if (value > (UINT64_MAX - digit_value) / 10) return std::nullopt;
    value = value * 10 + digit_value;
  }
  return value;
}

}  // namespace quilt::platform
