#include "platform/standard_error.hpp"

#include <io.h>

#include <climits>
#include <cstddef>

namespace quilt::platform {

// Through the C runtime's descriptor 2 rather than the console handle, so that a redirection of
// that descriptor (the interpreter's, a test's) sees the report as a POSIX write would.
void write_to_stderr(std::string_view bytes) noexcept {
  const char* cursor = bytes.data();
  std::size_t remaining = bytes.size();
  while (remaining > 0) {
    const unsigned chunk = remaining > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<unsigned>(remaining);
    const int written = ::_write(2, cursor, chunk);
    if (written <= 0) return;  // standard error is gone; there is no other place to report to
    cursor += written;
    remaining -= static_cast<std::size_t>(written);
  }
}

}  // namespace quilt::platform
