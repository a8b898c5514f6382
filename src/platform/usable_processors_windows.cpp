#include "platform/usable_processors.hpp"

#include <windows.h>

#include <bit>
#include <cstdint>

namespace quilt::platform {
namespace {

std::size_t set_bits(DWORD_PTR mask) noexcept {
  return static_cast<std::size_t>(std::popcount(static_cast<std::uint64_t>(mask)));
}

}  // namespace

// A process lives in one processor group of at most 64 processors unless it asked for more
// (or, from Windows 11 on, the system spread it): within one group the affinity mask tells; a
// process spread over several groups may use every active processor of the machine.
std::optional<std::size_t> affinity_processor_count() {
  USHORT groups[4];
  USHORT group_count = 4;
  if (::GetProcessGroupAffinity(::GetCurrentProcess(), &group_count, groups) == 0 || group_count > 1) {
    const DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (all == 0) return std::nullopt;
    return static_cast<std::size_t>(all);
  }
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) == 0) return std::nullopt;
  const std::size_t count = set_bits(process_mask);
  if (count == 0) return std::nullopt;
  return count;
}

std::optional<std::size_t> online_processor_count() noexcept {
  const DWORD count = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (count == 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

// A job object's CPU rate control with a hard cap limits the process as a cgroup quota does on
// Linux: the rate is in hundredths of a percent of the whole machine, rounded down to whole
// processors here (at least 1), as the quota is.
std::optional<std::size_t> processor_quota() {
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION control{};
  if (::QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &control, sizeof control, nullptr) ==
      0) {
    return std::nullopt;  // not in a job, or a system without rate control
  }
  constexpr DWORD capped = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
  if ((control.ControlFlags & capped) != capped || (control.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_WEIGHT_BASED)) {
    return std::nullopt;
  }
  const auto machine = online_processor_count();
  if (!machine || control.CpuRate == 0 || control.CpuRate >= 10000) return std::nullopt;
  const std::uint64_t processors = std::uint64_t{control.CpuRate} * *machine / 10000;
  return static_cast<std::size_t>(processors > 0 ? processors : 1);
}

}  // namespace quilt::platform
