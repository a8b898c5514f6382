// _fold_columns: the fold of columns laid out as torch's unfold lays them out.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/entries/entries.hpp"
#include "binding/native_call.hpp"
#include "kernel/fold/fold_columns.hpp"
#include "kernel/support/checked_math.hpp"
#include "kernel/support/pool_access.hpp"
#include "kernel/support/views.hpp"

namespace quilt::binding::entries {
namespace {

// Checks the sizes of a column fold and runs the kernel over the caller's buffers in float or
// double. Four integers, four pairs and the dtype are read in parameter order and gathered into
// one ColumnsShape. The kernel's own count function then gives both buffer lengths or refuses the
// shape, and a refusal is sorted into a kernel too large or an overflow. Views are formed only
// from counts that were accepted.
constexpr std::array<std::string_view, 9> parameter_names = {"columns_ptr", "out_ptr", "images",  "channels", "image",
                                                             "kernel",      "stride",  "padding", "dtype"};
constexpr ParameterList parameters = {"_fold_columns", parameter_names};

// Expects counts computed from this same shape: they set the lengths of both views. The fold
// itself runs without the interpreter lock.
template <class Element>
void fold_columns_typed(u64 columns_ptr, u64 out_ptr, const kernel::ColumnsShape& shape,
                        const kernel::ColumnsCounts& counts) {
  const kernel::ConstView<Element> columns(element_pointer<const Element>(columns_ptr), counts.columns_length);
  const kernel::MutView<Element> out(element_pointer<Element>(out_ptr), counts.out_length);
  call_without_lock([&] { kernel::fold_columns<Element>(columns, out, shape, kernel::process_pool()); });
}

}  // namespace

Result<PyRef> fold_columns(PyObject* args, PyObject* kwargs) {
  BoundArguments arguments(parameters);
  if (Status bound = arguments.bind(args, kwargs); !bound.ok()) return std::move(bound.error());
  // Strictly in parameter order: the first bad argument is the one reported.
  std::array<u64, 4> integers{};
  if (Status converted = arguments.unsigned_integers(0, integers); !converted.ok()) return std::move(converted.error());
  // Filled from slots 4 to 7 in the order image, kernel, stride, padding. The structured binding
  // below relies on that order.
  std::array<std::array<u64, 2>, 4> pairs{};
  for (std::size_t index = 0; index < pairs.size(); ++index) {
    Result<SpatialSizes> sizes =
        arguments.sizes_tuple(4 + index, 2, "image, kernel, stride and padding: expected pairs");
    if (!sizes.ok()) return std::move(sizes.error());
    pairs[index] = {sizes.value().values[0], sizes.value().values[1]};
  }
  Result<std::string_view> dtype = arguments.text(8);
  if (!dtype.ok()) return std::move(dtype.error());
  Result<FloatType> type = float_type(dtype.value());
  if (!type.ok()) return std::move(type.error());

  const auto& [image, kernel_size, stride, padding] = pairs;
  // Each pair is given first axis first, so image (5, 7) makes height 5 and width 7.
  const kernel::ColumnsShape shape{integers[2],    integers[3], image[0],  image[1],   kernel_size[0],
                                   kernel_size[1], stride[0],   stride[1], padding[0], padding[1]};
  // Zeros are refused before the counts are taken, which lets the refusal below be narrowed to two
  // causes. Padding may be 0.
  if (shape.images == 0 || shape.channels == 0 || shape.height == 0 || shape.width == 0) {
    return PendingError::with_fixed_text(ErrorType::value_error, "images, channels and image must be at least 1");
  }
  if (shape.kernel_h == 0 || shape.kernel_w == 0 || shape.stride_h == 0 || shape.stride_w == 0) {
    return PendingError::with_fixed_text(ErrorType::value_error, "kernel and stride must be at least 1");
  }
  const std::optional<kernel::ColumnsCounts> counts = kernel::columns_counts(shape);
  if (!counts) {
    // Every size is at least 1: what is left is a kernel larger than the padded image, or a count
    // that does not fit in 64 bits.
    const auto kernel_fits = [](u64 extent, u64 pad, u64 kernel_extent) {
      u64 padded = 0;
      // Padded becomes twice the pad, then gains the extent. If either step overflows the answer
      // is true, so the call is reported as a size overflow and not as a large kernel. Extent 5
      // with pad 1 gives 7: a kernel of 7 fits, one of 8 does not.
      return !kernel::product_fits(pad, 2, padded) || !kernel::sum_fits(padded, extent, padded) ||
             kernel_extent <= padded;
    };
    // One axis that does not fit is enough for this message.
    if (!kernel_fits(shape.height, shape.pad_h, shape.kernel_h) ||
        !kernel_fits(shape.width, shape.pad_w, shape.kernel_w)) {
      return PendingError::with_fixed_text(ErrorType::value_error, "kernel must be at most the padded image");
    }
    return size_overflow("columns size overflow");
  }
  if (type.value() == FloatType::f32) {
    fold_columns_typed<float>(integers[0], integers[1], shape, *counts);
  } else {
    fold_columns_typed<double>(integers[0], integers[1], shape, *counts);
  }
  return none();
}

}  // namespace quilt::binding::entries
