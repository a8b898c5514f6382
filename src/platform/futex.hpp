// Blocking on a 32-bit word: the futex on Linux, __ulock_wait on macOS, WaitOnAddress on Windows
// (futex_<os>.cpp).
//
// std::atomic<T>::wait is not used: the standard library spins before it blocks, and the thread
// that hands over a job must not spin while it waits. Private waits only: the pool never shares
// memory with another process.
#pragma once

#include <atomic>
#include <cstdint>

namespace quilt::platform {

using FutexWord = std::atomic<std::uint32_t>;
static_assert(sizeof(FutexWord) == sizeof(std::uint32_t) && FutexWord::is_always_lock_free,
              "the kernel reads the word as a plain 32-bit integer");

// Blocks while `word` holds `expected`. Returns on a wake-up, at once when the word already
// differs, or spuriously (a signal): callers re-check their condition in a loop.
void futex_wait(FutexWord& word, std::uint32_t expected) noexcept;

// Wakes one thread blocked on `word`. The kernel uses only the address, never the memory behind
// it, so the word may already be gone; a waiter that reused the address wakes spuriously, which
// every futex waiter (ours and the C library's) tolerates.
void futex_wake_one(FutexWord* word) noexcept;

}  // namespace quilt::platform
