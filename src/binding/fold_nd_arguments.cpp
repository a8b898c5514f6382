/*
 * Binds the Python arguments of both private entries and converts them into one native call
 * record. The interpreter's parser first yields borrowed objects, which become held references
 * before any conversion starts. Small converters then handle one value each, returning either the
 * value or an error that names the parameter where the failure was a TypeError. Only types,
 * integer ranges and tuple lengths are judged here; whether the sizes agree with each other is
 * left to the operation.
 */
#include "binding/fold_nd_arguments.hpp"

#include <climits>
#include <cstddef>
#include <utility>

namespace quilt::binding {
namespace {

// The parameters in order; _fold has no fill.
constexpr const char* reconstruct_keywords[] = {"patches_ptr", "out_ptr", "l",     "c",    "image", "patch",
                                                "stride",      "window_ptr", "dtype", "fill", "rows",  nullptr};
// Matches reconstruct_keywords up to dtype at index 8, so the shared conversions can use the same
// indices for both; only index 9 differs, rows here and fill there.
constexpr const char* fold_keywords[] = {"patches_ptr", "out_ptr",    "l",     "c",    "image", "patch",
                                         "stride",      "window_ptr", "dtype", "rows", nullptr};

// "argument '<name>': <what the conversion said>", as a TypeError.
PendingError argument_type_error(std::string_view name, std::string_view problem) {
  Text message("argument '");
  message += name;
  message += "': ";
  message += problem;
  return PendingError::with_owned_text(ErrorType::type_error, std::move(message));
}

// A conversion's TypeError is raised again naming the parameter; anything else (OverflowError)
// passes unchanged.
PendingError named(std::string_view name, PendingError error) {
  PyObject* conversion = normalize(error);
  if (reinterpret_cast<PyObject*>(Py_TYPE(conversion)) != PyExc_TypeError) return error;
  PyRef text = PyRef::steal(PyObject_Str(conversion));
  // Rendering the exception can itself fail; that second error is cleared so that the caller still
  // gets a TypeError naming the parameter.
  if (!text) {
    PyErr_Clear();
    return argument_type_error(name, "not convertible");
  }
  return argument_type_error(name, str_to_text_lossy(text.get()));
}

// Going through __index__ accepts ints and integer-like objects but refuses floats: 3.0 gives a
// TypeError naming the parameter. A negative int such as -1 passes that step and fails in the next
// with OverflowError.
Result<u64> unsigned_argument(std::string_view name, PyObject* object) {
  PyRef index = PyRef::steal(PyNumber_Index(object));
  if (!index) return named(name, fetch());
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // 2^64 − 1 is also the failure value: an exception set says which it is.
  if (value == ULLONG_MAX && PyErr_Occurred() != nullptr) return named(name, fetch());
  return static_cast<u64>(value);
}

// A list is refused as the wrong type, whereas a tuple of the wrong length, the empty one
// included, is a ValueError.
Result<AxisSizes> sizes_argument(std::string_view name, PyObject* object) {
  if (!PyTuple_Check(object)) return argument_type_error(name, "expected a tuple of 1 to 3 ints");
  const Py_ssize_t count = PyTuple_Size(object);
  if (count < 1 || count > 3) {
    return PendingError::with_fixed_text(ErrorType::value_error, "image, patch and stride take 1 to 3 axes");
  }
  // Unused axes stay 0 and only the first `count` values have meaning: (32, 48) becomes {32, 48,
  // 0} with count 2.
  AxisSizes sizes{{0, 0, 0}, static_cast<std::size_t>(count)};
  for (Py_ssize_t index = 0; index < count; ++index) {
    // The tuple holds its items, and the held argument holds the tuple.
    Result<u64> value = unsigned_argument(name, PyTuple_GetItem(object, index));
    if (!value.ok()) return std::move(value.error());
    sizes.values[index] = value.value();
  }
  return sizes;
}

// The view points into UTF-8 text cached in the str object, so it is valid only while that object
// is held. Passing the size keeps embedded null characters in the text. A str with a lone
// surrogate cannot be encoded, and that error is returned as it is.
Result<std::string_view> text_argument(std::string_view name, PyObject* object) {
  if (!PyUnicode_Check(object)) return argument_type_error(name, "expected a str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
  if (utf8 == nullptr) return fetch();
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

}  // namespace

Status bind_fold_nd_arguments(bool with_fill, PyObject* args, PyObject* kwargs, FoldNdArguments& arguments) {
  PyObject* objects[11] = {};
  PyObject* const rows_default = Py_None;
  // Rows is the last parameter of both entries, one place earlier in _fold. It is preset to None
  // because the parser leaves the variable of an omitted optional argument untouched.
  PyObject*& rows = objects[with_fill ? 10 : 9];
  rows = rows_default;
  // The objects are borrowed from the tuple and dictionary only until the references are taken
  // right below, before any conversion can run code of the caller's.
  const int parsed =
      with_fill ? PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOOOO|O:_reconstruct",
                                              const_cast<char**>(reconstruct_keywords), &objects[0], &objects[1],
                                              &objects[2], &objects[3], &objects[4], &objects[5], &objects[6],
                                              &objects[7], &objects[8], &objects[9], &objects[10])
                : PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOOO|O:_fold", const_cast<char**>(fold_keywords),
                                              &objects[0], &objects[1], &objects[2], &objects[3], &objects[4],
                                              &objects[5], &objects[6], &objects[7], &objects[8], &objects[9]);
  if (!parsed) return fetch();
  for (std::size_t index = 0; index < arguments.held.size(); ++index) {
    arguments.held[index] = PyRef::borrow(objects[index]);
  }
  const char* const* names = with_fill ? reconstruct_keywords : fold_keywords;
  FoldNdCall& call = arguments.call;

  // The order of these targets must match names 0 to 3, since the loop pairs them by index.
  u64* const integers[4] = {&call.patches_ptr, &call.out_ptr, &call.l, &call.c};
  for (std::size_t index = 0; index < 4; ++index) {
    Result<u64> value = unsigned_argument(names[index], arguments.held[index].get());
    if (!value.ok()) return std::move(value.error());
    *integers[index] = value.value();
  }
  // These take names 4 to 6. Their axis counts are not compared here, so a two-axis image with a
  // one-axis patch gets through to the operation's checks.
  AxisSizes* const shapes[3] = {&call.image, &call.patch, &call.stride};
  for (std::size_t index = 0; index < 3; ++index) {
    Result<AxisSizes> sizes = sizes_argument(names[4 + index], arguments.held[4 + index].get());
    if (!sizes.ok()) return std::move(sizes.error());
    *shapes[index] = sizes.value();
  }
  call.window_ptr = std::nullopt;
  if (arguments.held[7].get() != Py_None) {
    Result<u64> window = unsigned_argument(names[7], arguments.held[7].get());
    if (!window.ok()) return std::move(window.error());
    call.window_ptr = window.value();
  }
  Result<std::string_view> dtype = text_argument(names[8], arguments.held[8].get());
  if (!dtype.ok()) return std::move(dtype.error());
  call.dtype = dtype.value();

  arguments.fill = 0.0;
  if (with_fill) {
    // -1.0 is both a legitimate fill and the failure value, so only a pending exception tells them
    // apart. Ints are accepted too; one too large for a double raises OverflowError, which keeps
    // its own text.
    const double fill = PyFloat_AsDouble(arguments.held[9].get());
    if (fill == -1.0 && PyErr_Occurred() != nullptr) return named(names[9], fetch());
    arguments.fill = fill;
  }

  // Both bounds are stored together after both have converted, so the record never holds just one
  // of them.
  call.rows_first = std::nullopt;
  call.rows_stop = std::nullopt;
  PyObject* const rows_object = arguments.held[with_fill ? 10 : 9].get();
  if (rows_object != Py_None) {
    const std::string_view rows_name = names[with_fill ? 10 : 9];
    // Only the form of the pair is checked here; a reversed pair such as (5, 2) is rejected later
    // by the operation.
    if (!PyTuple_Check(rows_object) || PyTuple_Size(rows_object) != 2) {
      return argument_type_error(rows_name, "expected None or a tuple (first, stop)");
    }
    Result<u64> first = unsigned_argument(rows_name, PyTuple_GetItem(rows_object, 0));
    if (!first.ok()) return std::move(first.error());
    Result<u64> stop = unsigned_argument(rows_name, PyTuple_GetItem(rows_object, 1));
    if (!stop.ok()) return std::move(stop.error());
    call.rows_first = first.value();
    call.rows_stop = stop.value();
  }
  return Success{};
}

}  // namespace quilt::binding
