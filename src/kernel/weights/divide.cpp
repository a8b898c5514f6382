#include "kernel/weights/divide.hpp"

#include <algorithm>
#include <limits>

#include "kernel/support/checked_math.hpp"
#include "kernel/support/unit_dispatch.hpp"
#include "kernel/weights/line_division.hpp"
#include "platform/debug_check.hpp"
#include "platform/float_environment.hpp"

namespace quilt::kernel {
namespace {

// A unit is this many elements of one channel: long enough that a thread's share is not its
// hand-over, short enough that the weights it reads stay in the first-level cache.
constexpr u64 unit_elements = u64{1} << 13;

}  // namespace

std::optional<u64> divide_channels_length(u64 channels, u64 length, u64 channel_stride) noexcept {
  if (channels == 0 || length == 0) return u64{0};  // nothing to divide, nothing to touch
  if (channel_stride < length) return std::nullopt;
  const std::optional<u64> spread = checked_product(channels - 1, channel_stride);
  return spread ? checked_sum(*spread, length) : std::nullopt;
}

bool divide_channels_admits(u64 out_length, u64 weights_length, u64 channels, u64 length, u64 channel_stride) noexcept {
  const std::optional<u64> needed = divide_channels_length(channels, length, channel_stride);
  return weights_length == length && needed && *needed == out_length;
}

template <class Element>
void divide_channels(MutView<Element> out, ConstView<Element> weights, u64 channels, u64 length, u64 channel_stride,
                     Element fill, PoolAccess pool) {
  QUILT_DEBUG_CHECK(divide_channels_admits(out.length(), weights.length(), channels, length, channel_stride),
                    "a division of channels is run only for a call that cannot fail");
  if (channels == 0 || length == 0) return;
  platform::ThreadPool& thread_pool = pool();
  const u64 pieces = (length + unit_elements - 1) / unit_elements;
  Element* const first = out.data();
  const Element* const divisors = weights.data();
  auto divide_units = [&](u64 begin, u64 end) {
    // The quotients for zero weights are formed and discarded: harmless only with every
    // floating-point exception masked, as the default environment has them.
    const platform::DefaultFloatEnvironment default_environment;
    for (u64 unit = begin; unit < end; ++unit) {
      const u64 ch = unit / pieces;
      const u64 start = (unit % pieces) * unit_elements;
      const u64 count = std::min(unit_elements, length - start);
      divide_line(first + ch * channel_stride + start, divisors + start, count, fill);
    }
  };
  // The sums are read and written, the weights read once for each channel.
  const u64 elements = channels * length;
  dispatch_units_unless_small(
      thread_pool, channels * pieces,
      elements > std::numeric_limits<u64>::max() / 2 ? std::numeric_limits<u64>::max() : 2 * elements, elements,
      divide_units);
}

template void divide_channels<float>(MutView<float>, ConstView<float>, u64, u64, u64, float, PoolAccess);
template void divide_channels<double>(MutView<double>, ConstView<double>, u64, u64, u64, double, PoolAccess);

}  // namespace quilt::kernel
