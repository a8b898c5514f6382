#include "platform/standard_error.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace quilt::platform {

void write_to_stderr(std::string_view bytes) noexcept {
  const char* cursor = bytes.data();
  std::size_t remaining = bytes.size();
  while (remaining > 0) {
    const ssize_t written = ::write(STDERR_FILENO, cursor, remaining);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // standard error is gone; there is no other place to report to
    }
    cursor += written;
    remaining -= static_cast<std::size_t>(written);
  }
}

}  // namespace quilt::platform
