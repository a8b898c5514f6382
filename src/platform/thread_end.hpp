// Giving storage back when the thread that holds it ends (thread_end_<posix|windows>.cpp): the
// destructor of a thread-specific key with pthreads, the callback of a fiber-local slot on
// Windows. Either runs for every ending thread that registered something, and neither needs the
// C library's support for thread_local destructors.
#pragma once

namespace quilt::platform {

// Whether storage can be registered at all: the process's key or slot, created at the first call,
// exists (a system whose keys are used up has none).
bool thread_end_release_available() noexcept;

// Registers `storage` (from allocate_or_abort) to be given back with deallocate when the calling
// thread ends, in place of what the thread registered before (nullptr: nothing; the caller
// gives back what it registered before itself). False when the system refuses.
bool release_at_thread_end(void* storage) noexcept;

}  // namespace quilt::platform
