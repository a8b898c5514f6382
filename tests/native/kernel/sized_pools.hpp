// Pools of their own for kernel tests, one per thread count: a set started once for the test binary,
// the starter a test uses for thread counts of its own, and a check that a call fails before it
// asks for a pool.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/support/pool_access.hpp"
#include "platform/failure.hpp"
#include "platform/pool.hpp"

namespace quilt::testing_support {

inline constexpr std::array<std::size_t, 4> sized_pool_threads{1, 2, 3, 8};

// One pool per entry of thread_counts, that many threads each; a pool that could not start is null
// and fails the test with the pool's own reason.
template <std::size_t Count>
std::array<platform::Owned<platform::ThreadPool>, Count> started_pools(
    const std::array<std::size_t, Count>& thread_counts) {
  std::array<platform::Owned<platform::ThreadPool>, Count> started;
  for (std::size_t at = 0; at < Count; ++at) {
    platform::PoolStart start = platform::ThreadPool::start(platform::PoolConfig{thread_counts[at]});
    if (!start.pool) ADD_FAILURE() << std::string(std::string_view(start.failure));
    started[at] = std::move(start.pool);
  }
  return started;
}

// The pool with sized_pool_threads[index] threads, or null (and a failed test) when it could not start.
inline platform::ThreadPool* sized_pool(std::size_t index) {
  static const auto pools = started_pools(sized_pool_threads);
  return pools[index].get();
}

// Runs `call` with a pool access that counts how often the pool is asked for: the call must fail
// with an internal failure reported under the name of `entry` before it asks.
template <class Call>
void expect_failure_before_the_pool(std::string_view entry, Call call) {
  int asked = 0;
  auto access = [&]() -> platform::ThreadPool& {
    ++asked;
    return *sized_pool(0);
  };
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(call(kernel::PoolAccess(access)), platform::InternalFailure);
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find(std::string(entry) + ": "), std::string::npos) << report;
  EXPECT_EQ(asked, 0);
}

}  // namespace quilt::testing_support
