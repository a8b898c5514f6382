#include "kernel/line_fold/half_widening.hpp"

#include "kernel/line_fold/line_fold.hpp"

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

void widen_bfloat16(const std::uint16_t* in, float* out, std::uint64_t n) noexcept {
  for (std::uint64_t i = 0; i < n; ++i) out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(in[i]) << 16);
}

#if defined(__x86_64__)
// The processor's own conversions, exact for every input and independent of the rounding mode
// and of denormals-are-zero. A cache line of halves at a time, the one 2 KiB ahead asked for
// meanwhile: the patches come from memory, and the widening is what waits for them.
constexpr std::uint64_t halves_ahead = 1024;

[[gnu::target("avx,f16c")]] void widen_binary16_f16c(const std::uint16_t* in, float* out, std::uint64_t n) noexcept {
  std::uint64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    if (i + halves_ahead < n) _mm_prefetch(reinterpret_cast<const char*>(in + i + halves_ahead), _MM_HINT_T0);
    for (std::uint64_t k = 0; k < 32; k += 8) {
      const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + k));
      _mm256_storeu_ps(out + i + k, _mm256_cvtph_ps(halves));
    }
  }
  for (; i + 8 <= n; i += 8) {
    const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(halves));
  }
  for (; i < n; ++i) out[i] = binary16_to_binary32(in[i]);
}

// A bfloat16 is the upper half of its binary32: zero-extended and moved up. (No AVX-512 forms of
// either widening: the widened values are folded at once from a small buffer, which the fold
// reads faster than any widening fills it, and wider forms only made the fold slower.)
[[gnu::target("avx2")]] void widen_bfloat16_avx2(const std::uint16_t* in, float* out, std::uint64_t n) noexcept {
  std::uint64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    if (i + halves_ahead < n) _mm_prefetch(reinterpret_cast<const char*>(in + i + halves_ahead), _MM_HINT_T0);
    for (std::uint64_t k = 0; k < 32; k += 8) {
      const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + k));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + k),
                          _mm256_slli_epi32(_mm256_cvtepu16_epi32(halves), 16));
    }
  }
  for (; i < n; ++i) out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(in[i]) << 16);
}

struct Conversions {
  bool avx2;
  bool f16c;
};

// The line fold's decision for the wide sets (processor and operating system), asked once.
const Conversions& conversions() noexcept {
  static const Conversions available{line_fold_isa_available(LineFoldIsa::avx2),
                                     line_fold_isa_available(LineFoldIsa::avx2) && __builtin_cpu_supports("f16c")};
  return available;
}
#endif

}  // namespace

void widen_binary16_portable(const std::uint16_t* in, float* out, std::uint64_t n) noexcept {
  for (std::uint64_t i = 0; i < n; ++i) out[i] = binary16_to_binary32(in[i]);
}

using Widen = void (*)(const std::uint16_t*, float*, std::uint64_t) noexcept;

Widen widening_of(HalfFormat format) noexcept {
#if defined(__x86_64__)
  const Conversions& available = conversions();
  if (format == HalfFormat::bfloat16) {
    if (available.avx2) return &widen_bfloat16_avx2;
    return &widen_bfloat16;
  }
  if (available.f16c) return &widen_binary16_f16c;
#else
  if (format == HalfFormat::bfloat16) return &widen_bfloat16;
#endif
  return &widen_binary16_portable;
}

void widen_halves(const std::uint16_t* in, float* out, std::uint64_t n, HalfFormat format) noexcept {
  widening_of(format)(in, out, n);
}

void widen_half_runs(const std::uint16_t* in, std::uint64_t in_step, float* out, std::uint64_t out_step,
                     std::uint64_t run, std::uint64_t runs, HalfFormat format) noexcept {
  const Widen widen = widening_of(format);
  if (in_step == run && out_step == run) {
    widen(in, out, run * runs);
    return;
  }
  for (std::uint64_t i = 0; i < runs; ++i) widen(in + i * in_step, out + i * out_step, run);
}

}  // namespace quilt::kernel
