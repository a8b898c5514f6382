// The stack of each pool thread: the size it gets unless QUILT_MIN_STACK says otherwise, and the
// smallest the system accepts, below which no setting or configuration goes.
#pragma once

#include <cstddef>

namespace quilt::platform {

inline constexpr std::size_t default_stack_size = 2 * 1024 * 1024;

// The system's minimum thread stack in bytes.
std::size_t system_minimum_stack_size() noexcept;

}  // namespace quilt::platform
