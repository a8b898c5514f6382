#include "platform/system_file.hpp"

#include <fcntl.h>
#include <io.h>

namespace quilt::platform {

// No kernel files to read on Windows, but the readers of fixture trees (the native tests) use
// the same function. _O_NOINHERIT keeps the descriptor out of child processes, as O_CLOEXEC does.
std::optional<Text> read_system_file(const Text& path) {
  const int descriptor = ::_open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (descriptor < 0) return std::nullopt;
  Text content;
  char buffer[4096];
  for (;;) {
    const int count = ::_read(descriptor, buffer, sizeof buffer);
    if (count < 0) {
      ::_close(descriptor);
      return std::nullopt;
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  ::_close(descriptor);
  return content;
}

}  // namespace quilt::platform
