#include "platform/futex.hpp"

#include <cstdint>

// The kernel's wait-on-address calls, which libc++'s std::atomic::wait is built on. They are
// declared by no public header, but have been in the system library since macOS 10.12 with this
// ABI; os_sync_wait_on_address, the documented spelling, needs macOS 14.4, newer than the wheels'
// minimum.
extern "C" int __ulock_wait(std::uint32_t operation, void* address, std::uint64_t value, std::uint32_t timeout);
extern "C" int __ulock_wake(std::uint32_t operation, void* address, std::uint64_t wake_value);

namespace quilt::platform {
namespace {

// UL_COMPARE_AND_WAIT: the word is a 32-bit integer compared with `value` in the kernel.
constexpr std::uint32_t compare_and_wait = 1;
// ULF_NO_ERRNO: the call returns the negated error instead of setting errno.
constexpr std::uint32_t no_errno = 0x01000000;

}  // namespace

void futex_wait(FutexWord& word, std::uint32_t expected) noexcept {
  // A timeout of 0 waits without a limit. Interruptions and a changed word both return, which
  // the callers' loops already treat as a possibly spurious wake-up.
  (void)__ulock_wait(compare_and_wait | no_errno, static_cast<void*>(&word), expected, 0);
}

void futex_wake_one(FutexWord* word) noexcept {
  // Like the futex, the kernel looks the address up among its waiters and never reads the memory,
  // so a word that is already gone is harmless (-ENOENT: nobody waits there).
  (void)__ulock_wake(compare_and_wait | no_errno, static_cast<void*>(word), 0);
}

}  // namespace quilt::platform
