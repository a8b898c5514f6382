#include "platform/thread_id.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace quilt::platform {

// The system call rather than gettid(): glibc has the wrapper only since 2.30, and the released
// wheel runs on older glibc too.
std::uint64_t current_thread_id() noexcept { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

}  // namespace quilt::platform
