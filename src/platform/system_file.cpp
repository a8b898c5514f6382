/*
 * Reads with raw descriptor calls in pieces of up to 4096 bytes until read() returns 0, since the
 * size a pseudo-file reports need not match its content. A caller gets all of the content or
 * nothing.
 */
#include "platform/system_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quilt::platform {
namespace {

bool is_blank(char character) noexcept {
  return character == ' ' || character == '\t' || character == '\n' || character == '\r';
}

}  // namespace

std::optional<Text> read_system_file(const Text& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return std::nullopt;
  Text content;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0) {
      // Interrupted before any byte was transferred, so repeating the read loses and doubles
      // nothing.
      if (errno == EINTR) continue;
      ::close(descriptor);
      return std::nullopt;
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(descriptor);
  // An empty file yields an empty Text, distinct from nullopt.
  return content;
}

// The result points into the caller's characters and must not outlive them.
std::string_view trim_blanks(std::string_view text) noexcept {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace quilt::platform
