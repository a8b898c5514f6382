// _fold_band: the fold of a band of lines whose grid rows' patches lie in two runs, divided by the
// weights given with it.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "binding/arguments.hpp"
#include "binding/element_rounding.hpp"
#include "binding/entries/entries.hpp"
#include "binding/native_call.hpp"
#include "binding/spatial_geometry.hpp"
#include "kernel/fold/fold_band.hpp"
#include "kernel/support/pool_access.hpp"

namespace quilt::binding::entries {
namespace {

// Turns the Python arguments of a band fold into typed views over raw addresses and runs the
// kernel on them. The entry binds and converts the arguments into one BandCall, builds the
// geometry, checks that the patches lie inside the image, then picks the float or double instance
// of fold_typed. That instance checks rows, period and split against the geometry before it forms
// a view, and the kernel starts only once every check has passed. The first failure returns its
// error and leaves the output untouched.
constexpr std::array<std::string_view, 11> band_parameter_names = {
    "patches", "out_ptr", "c", "image", "patch", "stride", "window_ptr", "dtype", "rows", "weights", "fill"};
// bind reads each argument by its index in this list, so moving or inserting a name means
// renumbering the slots there.
constexpr ParameterList band_parameters = {"_fold_band", band_parameter_names};

// Converted arguments, not yet checked against one another. The tuples are read by position:
// patches.values[2] is the split, rows.values[1] the stop.
struct BandCall {
  SpatialSizes patches;  // head_ptr, tail_ptr, split
  u64 out_ptr;
  u64 c;
  SpatialSizes image;
  SpatialSizes patch;
  SpatialSizes stride;
  // 0 means no window.
  u64 window_ptr;
  FloatType type;
  SpatialSizes rows;     // first, stop
  // A weights_ptr of 0 turns the division off, and fill is then not used.
  SpatialSizes weights;  // weights_ptr, period
  double fill;
};

PendingError value_error(std::string_view message) {
  return PendingError::with_fixed_text(ErrorType::value_error, message);
}

constexpr std::string_view wrong_length = "patches, rows or weights: a tuple of the wrong length";

Result<BandCall> bind(PyObject* args, PyObject* kwargs) {
  BoundArguments arguments(band_parameters);
  if (Status bound = arguments.bind(args, kwargs); !bound.ok()) return std::move(bound.error());
  BandCall call{};
  // Strictly in parameter order: the first bad argument is the one reported.
  Result<SpatialSizes> patches = arguments.sizes_tuple(0, 3, wrong_length);
  if (!patches.ok()) return std::move(patches.error());
  call.patches = patches.value();
  std::array<u64, 2> integers{};
  if (Status converted = arguments.unsigned_integers(1, integers); !converted.ok()) return std::move(converted.error());
  call.out_ptr = integers[0];
  call.c = integers[1];
  // Three consecutive slots from 3 on: 3 is image, 4 is patch, 5 is stride.
  std::array<SpatialSizes, 3> shapes{};
  if (Status converted = arguments.spatial_sizes(3, shapes); !converted.ok()) return std::move(converted.error());
  call.image = shapes[0];
  call.patch = shapes[1];
  call.stride = shapes[2];
  Result<u64> window = arguments.unsigned_integer(6);
  if (!window.ok()) return std::move(window.error());
  call.window_ptr = window.value();
  Result<std::string_view> dtype = arguments.text(7);
  if (!dtype.ok()) return std::move(dtype.error());
  // Resolved before rows is read, so an unknown dtype is reported ahead of a malformed rows tuple.
  Result<FloatType> type = float_type(dtype.value());
  if (!type.ok()) return std::move(type.error());
  call.type = type.value();
  Result<SpatialSizes> rows = arguments.sizes_tuple(8, 2, wrong_length);
  if (!rows.ok()) return std::move(rows.error());
  call.rows = rows.value();
  Result<SpatialSizes> weights = arguments.sizes_tuple(9, 2, wrong_length);
  if (!weights.ok()) return std::move(weights.error());
  call.weights = weights.value();
  Result<double> fill = arguments.real(10);
  if (!fill.ok()) return std::move(fill.error());
  call.fill = fill.value();
  return call;
}

template <class Element>
Status fold_typed(const BandCall& call, const kernel::FoldGeometry& geometry) {
  const kernel::AxisRange rows{call.rows.values[0], call.rows.values[1]};
  const u64 split = call.patches.values[2];
  const u64 period = call.weights.values[1];
  const bool divided = call.weights.values[0] != 0;
  // An empty band, first equal to stop, passes. With an extent of 10, (4, 10) is accepted and (4,
  // 11) refused.
  if (rows.first > rows.stop || rows.stop > geometry.axis(0).extent) {
    return value_error("rows: expected 0 <= first <= stop <= the canvas's first extent");
  }
  // The period counts only when there are weights: without them a period of 0 is not refused here.
  if (divided && period == 0) return value_error("weights: a period of at least 1");
  // The split counts grid rows, not single patches. With 4 grid rows, 0 to 4 pass, and 5 is
  // refused.
  if (split > kernel::grid_positions(geometry.axis(0))) return value_error("patches: split beyond the grid's rows");
  // The lengths the views must have, from the sizes alone, by the kernel's own arithmetic.
  const std::optional<kernel::BandLengths> lengths = kernel::fold_band_lengths(geometry, rows, split, period);
  // The views below have exactly these lengths, and a divided band's period is at least 1: the
  // kernel admits the call.
  if (!lengths) return size_overflow("band size overflow");
  // The addresses come from the caller as plain integers, so these computed lengths are the only
  // bounds the kernel has.
  const kernel::BandPatches<Element> patches{
      kernel::ConstView<Element>(element_pointer<const Element>(call.patches.values[0]), lengths->head),
      kernel::ConstView<Element>(element_pointer<const Element>(call.patches.values[1]), lengths->tail), split};
  const kernel::MutView<Element> out_view(element_pointer<Element>(call.out_ptr), lengths->out);
  std::optional<kernel::ConstView<Element>> window;
  if (call.window_ptr != 0) window.emplace(element_pointer<const Element>(call.window_ptr), lengths->window);
  std::optional<kernel::BandDivision<Element>> division;
  if (divided) {
    division.emplace(kernel::BandDivision<Element>{
        kernel::ConstView<Element>(element_pointer<const Element>(call.weights.values[0]), lengths->weights), period,
        element_of<Element>(call.fill)});
  }
  // The lambda captures this frame's views by reference and runs without the interpreter lock, so
  // it must not touch Python objects.
  call_without_lock(
      [&] { kernel::fold_band<Element>(patches, out_view, geometry, window, rows, division, kernel::process_pool()); });
  return Success{};
}

}  // namespace

Result<PyRef> fold_band(PyObject* args, PyObject* kwargs) {
  Result<BandCall> bound = bind(args, kwargs);
  if (!bound.ok()) return std::move(bound.error());
  const BandCall& call = bound.value();
  Result<kernel::FoldGeometry> geometry = spatial_geometry(call.c, call.image, call.patch, call.stride);
  if (!geometry.ok()) return std::move(geometry.error());
  // Has to come before fold_typed, which counts grid positions and derives the view lengths from
  // this geometry.
  if (Status inside = check_patches_inside_image(geometry.value()); !inside.ok()) return std::move(inside.error());
  Status done = call.type == FloatType::f32 ? fold_typed<float>(call, geometry.value())
                                            : fold_typed<double>(call, geometry.value());
  if (!done.ok()) return std::move(done.error());
  return none();
}

}  // namespace quilt::binding::entries
