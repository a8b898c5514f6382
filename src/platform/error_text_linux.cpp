#include "platform/error_text.hpp"

#include <cstring>

namespace quilt::platform {

void append_error_text(Text& text, int error) {
  char description[256];
  // The GNU strerror_r returns the description, which may or may not be in `description`.
  text += strerror_r(error, description, sizeof description);
}

}  // namespace quilt::platform
