#include "platform/usable_processors.hpp"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/allocation.hpp"
#include "platform/cgroup_quota.hpp"

namespace quilt::platform {

std::optional<std::size_t> affinity_processor_count() {
  // The kernel rejects a set smaller than its own CPU mask with EINVAL; grow until it fits, so
  // machines with more than the static cpu_set_t's 1024 processors are counted in full.
  constexpr std::size_t largest_set = std::size_t{1} << 22;
  for (std::size_t processors = 1024; processors <= largest_set; processors *= 2) {
    const std::size_t bytes = CPU_ALLOC_SIZE(processors);
    std::vector<unsigned long, Allocator<unsigned long>> mask(bytes / sizeof(unsigned long) + 1, 0);
    auto* set = reinterpret_cast<cpu_set_t*>(mask.data());
    if (::sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      if (count <= 0) return std::nullopt;
      return static_cast<std::size_t>(count);
    }
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::size_t> online_processor_count() noexcept {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (count <= 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

std::optional<std::size_t> processor_quota() { return cgroup_cpu_quota(""); }

}  // namespace quilt::platform
