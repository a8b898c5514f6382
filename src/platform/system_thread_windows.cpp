#include "platform/system_thread.hpp"

#include <windows.h>

namespace quilt::platform {
namespace {

DWORD WINAPI run_thread_start(void* record) {
  const auto& start = *static_cast<const ThreadStart*>(record);
  start.entry(start.argument);
  return 0;
}

}  // namespace

int start_system_thread(SystemThread& thread, std::size_t stack_size, const ThreadStart& start) noexcept {
  // The size reserves the stack's address range, as a pthread stack size does; the system commits
  // pages as the stack grows and rounds the size up to its allocation granularity.
  HANDLE created = ::CreateThread(nullptr, stack_size, run_thread_start, const_cast<ThreadStart*>(&start),
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (created == nullptr) return static_cast<int>(::GetLastError());
  thread = created;
  return 0;
}

bool join_system_thread(SystemThread thread) noexcept {
  const bool ended = ::WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0;
  return ::CloseHandle(thread) != 0 && ended;
}

}  // namespace quilt::platform
