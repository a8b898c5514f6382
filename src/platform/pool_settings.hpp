// How the pool sizes itself: the environment settings and the processors available to the
// process (the control group's quota among them, see cgroup_quota.hpp). The rules are pure
// functions over the settings' text and the counts, so tests can feed them tables.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/thread_stack.hpp"

namespace quilt::platform {

inline constexpr std::size_t max_pool_threads = 65535;

// A thread-count setting's value: an unsigned decimal integer made of ASCII digits only (no sign,
// no blanks) that fits in 64 bits. nullopt for an unset (null), empty or malformed value.
std::optional<std::uint64_t> parse_count_setting(const char* value) noexcept;

// The pool's thread count from the two settings' values (null when unset) and the default:
// the first setting's positive value; 0 there selects the default directly; otherwise the second
// setting's positive value; otherwise the default. Capped at max_pool_threads, at least 1.
std::size_t resolve_thread_count(const char* num_threads_setting, const char* threads_setting,
                                 std::size_t default_count) noexcept;

// The stack size from the QUILT_MIN_STACK value (null when unset): its value in bytes when it
// parses as a count, else default_stack_size; never below `system_minimum`.
std::size_t resolve_stack_size(const char* min_stack_setting, std::size_t system_minimum) noexcept;

// The default thread count: `affinity_count` (processors in the affinity set, nullopt when it
// cannot be read, in which case `online_count` serves) lowered to `quota`, at least 1; 1 when
// neither count is known.
std::size_t default_thread_count(std::optional<std::size_t> affinity_count, std::optional<std::size_t> online_count,
                                 std::optional<std::size_t> quota) noexcept;

// The same, read from this process and system.
std::size_t system_default_thread_count();

// How long a join's owner searches for work while its stolen task runs (PoolConfig): the short
// window of an idle thread where a quota (in whole processors, nullopt when none is set) leaves
// the process fewer processors than `available_count` (nullopt when unknown), since the search
// counts against the quota as much as work does; the join's own window otherwise.
std::chrono::microseconds join_search_length_under(std::optional<std::size_t> available_count,
                                                   std::optional<std::size_t> quota) noexcept;

// Thread count, stack size and the join's search window from this process's environment and
// system.
struct PoolSettings {
  std::size_t thread_count;
  std::size_t stack_size;
  std::chrono::microseconds join_search_length;
};
PoolSettings read_pool_settings();

}  // namespace quilt::platform
