// The system's description of an error code of the C library (errno values, which pthread
// functions return) or, on Windows, of the system (GetLastError values); error_text_<os>.cpp.
#pragma once

#include "platform/allocation.hpp"

namespace quilt::platform {

// Appends the description of `error`, without a trailing line end.
void append_error_text(Text& text, int error);

}  // namespace quilt::platform
