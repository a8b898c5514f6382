// The operating system's id of the calling thread, as its own tools show it (ps -L and
// /proc/<pid>/task on Linux, the thread id of lldb and Activity Monitor on macOS, Process Explorer's
// TID on Windows), for failure reports (thread_id_<os>.cpp).
#pragma once

#include <cstdint>

namespace quilt::platform {

std::uint64_t current_thread_id() noexcept;

}  // namespace quilt::platform
