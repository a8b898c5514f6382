#include "kernel/half_widening.hpp"

#include <bit>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quilt::kernel {
namespace {

// Exponent and fraction moved into binary32's places, the exponent rebiased; subnormals are
// normalised by one exact subtraction (both operands and the difference are normal binary32
// values, so neither rounding nor flushing can touch it).
inline float binary16_to_binary32(std::uint16_t half) noexcept {
  constexpr std::uint32_t shifted_exponent = 0x7c00u << 13;
  const std::uint32_t sign = static_cast<std::uint32_t>(half & 0x8000u) << 16;
  std::uint32_t bits = static_cast<std::uint32_t>(half & 0x7fffu) << 13;
  const std::uint32_t exponent = bits & shifted_exponent;
  bits += (127u - 15u) << 23;
  if (exponent == shifted_exponent) {
    bits += (128u - 16u) << 23;  // infinity or NaN: the all-ones exponent
  } else if (exponent == 0) {
    bits += 1u << 23;
    bits = std::bit_cast<std::uint32_t>(std::bit_cast<float>(bits) - std::bit_cast<float>(113u << 23));
  }
  return std::bit_cast<float>(bits | sign);
}

#if defined(__x86_64__)
// The processor's own conversion, exact for every input and independent of the rounding mode and
// of denormals-are-zero.
[[gnu::target("avx,f16c")]] void widen_binary16_f16c(const std::uint16_t* in, float* out, std::uint64_t n) noexcept {
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(halves));
  }
  for (; i < n; ++i) out[i] = binary16_to_binary32(in[i]);
}

bool has_f16c() noexcept {
  static const bool available = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
  return available;
}
#endif

}  // namespace

void widen_binary16_portable(const std::uint16_t* in, float* out, std::uint64_t n) noexcept {
  for (std::uint64_t i = 0; i < n; ++i) out[i] = binary16_to_binary32(in[i]);
}

void widen_halves(const std::uint16_t* in, float* out, std::uint64_t n, HalfFormat format) noexcept {
  if (format == HalfFormat::bfloat16) {
    for (std::uint64_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(in[i]) << 16);
    return;
  }
#if defined(__x86_64__)
  if (has_f16c()) {
    widen_binary16_f16c(in, out, n);
    return;
  }
#endif
  widen_binary16_portable(in, out, n);
}

}  // namespace quilt::kernel
