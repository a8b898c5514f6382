#include "platform/x86_features.hpp"

#if defined(__x86_64__)
#include <cpuid.h>

#include <cstdint>
#endif

namespace quilt::platform {

#if defined(__x86_64__)
namespace {

// XCR0, the register state the operating system saves; only defined where cpuid says OSXSAVE.
std::uint64_t saved_register_state() noexcept {
  std::uint32_t low = 0;
  std::uint32_t high = 0;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (std::uint64_t{high} << 32) | low;
}

constexpr std::uint64_t xmm_and_ymm_state = 0x6;        // SSE and AVX
constexpr std::uint64_t avx512_state = 0xE0;            // opmask, upper halves of ZMM0-15, ZMM16-31
constexpr unsigned osxsave = 1u << 27, avx = 1u << 28;  // cpuid leaf 1, ecx
constexpr unsigned avx2 = 1u << 5;                      // cpuid leaf 7, ebx
constexpr unsigned avx512f = 1u << 16, avx512bw = 1u << 30, avx512vl = 1u << 31;

}  // namespace

X86Features read_x86_features() noexcept {
  X86Features found;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return found;
  if ((ecx & osxsave) == 0 || (ecx & avx) == 0) return found;
  const std::uint64_t state = saved_register_state();
  if ((state & xmm_and_ymm_state) != xmm_and_ymm_state) return found;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return found;
  found.avx2 = (ebx & avx2) != 0;
  constexpr unsigned all_avx512 = avx512f | avx512bw | avx512vl;
  found.avx512 = found.avx2 && (ebx & all_avx512) == all_avx512 && (state & avx512_state) == avx512_state;
  return found;
}
#else
X86Features read_x86_features() noexcept { return {}; }
#endif

}  // namespace quilt::platform
