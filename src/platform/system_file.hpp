// Reading the kernel's small text files (/proc, /sys): the whole content at once.
#pragma once

#include <optional>
#include <string_view>

#include "platform/allocation.hpp"

namespace quilt::platform {

// The whole content of a small (pseudo-) file, or nullopt when it cannot be opened or read.
std::optional<Text> read_system_file(const Text& path);

// `text` without the blanks (spaces, tabs, line ends) at either end.
std::string_view trim_blanks(std::string_view text) noexcept;

}  // namespace quilt::platform
