// The record of one job of the pool: what its deques and its injector hold.
#pragma once

namespace quilt::platform::pool_internals {

struct Job {
  // Runs the job and publishes its completion. `migrated` tells the task whether it runs on a
  // thread other than the one that created it. Never throws: task failures are captured.
  using Execute = void (*)(Job& job, bool migrated) noexcept;
  Execute execute;
};

}  // namespace quilt::platform::pool_internals
