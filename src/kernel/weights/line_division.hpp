// The last step of a reconstruction: a line of sums divided by its line of weights.
#pragma once

#include <cstdint>

namespace quilt::kernel {

// line[x] = line[x] / weights[x] for x < n, one IEEE division each, and `fill` where the weight
// is zero of either sign. A NaN weight divides (it is not zero), as in the package's reference.
// Runs on vectors: the quotient is formed for the zero weights too and discarded, which raises
// no trap under the compute's default floating-point environment (exceptions masked).
void divide_line(float* line, const float* weights, std::uint64_t n, float fill) noexcept;
void divide_line(double* line, const double* weights, std::uint64_t n, double fill) noexcept;

}  // namespace quilt::kernel
