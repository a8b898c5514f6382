#include "platform/error_text.hpp"

#include <windows.h>

#include <string_view>

namespace quilt::platform {

void append_error_text(Text& text, int error) {
  char description[512];
  const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(error), 0, description, sizeof description, nullptr);
  std::string_view found(description, length);
  // The system's messages end with a full stop and a line end; the report adds its own ending.
  const auto is_ending = [](char character) {
    return character == '\n' || character == '\r' || character == '.' || character == ' ';
  };
  while (!found.empty() && is_ending(found.back())) found.remove_suffix(1);
  if (found.empty()) {
    text += "unknown error";
  } else {
    text += found;
  }
}

}  // namespace quilt::platform
