// Half-precision patch elements widened to single precision.
//
// Both 16-bit formats are subsets of binary32: every binary16 value (subnormals, infinities and
// NaNs included) and every bfloat16 value has exactly one binary32 value equal to it, so widening
// rounds nothing. A sum of widened terms is therefore the sum the single-precision fold computes
// from the same values given as float32.
#pragma once

#include <cstdint>

namespace quilt::kernel {

enum class HalfFormat {
  binary16,  // IEEE 754 half: 1 sign, 5 exponent, 10 fraction bits
  bfloat16,  // the upper half of a binary32: 1 sign, 8 exponent, 7 fraction bits
};

// out[i] = the binary32 value equal to in[i], for i < n. A NaN stays a NaN of the same sign and
// payload (a signalling one may come out quieted, which the first sum it enters does anyway).
void widen_halves(const std::uint16_t* in, float* out, std::uint64_t n, HalfFormat format) noexcept;

// widen_halves of `runs` runs of `run` elements each, run i read from in + i·in_step and written
// to out + i·out_step: the lines of a few patches in one call.
void widen_half_runs(const std::uint16_t* in, std::uint64_t in_step, float* out, std::uint64_t out_step,
                     std::uint64_t run, std::uint64_t runs, HalfFormat format) noexcept;

// The binary16 widening in plain integer arithmetic, what widen_halves uses where the processor
// has no conversion instruction: the same values.
void widen_binary16_portable(const std::uint16_t* in, float* out, std::uint64_t n) noexcept;

}  // namespace quilt::kernel
