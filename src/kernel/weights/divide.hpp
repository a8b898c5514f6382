// The division that finishes a reconstruction done in pieces: the sums of several channels, each
// a run of elements at its own place, divided by one run of weights.
#pragma once

#include <cstdint>
#include <optional>

#include "kernel/support/pool_access.hpp"
#include "kernel/support/views.hpp"

namespace quilt::kernel {

// The elements of the output divide_channels fills, (channels − 1) · channel_stride + length, 0
// when there is nothing to divide (no channel, or runs of no element); nothing when two runs
// would share an element (channel_stride below length) or the length does not fit in 64 bits.
std::optional<u64> divide_channels_length(u64 channels, u64 length, u64 channel_stride) noexcept;

// True when divide_channels can run without a check: `channels` runs of `length` elements,
// `channel_stride` apart (at least `length`, so that no two runs share an element), filling an
// output of exactly (channels − 1) · channel_stride + length elements (0 when there is nothing to
// divide: no channel, or runs of no element; divide_channels_length), and weights of `length`
// elements, all in 64 bits.
bool divide_channels_admits(u64 out_length, u64 weights_length, u64 channels, u64 length, u64 channel_stride) noexcept;

// out[ch · channel_stride + x] = out[...] / weights[x] for every channel ch and x < length, one
// IEEE division each, `fill` where the weight is zero of either sign (divide_line's rule), on the
// pool where there is enough to share.
template <class Element>
void divide_channels(MutView<Element> out, ConstView<Element> weights, u64 channels, u64 length, u64 channel_stride,
                     Element fill, PoolAccess pool);

extern template void divide_channels<float>(MutView<float>, ConstView<float>, u64, u64, u64, float, PoolAccess);
extern template void divide_channels<double>(MutView<double>, ConstView<double>, u64, u64, u64, double, PoolAccess);

}  // namespace quilt::kernel
