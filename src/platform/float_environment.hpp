// The floating-point environment the compute runs under.
//
// Results must not depend on what the caller did to its thread's floating-point state (a library
// that enabled flush-to-zero, a changed rounding mode). Every piece of row work runs inside a
// DefaultFloatEnvironment: round to nearest, no flush-to-zero, no denormals-are-zero, all
// exceptions masked; the thread's previous state, status flags included, comes back when the scope
// ends.
#pragma once

#include <cstdint>
#if !defined(__x86_64__) && !defined(__aarch64__)
#include <cfenv>
#endif

namespace quilt::platform {

class DefaultFloatEnvironment {
 public:
  DefaultFloatEnvironment() noexcept;
  ~DefaultFloatEnvironment();
  DefaultFloatEnvironment(const DefaultFloatEnvironment&) = delete;
  DefaultFloatEnvironment& operator=(const DefaultFloatEnvironment&) = delete;

 private:
#if defined(__x86_64__)
  std::uint32_t saved_control_;  // MXCSR: rounding, flush-to-zero, masks and status flags together
#elif defined(__aarch64__)
  std::uint64_t saved_control_;  // FPCR: rounding, flush-to-zero, trap enables
  std::uint64_t saved_status_;   // FPSR: the cumulative exception flags
#else
  std::fenv_t saved_environment_;
#endif
};

}  // namespace quilt::platform
