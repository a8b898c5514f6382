#include "platform/error_text.hpp"

#include <cstring>

namespace quilt::platform {

void append_error_text(Text& text, int error) {
  char description[256];
  // The XSI strerror_r fills `description` and returns 0, or an error for an unknown code (the
  // buffer then holds "Unknown error: N", which is still the best description there is).
  (void)strerror_r(error, description, sizeof description);
  description[sizeof description - 1] = '\0';
  text += description;
}

}  // namespace quilt::platform
