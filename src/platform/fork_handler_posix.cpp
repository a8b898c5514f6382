/*
 * Registers only pthread_atfork's child hook; repeated calls add handlers rather than replace
 * them.
 */
#include "platform/fork_handler.hpp"

#include <pthread.h>

namespace quilt::platform {

int run_in_child_after_fork(void (*in_child)()) noexcept { return pthread_atfork(nullptr, nullptr, in_child); }

}  // namespace quilt::platform
