// How the pool sizes itself: the settings' parsing, the thread-count and stack-size rules, and the
// default count on the live system.
#include "platform/pool_settings.hpp"

#include <gtest/gtest.h>
#if __has_include(<unistd.h>)
#include <sched.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/cgroup_quota.hpp"
#include "platform/pool.hpp"
#include "platform/search_window.hpp"
#include "process_support.hpp"

namespace quilt::platform {
namespace {

constexpr std::optional<std::size_t> none = std::nullopt;

TEST(ParseCountSetting, AcceptsOnlyPlainDecimalDigitsThatFit) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"0", 0},
      {"7", 7},
      {"0012", 12},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past 2^64 - 1
      {"99999999999999999999", std::nullopt},
      {" 4", std::nullopt},
      {"4 ", std::nullopt},
      {"+4", std::nullopt},
      {"-4", std::nullopt},
      {"4x", std::nullopt},
      {"0x10", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE: a digit, but not an ASCII one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_count_setting(c.value), c.expected) << "value: " << (c.value ? c.value : "(unset)");
  }
}

TEST(ResolveThreadCount, FirstSettingThenSecondThenDefault) {
  struct Case {
    const char* num_threads;
    const char* threads;
    std::size_t default_count;
    std::size_t expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, 6, 6},
      {"3", nullptr, 6, 3},
      {"3", "5", 6, 3},
      {nullptr, "5", 6, 5},
      // 0 in the first selects the default at once; the second is not consulted.
      {"0", "5", 6, 6},
      {"0", nullptr, 6, 6},
      // Unset, empty or malformed in the first passes on to the second.
      {"", "5", 6, 5},
      {" 3", "5", 6, 5},
      {"-3", "5", 6, 5},
      {"3threads", "5", 6, 5},
      {"18446744073709551616", "5", 6, 5},
      // The second: a positive value counts, anything else is the default.
      {nullptr, "0", 6, 6},
      {nullptr, "", 6, 6},
      {nullptr, "-5", 6, 6},
      {"", "", 6, 6},
      // Capped at 65535, also from the second and from the default.
      {"65535", nullptr, 6, 65535},
      {"65536", nullptr, 6, 65535},
      {"18446744073709551615", nullptr, 6, 65535},
      {nullptr, "100000", 6, 65535},
      {"0", nullptr, 70000, 65535},
      // Never below one thread.
      {nullptr, nullptr, 0, 1},
      {"0", "4", 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_thread_count(c.num_threads, c.threads, c.default_count), c.expected)
        << "first: " << (c.num_threads ? c.num_threads : "(unset)")
        << ", second: " << (c.threads ? c.threads : "(unset)") << ", default: " << c.default_count;
  }
}

TEST(ResolveStackSize, SettingInBytesElseTwoMebibytesNeverBelowSystemMinimum) {
  constexpr std::size_t system_minimum = 16384;
  struct Case {
    const char* setting;
    std::size_t expected;
  };
  const Case cases[] = {
      {nullptr, 2097152},       {"", 2097152},
      {"8388608", 8388608},     {"65536", 65536},
      {"1000", system_minimum}, {"0", system_minimum},
      {"1M", 2097152},          {" 65536", 2097152},
      {"-65536", 2097152},      {"99999999999999999999", 2097152},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_stack_size(c.setting, system_minimum), c.expected)
        << "setting: " << (c.setting ? c.setting : "(unset)");
  }
  // A system minimum above the default raises the default too.
  EXPECT_EQ(resolve_stack_size(nullptr, 4 * default_stack_size), 4 * default_stack_size);
}

TEST(DefaultThreadCount, AffinityElseOnlineLoweredToQuota) {
  struct Case {
    std::optional<std::size_t> affinity;
    std::optional<std::size_t> online;
    std::optional<std::size_t> quota;
    std::size_t expected;
  };
  const Case cases[] = {
      {8, 16, none, 8},                      // the affinity set wins over the online count
      {none, 16, none, 16},                  // ... and the online count serves when it cannot be read
      {8, 16, 3, 3},        {8, 16, 12, 8},  // a quota above the processors available does not raise the count
      {none, 16, 4, 4},     {none, none, none, 1}, {none, none, 4, 1}, {2000, none, none, 2000},
      {0, 6, none, 6},  // a zero reading is no reading
  };
  for (const Case& c : cases) {
    EXPECT_EQ(default_thread_count(c.affinity, c.online, c.quota), c.expected)
        << "affinity: " << c.affinity.value_or(0) << ", online: " << c.online.value_or(0)
        << ", quota: " << c.quota.value_or(0);
  }
}

TEST(JoinSearchLengthUnder, ShortOnlyWhereAQuotaLeavesFewerProcessors) {
  struct Case {
    std::optional<std::size_t> available;
    std::optional<std::size_t> quota;
    std::chrono::microseconds expected;
  };
  const Case cases[] = {
      {16, none, default_join_search_length},
      {16, 4, idle_search_length},
      {16, 16, default_join_search_length},  // a quota of every processor bounds nothing
      {4, 16, default_join_search_length},
      {none, 4, default_join_search_length},  // nothing to compare the quota with
      {none, none, default_join_search_length},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_search_length_under(c.available, c.quota), c.expected)
        << "available: " << c.available.value_or(0) << ", quota: " << c.quota.value_or(0);
  }
}

// The live system has whatever processors and limits it has; the count must agree with an
// independent reading of the affinity set (this machine has fewer than 1024 processors, which
// the fixed-size set holds) lowered to the quota. A system without affinity sets to read here
// (CPU_COUNT) runs the pool on every processor the C++ library counts.
TEST(SystemDefaultThreadCount, AffinitySetLoweredToQuota) {
#if defined(CPU_COUNT)
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  auto expected = static_cast<std::size_t>(CPU_COUNT(&set));
  if (const auto quota = cgroup_cpu_quota("")) expected = std::min(expected, *quota);
#else
  const auto expected = static_cast<std::size_t>(std::thread::hardware_concurrency());
  ASSERT_GT(expected, 0u);
#endif
  EXPECT_EQ(system_default_thread_count(), expected);
}

// Sets an environment variable for one scope and puts the previous value back.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* previous = std::getenv(name)) previous_ = previous;
    if (value != nullptr) {
      testing_support::set_environment(name, value);
    } else {
      testing_support::clear_environment(name);
    }
  }
  ~ScopedEnvironment() {
    if (previous_) {
      testing_support::set_environment(name_, previous_->c_str());
    } else {
      testing_support::clear_environment(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

TEST(ReadPoolSettings, ReadsTheThreeVariables) {
#if defined(_SC_THREAD_STACK_MIN)
  const auto system_minimum = static_cast<std::size_t>(sysconf(_SC_THREAD_STACK_MIN));
#else
  // No POSIX minimum to read independently: the floor is the platform layer's own figure.
  const std::size_t system_minimum = system_minimum_stack_size();
#endif
  {
    const ScopedEnvironment first("QUILT_NUM_THREADS", "0");
    const ScopedEnvironment second("QUILT_THREADS", "3");
    const ScopedEnvironment stack("QUILT_MIN_STACK", "1");
    const PoolSettings settings = read_pool_settings();
    EXPECT_EQ(settings.thread_count, system_default_thread_count());
    EXPECT_EQ(settings.stack_size, system_minimum);
  }
  {
    const ScopedEnvironment first("QUILT_NUM_THREADS", "x");
    const ScopedEnvironment second("QUILT_THREADS", "3");
    const ScopedEnvironment stack("QUILT_MIN_STACK", "4194304");
    const PoolSettings settings = read_pool_settings();
    EXPECT_EQ(settings.thread_count, 3u);
    EXPECT_EQ(settings.stack_size, 4194304u);
  }
  {
    const ScopedEnvironment first("QUILT_NUM_THREADS", "5");
    const ScopedEnvironment second("QUILT_THREADS", nullptr);
    const ScopedEnvironment stack("QUILT_MIN_STACK", nullptr);
    const PoolSettings settings = read_pool_settings();
    EXPECT_EQ(settings.thread_count, 5u);
    EXPECT_EQ(settings.stack_size, std::max(default_stack_size, system_minimum));
  }
}

}  // namespace
}  // namespace quilt::platform
