/*
 * Widens the calling thread's 32-bit Windows id to 64 bits.
 */
#include "platform/thread_id.hpp"

#include <windows.h>

namespace quilt::platform {

std::uint64_t current_thread_id() noexcept { return ::GetCurrentThreadId(); }

}  // namespace quilt::platform
