// The CPU quota of the process's control group, read from /proc/self/cgroup, /proc/self/mountinfo
// and the cgroup file system. Parsing and the cgroup arithmetic are pure functions over text, and
// every path is read below a root that tests point at small fixture trees.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quilt::platform {

// The CPU quota of the process's control group, as a whole number of processors (quota divided
// by period, rounded down, at least 1), or nullopt when no quota is set or none can be read.
// `root` is prepended to every path read ("/proc/self/cgroup", "/proc/self/mountinfo",
// "/sys/fs/cgroup/..."), so tests can point it at a fixture tree; "" reads the real system.
// Both cgroup v2 (cpu.max, every level up to the root of the hierarchy, the smallest wins) and
// v1 (cpu.cfs_quota_us / cpu.cfs_period_us of the cpu controller) are understood.
std::optional<std::size_t> cgroup_cpu_quota(std::string_view root);

// cgroup v2 "cpu.max" content ("max 100000", "150000 100000"): quota in whole processors.
std::optional<std::size_t> parse_cpu_max(std::string_view content) noexcept;
// cgroup v1 cpu.cfs_quota_us and cpu.cfs_period_us contents ("-1" means no quota).
std::optional<std::size_t> parse_cfs_quota(std::string_view quota, std::string_view period) noexcept;

}  // namespace quilt::platform
