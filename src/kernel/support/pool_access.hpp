// How a kernel call reaches the pool it runs on.
#pragma once

#include <cstddef>

#include "platform/function_ref.hpp"
#include "platform/pool.hpp"

namespace quilt::kernel {

// The pool a call runs on; the process-wide one unless a test supplies its own. Asked for once per
// call, after the call's own checks.
using PoolAccess = platform::FunctionRef<platform::ThreadPool&()>;

// What process_pool refers to: an object with no state that lives as long as the program, so the
// access it gives never dangles.
struct ProcessPoolSource {
  platform::ThreadPool& operator()() const { return platform::global_pool(); }
};
inline constexpr ProcessPoolSource process_pool_source{};

// Access to the process-wide pool, the one every call of the module shares. Taking the access
// starts nothing: the pool is created the first time a call asks for it.
inline PoolAccess process_pool() noexcept { return PoolAccess(process_pool_source); }

// The process-wide pool's thread count (creating the pool if nothing has asked for it yet).
inline std::size_t process_pool_threads() { return platform::global_pool().thread_count(); }

}  // namespace quilt::kernel
