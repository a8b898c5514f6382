// The cgroup quota: the contents of cpu.max and of the v1 quota files, and the quota read from
// small fixture trees shaped like /proc and /sys/fs/cgroup.
#include "platform/cgroup_quota.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quilt::platform {
namespace {

constexpr std::optional<std::size_t> none = std::nullopt;

TEST(ParseCpuMax, QuotaOverPeriodRoundedDownAtLeastOne) {
  struct Case {
    const char* content;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"max 100000\n", none},
      {"max 100000", none},
      {"200000 100000\n", 2},
      {"150000 100000\n", 1},
      {"399999 100000\n", 3},
      {"50000 100000\n", 1},
      {"1000 100000\n", 1},
      {"6400000 100000\n", 64},
      {"100000 0\n", none},
      {"100000\n", none},
      {"", none},
      {"-1 100000\n", none},
      {"lots 100000\n", none},
      {"100000 100000 extra\n", none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_cpu_max(c.content), c.expected) << "cpu.max: '" << c.content << "'";
  }
}

TEST(ParseCfsQuota, QuotaOverPeriodWithMinusOneUnlimited) {
  struct Case {
    const char* quota;
    const char* period;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"-1\n", "100000\n", none}, {"300000\n", "100000\n", 3}, {"250000\n", "100000\n", 2},
      {"20000\n", "100000\n", 1}, {"150000\n", "50000\n", 3},  {"100000\n", "0\n", none},
      {"100000\n", "\n", none},   {"\n", "100000\n", none},    {"-2\n", "100000\n", none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_cfs_quota(c.quota, c.period), c.expected)
        << "quota: '" << c.quota << "', period: '" << c.period << "'";
  }
}

TEST(CgroupCpuQuota, ReadsFixtureTrees) {
  struct Case {
    const char* tree;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {"v2_group_quota", 2},       // 250000/100000 at the group; its parent says max
      {"v2_ancestor_tighter", 3},  // 8 at the group, 3 two levels up
      {"v2_unlimited", none},
      {"v2_default_mount", 4},   // no cgroup2 line in mountinfo: /sys/fs/cgroup is assumed
      {"v2_container_root", 3},  // the mount's root is the group itself
      {"v1_quota", 3},           // hybrid layout: cpu on v1, cgroup2 without cpu.max
      {"v1_unlimited", none},
      {"v1_container_root", 3},
      {"missing_files", none},
      {"no_such_tree", none},
  };
  for (const Case& c : cases) {
    const std::string root = std::string(QUILT_TEST_FIXTURES) + "/cgroup/" + c.tree;
    EXPECT_EQ(cgroup_cpu_quota(root), c.expected) << "tree: " << c.tree;
  }
}

}  // namespace
}  // namespace quilt::platform
