#include "platform/thread_end.hpp"

#include <windows.h>

#include "platform/allocation.hpp"

namespace quilt::platform {
namespace {

// Called with the slot's value as each thread that set one ends (and for every thread's value if
// the slot were freed, which it never is).
void WINAPI release(void* storage) noexcept { deallocate(storage); }

DWORD release_slot() noexcept {
  static const DWORD slot = ::FlsAlloc(&release);
  return slot;
}

}  // namespace

bool thread_end_release_available() noexcept { return release_slot() != FLS_OUT_OF_INDEXES; }

bool release_at_thread_end(void* storage) noexcept {
  const DWORD slot = release_slot();
  return slot != FLS_OUT_OF_INDEXES && ::FlsSetValue(slot, storage) != 0;
}

}  // namespace quilt::platform
