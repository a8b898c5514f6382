#include "platform/float_environment.hpp"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace quilt::platform {

#if defined(__x86_64__)

namespace {
// Round to nearest (RC = 00), all six exceptions masked (bits 7-12), flush-to-zero (bit 15) and
// denormals-are-zero (bit 6) off, no status flags: the state a thread starts with.
constexpr std::uint32_t default_mxcsr = 0x1F80;
}  // namespace

// Writing MXCSR costs far more than reading it, and almost every caller already runs in the
// default state, so each side writes only when the value differs. Comparing the whole register
// (status flags included) means flags raised inside the scope never leak into the caller's.
DefaultFloatEnvironment::DefaultFloatEnvironment() noexcept : saved_control_(_mm_getcsr()) {
  if (saved_control_ != default_mxcsr) _mm_setcsr(default_mxcsr);
}

DefaultFloatEnvironment::~DefaultFloatEnvironment() {
  if (_mm_getcsr() != saved_control_) _mm_setcsr(saved_control_);
}

#elif defined(__aarch64__)

namespace {
// FPCR = 0: round to nearest (RMode = 00), FZ, FZ16 and DN off, no exception traps.
constexpr std::uint64_t default_fpcr = 0;

std::uint64_t read_fpcr() noexcept {
  std::uint64_t value;
  asm volatile("mrs %0, fpcr" : "=r"(value));
  return value;
}
void write_fpcr(std::uint64_t value) noexcept { asm volatile("msr fpcr, %0" : : "r"(value)); }
std::uint64_t read_fpsr() noexcept {
  std::uint64_t value;
  asm volatile("mrs %0, fpsr" : "=r"(value));
  return value;
}
void write_fpsr(std::uint64_t value) noexcept { asm volatile("msr fpsr, %0" : : "r"(value)); }
}  // namespace

DefaultFloatEnvironment::DefaultFloatEnvironment() noexcept : saved_control_(read_fpcr()), saved_status_(read_fpsr()) {
  if (saved_control_ != default_fpcr) write_fpcr(default_fpcr);
}

DefaultFloatEnvironment::~DefaultFloatEnvironment() {
  if (read_fpcr() != saved_control_) write_fpcr(saved_control_);
  if (read_fpsr() != saved_status_) write_fpsr(saved_status_);
}

#else

DefaultFloatEnvironment::DefaultFloatEnvironment() noexcept {
  std::fegetenv(&saved_environment_);
  std::fesetenv(FE_DFL_ENV);
}

DefaultFloatEnvironment::~DefaultFloatEnvironment() { std::fesetenv(&saved_environment_); }

#endif

}  // namespace quilt::platform
