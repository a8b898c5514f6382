/*
 * Trims by narrowing the view, so the result points into the caller's characters and must not
 * outlive them.
 */
#include "platform/system_file.hpp"

namespace quilt::platform {
namespace {

bool is_blank(char character) noexcept {
  return character == ' ' || character == '\t' || character == '\n' || character == '\r';
}

}  // namespace

std::string_view trim_blanks(std::string_view text) noexcept {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  // Empty for all-blank text.
  return text;
}

}  // namespace quilt::platform
