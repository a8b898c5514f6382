#include "platform/system_thread.hpp"

#include <unistd.h>

namespace quilt::platform {
namespace {

extern "C" void* run_thread_start(void* record) {
  const auto& start = *static_cast<const ThreadStart*>(record);
  start.entry(start.argument);
  return nullptr;
}

// macOS refuses a stack size that is not a whole number of pages; glibc rounds it up itself, so
// rounding here changes nothing on Linux.
std::size_t whole_pages(std::size_t bytes) noexcept {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return bytes;
  const auto page_bytes = static_cast<std::size_t>(page);
  const std::size_t remainder = bytes % page_bytes;
  if (remainder == 0 || bytes > static_cast<std::size_t>(-1) - page_bytes) return bytes;
  return bytes + (page_bytes - remainder);
}

}  // namespace

int start_system_thread(SystemThread& thread, std::size_t stack_size, const ThreadStart& start) noexcept {
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) return error;
  int error = pthread_attr_setstacksize(&attributes, whole_pages(stack_size));
  if (error == 0) {
    error = pthread_create(&thread, &attributes, run_thread_start, const_cast<ThreadStart*>(&start));
  }
  pthread_attr_destroy(&attributes);
  return error;
}

bool join_system_thread(SystemThread thread) noexcept { return pthread_join(thread, nullptr) == 0; }

}  // namespace quilt::platform
