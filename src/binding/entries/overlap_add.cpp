// _overlap_add_frames, _overlap_add_transposed and _overlap_add_strided: the overlap-add of frames
// laid out frame by frame, [frame][signal][offset], stored transposed, [signal][offset][frame], or
// anywhere with steps given.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/entries/entries.hpp"
#include "binding/native_call.hpp"
#include "kernel/overlap_add/overlap_add_frames.hpp"
#include "kernel/overlap_add/overlap_add_transposed.hpp"
#include "kernel/support/checked_math.hpp"
#include "kernel/support/pool_access.hpp"
#include "kernel/support/views.hpp"

namespace quilt::binding::entries {
namespace {

// Serves three overlap-add entries through one shared function that differs only by a layout
// value. That function picks the signature, converts the arguments in order, checks the counts and
// takes the buffer lengths from the kernel's own arithmetic. It then calls the float or double
// instance, which builds the views and chooses the kernel routine for the layout. The interpreter
// lock is released just for that last call.
constexpr std::array<std::string_view, 8> overlap_add_parameter_names = {
    "frames_ptr", "out_ptr", "signals", "frame_length", "frames", "hop", "window_ptr", "dtype"};
constexpr ParameterList frames_parameters = {"_overlap_add_frames", overlap_add_parameter_names};
constexpr ParameterList transposed_parameters = {"_overlap_add_transposed", overlap_add_parameter_names};
// The first eight names must keep the order of the list above, because overlap_add reads slots 0
// to 7 alike for all three layouts. Only steps, slot 8, is extra.
constexpr std::array<std::string_view, 9> strided_parameter_names = {
    "frames_ptr", "out_ptr", "signals", "frame_length", "frames", "hop", "window_ptr", "dtype", "steps"};
constexpr ParameterList strided_parameters = {"_overlap_add_strided", strided_parameter_names};

// How the frames lie: frame by frame, transposed, or anywhere with the steps given.
enum class FrameLayout { frame_major, transposed, strided };

PendingError value_error(std::string_view message) {
  return PendingError::with_fixed_text(ErrorType::value_error, message);
}

// Both lengths are in elements and must come from the same shape and steps that are passed here,
// since the views take them as given.
template <class Element>
void overlap_add_typed(FrameLayout layout, u64 frames_ptr, u64 out_ptr, u64 window_ptr,
                       const kernel::FrameCounts& shape, const kernel::FrameSteps& steps, u64 frames_length,
                       u64 out_length) {
  const kernel::ConstView<Element> frames(element_pointer<const Element>(frames_ptr), frames_length);
  const kernel::MutView<Element> out(element_pointer<Element>(out_ptr), out_length);
  std::optional<kernel::ConstView<Element>> window;
  // An address of 0 means no window. Otherwise the window is read as one weight for each sample of
  // a frame, frame_length in all.
  if (window_ptr != 0) window.emplace(element_pointer<const Element>(window_ptr), shape.frame_length);
  call_without_lock([&] {
    if (layout == FrameLayout::frame_major) {
      kernel::overlap_add_frames<Element>(frames, out, shape, window, kernel::process_pool());
    } else if (layout == FrameLayout::strided && steps.sample == 1) {
      // A sample step of 1 means that a frame's samples are adjacent in memory, so the frame-wise
      // routine can take them. Steps (4, 8, 1) come here, while (40, 1, 10) go to the transposed
      // routine below.
      kernel::overlap_add_frames_strided<Element>(frames, out, shape, steps, window, kernel::process_pool());
    } else if (layout == FrameLayout::strided) {
      kernel::overlap_add_transposed_strided<Element>(frames, out, shape, steps, window, kernel::process_pool());
    } else {
      kernel::overlap_add_transposed<Element>(frames, out, shape, window, kernel::process_pool());
    }
  });
}

// The layout decides which signature is bound, whether steps are read and which lengths are
// computed; the rest of the path is common.
Result<PyRef> overlap_add(FrameLayout layout, PyObject* args, PyObject* kwargs) {
  BoundArguments arguments(layout == FrameLayout::frame_major  ? frames_parameters
                           : layout == FrameLayout::transposed ? transposed_parameters
                                                               : strided_parameters);
  if (Status bound = arguments.bind(args, kwargs); !bound.ok()) return std::move(bound.error());
  // Strictly in parameter order: the first bad argument is the one reported.
  std::array<u64, 7> integers{};
  if (Status converted = arguments.unsigned_integers(0, integers); !converted.ok()) return std::move(converted.error());
  Result<std::string_view> dtype = arguments.text(7);
  if (!dtype.ok()) return std::move(dtype.error());
  Result<FloatType> type = float_type(dtype.value());
  if (!type.ok()) return std::move(type.error());
  kernel::FrameSteps steps{};
  // Only the strided signature has a slot 8, so the other two layouts must not ask for it.
  if (layout == FrameLayout::strided) {
    Result<SpatialSizes> given =
        arguments.sizes_tuple(8, 3, "steps: expected (signal, frame, sample), the steps in elements");
    if (!given.ok()) return std::move(given.error());
    steps = kernel::FrameSteps{given.value().values[0], given.value().values[1], given.value().values[2]};
  }

  // Slots 2 to 5 in signature order: signals, frame_length, frames, hop.
  const kernel::FrameCounts shape{integers[2], integers[3], integers[4], integers[5]};
  // These zero checks come before the lengths are computed, so a zero hop or frame count gets its
  // own message and never reaches that arithmetic.
  if (shape.hop == 0) return value_error("hop must be at least 1");
  if (shape.frame_length == 0 || shape.frames == 0) return value_error("frame_length and frames must be at least 1");
  // The kernel's own lengths, the ones its admission compares the views with.
  const kernel::OverlapAddLengths lengths =
      layout == FrameLayout::strided ? kernel::overlap_add_lengths(shape, steps) : kernel::overlap_add_lengths(shape);
  // The order of these three refusals decides which message a call with several bad sizes gets:
  // output overflow, then zero signals, then frames overflow.
  if (!lengths.out) return size_overflow("output size overflow");
  // Only the strided layout refuses zero signals here; the other two go on with the lengths the
  // kernel gives for them.
  if (shape.signals == 0 && layout == FrameLayout::strided) return value_error("signals must be at least 1");
  if (!lengths.frames) return size_overflow("frames size overflow");
  // Both optionals were tested above, so reading them here is valid.
  const u64 out_length = *lengths.out;
  const u64 frames_length = *lengths.frames;
  if (layout != FrameLayout::strided) {
    steps = layout == FrameLayout::frame_major ? kernel::frame_major_steps(shape) : kernel::transposed_steps(shape);
  }
  // Whatever the element type, every size above is a count of elements: the views below hold
  // exactly what the kernel admits.
  if (type.value() == FloatType::f32) {
    overlap_add_typed<float>(layout, integers[0], integers[1], integers[6], shape, steps, frames_length, out_length);
  } else {
    overlap_add_typed<double>(layout, integers[0], integers[1], integers[6], shape, steps, frames_length, out_length);
  }
  return none();
}

}  // namespace

Result<PyRef> overlap_add_frames(PyObject* args, PyObject* kwargs) {
  return overlap_add(FrameLayout::frame_major, args, kwargs);
}

Result<PyRef> overlap_add_transposed(PyObject* args, PyObject* kwargs) {
  return overlap_add(FrameLayout::transposed, args, kwargs);
}

Result<PyRef> overlap_add_strided(PyObject* args, PyObject* kwargs) {
  return overlap_add(FrameLayout::strided, args, kwargs);
}

}  // namespace quilt::binding::entries
