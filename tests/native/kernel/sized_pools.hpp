// Pools of their own for kernel tests, one per thread count, started once for the test binary.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/pool.hpp"

namespace quilt::testing_support {

inline constexpr std::array<std::size_t, 4> sized_pool_threads{1, 2, 3, 8};

// The pool with sized_pool_threads[index] threads, or null (and a failed test) when it could not start.
inline platform::ThreadPool* sized_pool(std::size_t index) {
  static const auto pools = [] {
    std::array<platform::Owned<platform::ThreadPool>, sized_pool_threads.size()> started;
    for (std::size_t at = 0; at < started.size(); ++at) {
      platform::PoolStart start = platform::ThreadPool::start(platform::PoolConfig{sized_pool_threads[at]});
      if (!start.pool) ADD_FAILURE() << std::string(std::string_view(start.failure));
      started[at] = std::move(start.pool);
    }
    return started;
  }();
  return pools[index].get();
}

}  // namespace quilt::testing_support
