#include "platform/futex.hpp"

#include <windows.h>

namespace quilt::platform {

// WaitOnAddress compares the word with `expected` and sleeps only while they match, as the futex
// does; like it, WakeByAddressSingle looks up the address among its waiters without reading the
// memory, so a word that is already gone is harmless.
void futex_wait(FutexWord& word, std::uint32_t expected) noexcept {
  (void)::WaitOnAddress(static_cast<volatile void*>(&word), &expected, sizeof expected, INFINITE);
}

void futex_wake_one(FutexWord* word) noexcept { ::WakeByAddressSingle(static_cast<void*>(word)); }

}  // namespace quilt::platform
