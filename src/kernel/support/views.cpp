#include "kernel/support/views.hpp"

#include <utility>

#include "platform/allocation.hpp"
#include "platform/failure.hpp"

namespace quilt::kernel {

// `where` is the caller's position (the checked read in src/kernel), not this function's, so the
// report points at the access that went wrong.
void raise_index_out_of_bounds(u64 len, unsigned __int128 index, std::source_location where) {
  platform::Text message = "index out of bounds: the len is ";
  platform::append_decimal(message, len);
  message += " but the index is ";
  platform::append_decimal(message, index);
  platform::raise_failure(std::move(message), where);
}

}  // namespace quilt::kernel
