/*
 * Turns three environment variables and the processor counts into the thread count, stack size and
 * search window for a pool. read_pool_settings reads the processors once and hands the counts,
 * with the raw text of the variables, to functions that work on their arguments alone and keep no
 * state. Malformed text takes the same path as an unset variable, so a bad setting falls through
 * to the next source and raises no error.
 */
#include "platform/pool_settings.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/allocation.hpp"
#include "platform/parse_decimal.hpp"
#include "platform/pool.hpp"
#include "platform/search_window.hpp"
#include "platform/thread_stack.hpp"
#include "platform/usable_processors.hpp"

namespace quilt::platform {
namespace {

constexpr char num_threads_variable[] = "QUILT_NUM_THREADS";
constexpr char threads_variable[] = "QUILT_THREADS";
constexpr char min_stack_variable[] = "QUILT_MIN_STACK";

}  // namespace

std::optional<std::uint64_t> parse_count_setting(const char* value) noexcept {
  // Checked first because a string_view must not be built from a null pointer.
  if (value == nullptr) return std::nullopt;
  return parse_decimal(value);
}

std::size_t resolve_thread_count(const char* num_threads_setting, const char* threads_setting,
                                 std::size_t default_count) noexcept {
  // Clamps while the count is still 64 bits wide, so narrowing cannot change it: 70000 becomes
  // 65535, and a default of 0 becomes 1.
  const auto capped = [](std::uint64_t count) {
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(count, 1, max_pool_threads));
  };
  if (const auto first = parse_count_setting(num_threads_setting)) {
    // A 0 here ends the search without a look at the second setting: "0" and "8" with a default of
    // 4 give 4.
    return capped(*first == 0 ? default_count : *first);
  }
  if (const auto second = parse_count_setting(threads_setting); second && *second > 0) return capped(*second);
  return capped(default_count);
}

std::size_t resolve_stack_size(const char* min_stack_setting, std::size_t system_minimum) noexcept {
  const auto requested = parse_count_setting(min_stack_setting);
  // "0" is a valid count, so it yields the system minimum, while "2MB" does not parse and yields
  // the default.
  const std::uint64_t size = requested ? *requested : default_stack_size;
  return static_cast<std::size_t>(std::max<std::uint64_t>(size, system_minimum));
}

std::size_t default_thread_count(std::optional<std::size_t> affinity_count, std::optional<std::size_t> online_count,
                                 std::optional<std::size_t> quota) noexcept {
  // A count of zero is a failed reading, not a machine without processors.
  if (affinity_count == std::size_t{0}) affinity_count.reset();
  if (online_count == std::size_t{0}) online_count.reset();
  const auto available = affinity_count ? affinity_count : online_count;
  if (!available) return 1;
  std::size_t count = *available;
  if (quota) count = std::min(count, *quota);
  // A quota of 0 would otherwise carry through the minimum above and leave no threads.
  return std::max<std::size_t>(count, 1);
}

std::chrono::microseconds join_search_length_under(std::optional<std::size_t> available_count,
                                                   std::optional<std::size_t> quota) noexcept {
  // Strictly fewer: a quota of 2 on 8 processors shortens the search, a quota of 8 does not.
  if (quota && available_count && *quota < *available_count) return idle_search_length;
  return default_join_search_length;
}

namespace {

// What the process may run on: the processors available (the affinity set, else the online
// count) and the control group's quota.
struct Processors {
  std::optional<std::size_t> affinity;
  std::optional<std::size_t> online;
  std::optional<std::size_t> quota;

  std::optional<std::size_t> available() const noexcept { return affinity ? affinity : online; }
  std::size_t default_threads() const { return default_thread_count(affinity, online, quota); }
};

Processors read_processors() {
  const auto affinity = affinity_processor_count();
  return Processors{affinity, affinity ? std::nullopt : online_processor_count(), processor_quota()};
}

}  // namespace

std::size_t system_default_thread_count() { return read_processors().default_threads(); }

PoolSettings read_pool_settings() {
  // One reading serves both the default count and the search window, so the two rest on the same
  // quota. A thread count set by variable leaves the window unchanged.
  const Processors processors = read_processors();
  return PoolSettings{
      resolve_thread_count(std::getenv(num_threads_variable), std::getenv(threads_variable),
                           processors.default_threads()),
      resolve_stack_size(std::getenv(min_stack_variable), system_minimum_stack_size()),
      join_search_length_under(processors.available(), processors.quota),
  };
}

}  // namespace quilt::platform
