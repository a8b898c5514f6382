/*
 * Discards the handler and returns 0, so callers see success.
 */
#include "platform/fork_handler.hpp"

namespace quilt::platform {

int run_in_child_after_fork(void (*)()) noexcept { return 0; }

}  // namespace quilt::platform
