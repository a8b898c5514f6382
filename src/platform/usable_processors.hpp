// The processors this process may run on, as the system tells (usable_processors_<os>.cpp):
//   Linux    the affinity set, else the online count; the control group's CPU quota;
//   macOS    no affinity sets, the active processors (hw.activecpu); no quota;
//   Windows  the processors of the process's groups and affinity mask; a job object's hard cap
//            on the CPU rate, as whole processors.
// pool_settings.hpp turns these into the default thread count.
#pragma once

#include <cstddef>
#include <optional>

namespace quilt::platform {

// The processors in the process's affinity set, nullopt where it cannot be read or the system
// has none.
std::optional<std::size_t> affinity_processor_count();

// The processors online (active) on the machine, nullopt when unknown.
std::optional<std::size_t> online_processor_count() noexcept;

// A quota on the process's processor time in whole processors (at least 1), nullopt when none.
std::optional<std::size_t> processor_quota();

}  // namespace quilt::platform
