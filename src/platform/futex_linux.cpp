/*
 * Makes raw futex system calls and drops their results, since waiters re-check the word
 * themselves.
 */
#include "platform/futex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quilt::platform {

// The null timeout puts no limit on the sleep.
void futex_wait(FutexWord& word, std::uint32_t expected) noexcept {
  (void)syscall(SYS_futex, static_cast<void*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_one(FutexWord* word) noexcept {
  (void)syscall(SYS_futex, static_cast<void*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace quilt::platform
