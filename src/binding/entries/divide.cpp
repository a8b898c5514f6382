// _divide: runs of sums divided by one run of weights, fill where a weight is 0.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/element_rounding.hpp"
#include "binding/entries/entries.hpp"
#include "binding/native_call.hpp"
#include "kernel/support/pool_access.hpp"
#include "kernel/support/views.hpp"
#include "kernel/weights/divide.hpp"

namespace quilt::binding::entries {
namespace {

// Slots 0 to 4 are the integers, converted together, 5 is dtype and 6 is fill.
constexpr std::array<std::string_view, 7> divide_parameter_names = {"out_ptr",     "c",     "n",   "channel_stride",
                                                                    "weights_ptr", "dtype", "fill"};
constexpr ParameterList divide_parameters = {"_divide", divide_parameter_names};

// out_length spans the channels and the gaps between them, while the weights have length elements,
// shared by the channels.
template <class Element>
void divide_typed(u64 out_ptr, u64 out_length, u64 weights_ptr, u64 channels, u64 length, u64 channel_stride,
                  double fill) {
  const kernel::MutView<Element> out(element_pointer<Element>(out_ptr), out_length);
  const kernel::ConstView<Element> weights(element_pointer<Element>(weights_ptr), length);
  // Rounded once here, so each zero weight gives the same value: for float, a fill of 1e300
  // becomes infinity.
  const Element element_fill = element_of<Element>(fill);
  call_without_lock([&] {
    kernel::divide_channels<Element>(out, weights, channels, length, channel_stride, element_fill,
                                     kernel::process_pool());
  });
}

}  // namespace

Result<PyRef> divide(PyObject* args, PyObject* kwargs) {
  BoundArguments arguments(divide_parameters);
  if (Status bound = arguments.bind(args, kwargs); !bound.ok()) return std::move(bound.error());
  // Strictly in parameter order: the first bad argument is the one reported.
  std::array<u64, 5> integers{};
  if (Status converted = arguments.unsigned_integers(0, integers); !converted.ok()) return std::move(converted.error());
  // The names follow the slot order, so this list and the parameter names must change together.
  const auto [out_ptr, channels, length, channel_stride, weights_ptr] = integers;
  Result<std::string_view> dtype = arguments.text(5);
  if (!dtype.ok()) return std::move(dtype.error());
  Result<double> converted_fill = arguments.real(6);
  if (!converted_fill.ok()) return std::move(converted_fill.error());
  const double fill = converted_fill.value();
  // One past the last channel's last element, or nothing to touch: the kernel's own length.
  if (channels != 0 && length != 0 && channel_stride < length) {
    return size_overflow("channel_stride: below n, the runs would share elements");
  }
  // With c = 3, n = 4 and a stride of 10 this is 2·10 + 4 = 24, not 30: no gap follows the last
  // run.
  const std::optional<u64> needed = kernel::divide_channels_length(channels, length, channel_stride);
  if (!needed) return size_overflow("output size overflow");
  const u64 out_length = *needed;
  Result<FloatType> type = float_type(dtype.value());
  if (!type.ok()) return std::move(type.error());
  const bool single_precision = type.value() == FloatType::f32;
  const u64 element_size = single_precision ? sizeof(float) : sizeof(double);
  // Needs the element size, known only after dtype: a count that fits in 64 bits may not fit as
  // bytes, as 2^61 doubles take 2^64.
  if (!buffer_fits(out_ptr, out_length, element_size) || !buffer_fits(weights_ptr, length, element_size)) {
    return size_overflow("output size overflow");
  }
  if (single_precision) {
    divide_typed<float>(out_ptr, out_length, weights_ptr, channels, length, channel_stride, fill);
  } else {
    divide_typed<double>(out_ptr, out_length, weights_ptr, channels, length, channel_stride, fill);
  }
  return none();
}

}  // namespace quilt::binding::entries
