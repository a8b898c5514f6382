// How a kernel call reaches the pool it runs on.
#pragma once

#include "platform/function_ref.hpp"
#include "platform/pool.hpp"

namespace quilt::kernel {

// The pool a call runs on; the process-wide one unless a test supplies its own. Asked for once per
// call, after the call's own checks.
using PoolAccess = platform::FunctionRef<platform::ThreadPool&()>;

}  // namespace quilt::kernel
