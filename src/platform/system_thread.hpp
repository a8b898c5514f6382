// Starting a thread with a stack of a chosen size, and joining it: pthreads on Linux and macOS,
// the Windows thread functions there (system_thread_<posix|windows>.cpp).
#pragma once

#include <cstddef>

#if defined(_WIN32)
namespace quilt::platform {
using SystemThread = void*;  // the thread's HANDLE
}
#else
#include <pthread.h>
namespace quilt::platform {
using SystemThread = pthread_t;
}
#endif

namespace quilt::platform {

// What a new thread runs. The record must outlive the thread's start: the new thread reads it.
struct ThreadStart {
  void (*entry)(void* argument) = nullptr;
  void* argument = nullptr;
};

// Starts `start` on a new thread whose stack has at least `stack_size` bytes (rounded up to what
// the system accepts). Returns 0, or the system's error code: an errno value from pthreads, a
// system error code (GetLastError) on Windows; error_text.hpp describes either.
int start_system_thread(SystemThread& thread, std::size_t stack_size, const ThreadStart& start) noexcept;

// Waits for `thread` to end and releases it; false when it could not be joined.
bool join_system_thread(SystemThread thread) noexcept;

}  // namespace quilt::platform
