// Storage of the calling thread's own, kept from call to call and given back when the thread ends.
//
// For scratch space that a computation needs on every call of a thread (the staging of a block of
// output, say) and should not allocate each time. The per-thread state is trivially
// destructible: a thread_local with a destructor would make the module depend on the C library's
// registration of such destructors (__cxa_thread_atexit_impl, glibc 2.18), which the oldest
// systems the wheel serves lack. The storage is given back by the threads library instead, at
// the end of each thread that had some (thread_end.hpp).
#pragma once

#include <cstddef>

namespace quilt::platform {

// At least `bytes` of storage aligned to `alignment` (a power of two, at most the first call's),
// the same block as the thread's previous call where that was large enough; a larger request
// replaces it (its contents are not kept). Ends the process like allocate_or_abort when memory
// cannot be had; an internal failure (raise_failure) when the threads library cannot register the
// storage for the thread's end.
std::byte* thread_buffer(std::size_t bytes, std::size_t alignment);

}  // namespace quilt::platform
