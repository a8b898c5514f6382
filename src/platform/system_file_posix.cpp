/*
 * Collects a file in blocks until read() returns 0, without asking its size, which /proc files
 * report as 0.
 */
#include "platform/system_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quilt::platform {

std::optional<Text> read_system_file(const Text& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  Text content;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      ::close(descriptor);
      // Blocks already read are dropped, so a caller never sees partial content.
      return std::nullopt;
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(descriptor);
  return content;
}

}  // namespace quilt::platform
