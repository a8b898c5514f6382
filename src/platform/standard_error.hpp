// Writing to file descriptor 2 directly, bypassing any buffered stream: failure reports and the
// out-of-memory line must reach the terminal even when the process is about to abort, and must
// not need memory to do so.
#pragma once

#include <string_view>

namespace quilt::platform {

// Writes all of `bytes` to file descriptor 2, retrying on partial writes and EINTR. One call
// makes one write() when the descriptor accepts everything, so that lines written by several
// threads at once do not interleave.
void write_to_stderr(std::string_view bytes) noexcept;

}  // namespace quilt::platform
