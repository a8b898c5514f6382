/*
 * Binds the arguments of a Python call to numbered slots and converts single slots to native
 * integers, size tuples, text and doubles. bind_arguments fills the slots and rejects a call that
 * does not fit its parameters; BoundArguments owns such slots and reads them by index, so bind
 * must succeed before a conversion runs, because the conversions do not test a required slot for
 * being empty. Failures travel as PendingError values: what the interpreter raised is picked up
 * with fetch(), and most conversions pass it through wrap_argument_error to add the parameter's
 * name.
 */
#include "binding/arguments.hpp"

#include <array>
#include <climits>
#include <cstddef>
#include <optional>
#include <utility>

#include "platform/debug_check.hpp"

namespace quilt::binding {
namespace {

// The expected type named when a text argument is not a string.
constexpr std::string_view expected_text_type = "str";

// Each call that does not fit its parameters ends here as a TypeError, the type Python itself
// raises for a bad call.
PendingError binding_error(Text message) {
  return PendingError::with_owned_text(ErrorType::type_error, std::move(message));
}

Text message_about(const ParameterList& parameters) {
  Text message(parameters.function_name);
  message += "() ";
  return message;
}

// The text of `object` inside a message. An object whose str() fails is reported through the
// interpreter's unraisable hook and shown by its type's name.
Text display_text(PyObject* object) {
  // str() can run Python code of the object's class, so the caller must hold its own reference to
  // `object` for the whole call.
  PyRef text = PyRef::steal(PyObject_Str(object));
  if (text) return str_to_text_lossy(text.get());
  // Reporting the error also clears it, so the type name below is looked up with no exception
  // pending.
  PyErr_WriteUnraisable(object);
  PyRef type_name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  // The name lookup can fail as well; its error is dropped so that only the message under
  // construction reaches the caller.
  if (!type_name) {
    PyErr_Clear();
    return Text("<unprintable object>");
  }
  Text shown("<unprintable ");
  shown += str_to_text_lossy(type_name.get());
  shown += " object>";
  return shown;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
void append_name_list(Text& message, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        message += " and ";
      } else {
        // With three names, i = 1 adds ", " and i = 2, the last one, adds ", and ".
        message += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    message += "'";
    message += names[i];
    message += "'";
  }
}

}  // namespace

Status bind_arguments(const ParameterList& parameters, PyObject* args, PyObject* kwargs, std::span<PyRef> slots) {
  const std::size_t count = parameters.names.size();
  QUILT_DEBUG_CHECK(slots.size() == count && count <= max_parameter_count && parameters.optional <= count,
                    "a call binds one slot for each of its function's parameters");
  const auto given = static_cast<std::size_t>(PyTuple_Size(args));
  // Both bounds matter: a surplus argument has no slot and is only counted in the message below,
  // and slots from `given` on stay empty for the keywords.
  for (std::size_t i = 0; i < given && i < count; ++i) {
    slots[i] = PyRef::borrow(PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)));
  }
  if (given > count) {
    Text message = message_about(parameters);
    message += "takes ";
    // With 3 parameters, 1 of them optional, and 4 arguments given, the text reads "takes from 2
    // to 3 positional arguments but 4 were given".
    if (parameters.optional > 0) {
      message += "from ";
      platform::append_decimal(message, count - parameters.optional);
      message += " to ";
    }
    platform::append_decimal(message, count);
    message += " positional arguments but ";
    platform::append_decimal(message, given);
    message += " were given";
    return binding_error(std::move(message));
  }

  // The interpreter passes NULL, not an empty dictionary, for a call without keywords.
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* borrowed_key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &borrowed_key, &value)) {
      // Showing the key in a message runs its __str__, which may drop the dictionary's entry.
      const PyRef key = PyRef::borrow(borrowed_key);
      Py_ssize_t key_size = 0;
      const char* key_utf8 = PyUnicode_AsUTF8AndSize(key.get(), &key_size);
      std::optional<std::size_t> slot;
      if (key_utf8 == nullptr) {
        // Not a string, or no UTF-8 form: it names no parameter either way.
        PyErr_Clear();
      } else {
        // The size is passed along, so a key with an embedded NUL is compared in full and cannot
        // match a name by its first part.
        const std::string_view key_text(key_utf8, static_cast<std::size_t>(key_size));
        for (std::size_t i = 0; i < count && !slot; ++i) {
          if (parameters.names[i] == key_text) slot = i;
        }
      }
      if (!slot) {
        Text message = message_about(parameters);
        message += "got an unexpected keyword argument '";
        message += display_text(key.get());
        message += "'";
        return binding_error(std::move(message));
      }
      // A filled slot means the parameter already has its value, for example from a positional
      // argument; overwriting it would silently drop that one.
      if (slots[*slot]) {
        Text message = message_about(parameters);
        message += "got multiple values for argument '";
        message += parameters.names[*slot];
        message += "'";
        return binding_error(std::move(message));
      }
      // PyDict_Next only lends the value. No Python code runs between that call and this line on
      // the path that gets here, so the object is still alive when the slot takes its reference.
      slots[*slot] = PyRef::borrow(value);
    }
  }

  // Optional parameters come last, so slots 0 to required − 1 are the required ones. When at least
  // that many positionals were given they are all filled, and the scan is skipped.
  const std::size_t required = count - parameters.optional;
  if (given < required) {
    std::array<std::string_view, max_parameter_count> missing{};
    std::size_t missing_count = 0;
    for (std::size_t i = 0; i < required; ++i) {
      if (!slots[i]) missing[missing_count++] = parameters.names[i];
    }
    if (missing_count > 0) {
      Text message = message_about(parameters);
      message += "missing ";
      platform::append_decimal(message, missing_count);
      // The wording says "positional" although a keyword would do as well, as Python's own message
      // does.
      message += missing_count == 1 ? " required positional argument: " : " required positional arguments: ";
      append_name_list(message, std::span(missing).first(missing_count));
      return binding_error(std::move(message));
    }
  }
  return Success{};
}

namespace {

Result<std::uint64_t> extract_unsigned(PyObject* object, Booleans booleans) {
  unsigned long long value = 0;
  // bool is a subclass of int, so this test has to come before the integer branch, which would
  // take True as 1.
  if (PyBool_Check(object) && booleans == Booleans::rejected) {
    Text message("'");
    message += type_name_of(object);
    message += "' object cannot be interpreted as an integer";
    return PendingError::with_owned_text(ErrorType::type_error, std::move(message));
  }
  // An int or a subclass is read directly; anything else must offer __index__. A negative value or
  // one above 2^64 − 1 makes the conversion set an OverflowError.
  if (PyType_GetFlags(Py_TYPE(object)) & Py_TPFLAGS_LONG_SUBCLASS) {
    value = PyLong_AsUnsignedLongLong(object);
  } else {
    PyRef index = PyRef::steal(PyNumber_Index(object));
    if (!index) return fetch();
    value = PyLong_AsUnsignedLongLong(index.get());
  }
  // 2^64 − 1 is also the failure value: an exception set says which it is.
  if (value == ULLONG_MAX && PyErr_Occurred() != nullptr) return fetch();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

// Hands over only as many of the fixed array's slots as there are parameters, since bind_arguments
// expects exactly one slot for each name.
Status BoundArguments::bind(PyObject* args, PyObject* kwargs) {
  return bind_arguments(parameters_, args, kwargs, std::span(slots_).first(parameters_.names.size()));
}

// The empty test shields the conversions: unsigned_or_none asks here first and so does not pass a
// null object on.
bool BoundArguments::is_none(std::size_t slot) const noexcept { return !slots_[slot] || slots_[slot].get() == Py_None; }

Result<std::uint64_t> BoundArguments::unsigned_integer(std::size_t slot) const {
  Result<std::uint64_t> converted = extract_unsigned(slots_[slot].get(), parameters_.booleans);
  if (!converted.ok()) return wrap_argument_error(name(slot), std::move(converted.error()));
  return converted;
}

// Stops at the first failure. Values converted before it are already written, so `values` is
// complete only on success.
Status BoundArguments::unsigned_integers(std::size_t first, std::span<std::uint64_t> values) const {
  for (std::size_t index = 0; index < values.size(); ++index) {
    Result<std::uint64_t> converted = unsigned_integer(first + index);
    if (!converted.ok()) return std::move(converted.error());
    values[index] = converted.value();
  }
  return Success{};
}

Result<std::optional<std::uint64_t>> BoundArguments::unsigned_or_none(std::size_t slot) const {
  // This is a success holding nothing, distinct from an error and also from a given 0, which comes
  // back as an engaged optional with value 0.
  if (is_none(slot)) return std::optional<std::uint64_t>();
  Result<std::uint64_t> converted = unsigned_integer(slot);
  if (!converted.ok()) return std::move(converted.error());
  return std::optional<std::uint64_t>(converted.value());
}

// Shared last step of spatial_sizes and sizes_tuple. Both let an object that is not a tuple
// through to here, so that it is reported in one place.
Result<SpatialSizes> BoundArguments::sizes_items(std::size_t slot) const {
  PyObject* const object = slots_[slot].get();
  if (!PyTuple_Check(object)) {
    return wrap_argument_error(name(slot), PendingError::type_mismatch(type_name_of(object), "tuple"));
  }
  SpatialSizes sizes;
  sizes.count = static_cast<std::size_t>(PyTuple_Size(object));
  // sizes.values has room for max_spatial_axes items, so a longer tuple would be written past its
  // end. Each caller must limit the count first.
  QUILT_DEBUG_CHECK(sizes.count <= kernel::FoldGeometry::max_spatial_axes,
                    "a tuple's number of items is checked before its items are converted");
  for (std::size_t index = 0; index < sizes.count; ++index) {
    // The tuple holds its items, and the slot holds the tuple for the whole call.
    Result<std::uint64_t> converted =
        extract_unsigned(PyTuple_GetItem(object, static_cast<Py_ssize_t>(index)), parameters_.booleans);
    if (!converted.ok()) return wrap_argument_error(name(slot), std::move(converted.error()));
    sizes.values[index] = converted.value();
  }
  return sizes;
}

Result<SpatialSizes> BoundArguments::spatial_sizes(std::size_t slot) const {
  // The number of items is judged before any item is converted.
  PyObject* const object = slots_[slot].get();
  if (PyTuple_Check(object)) {
    const Py_ssize_t count = PyTuple_Size(object);
    // An empty tuple given for `image` yields "image: expected 1 to 3 axes, got 0".
    if (count < 1 || count > static_cast<Py_ssize_t>(kernel::FoldGeometry::max_spatial_axes)) {
      Text message(name(slot));
      message += ": expected 1 to 3 axes, got ";
      platform::append_decimal(message, static_cast<std::uint64_t>(count));
      return PendingError::with_owned_text(ErrorType::value_error, std::move(message));
    }
  }
  return sizes_items(slot);
}

Status BoundArguments::spatial_sizes(std::size_t first, std::span<SpatialSizes> values) const {
  for (std::size_t index = 0; index < values.size(); ++index) {
    Result<SpatialSizes> converted = spatial_sizes(first + index);
    if (!converted.ok()) return std::move(converted.error());
    values[index] = converted.value();
  }
  return Success{};
}

Result<SpatialSizes> BoundArguments::sizes_tuple(std::size_t slot, std::size_t count,
                                                 std::string_view wrong_count) const {
  QUILT_DEBUG_CHECK(count <= kernel::FoldGeometry::max_spatial_axes, "a sized tuple has at most 3 items");
  PyObject* const object = slots_[slot].get();
  // The length is judged before the items: with count 2, a tuple of three strings gives
  // `wrong_count`, not a complaint about its first item.
  if (PyTuple_Check(object) && static_cast<std::size_t>(PyTuple_Size(object)) != count) {
    return PendingError::with_fixed_text(ErrorType::value_error, wrong_count);
  }
  return sizes_items(slot);
}

Result<std::string_view> BoundArguments::text(std::size_t slot) const {
  PyObject* const object = slots_[slot].get();
  if (PyType_GetFlags(Py_TYPE(object)) & Py_TPFLAGS_UNICODE_SUBCLASS) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    // A str holding a lone surrogate has no UTF-8 form. That raises a UnicodeEncodeError, which
    // wrap_argument_error passes on without the parameter's name.
    if (utf8 == nullptr) return wrap_argument_error(name(slot), fetch());
    return std::string_view(utf8, static_cast<std::size_t>(size));
  }
  return wrap_argument_error(name(slot), PendingError::type_mismatch(type_name_of(object), expected_text_type));
}

Result<double> BoundArguments::real(std::size_t slot) const {
  const double value = PyFloat_AsDouble(slots_[slot].get());
  // −1.0 is both a legal argument and the failure value, so only a pending exception makes it an
  // error.
  if (value == -1.0 && PyErr_Occurred() != nullptr) return wrap_argument_error(name(slot), fetch());
  return value;
}

Text type_name_of(PyObject* object) {
  Text type_name;
  PyRef qualified_name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  Py_ssize_t size = 0;
  const char* utf8 = qualified_name ? PyUnicode_AsUTF8AndSize(qualified_name.get(), &size) : nullptr;
  if (utf8 != nullptr) {
    type_name.assign(utf8, static_cast<std::size_t>(size));
  } else {
    // Either step above may have failed and left an exception; it is cleared because the fixed
    // text stands in for the name.
    PyErr_Clear();
    type_name = "<failed to extract type name>";
  }
  return type_name;
}

// A str given for an integer parameter `c` becomes "argument 'c': 'str' object cannot be
// interpreted as an integer".
PendingError wrap_argument_error(std::string_view name, PendingError error) {
  PyObject* conversion = normalize(error);
  // Compares the type itself rather than asking for an instance, so a subclass of TypeError raised
  // by an argument's own code keeps its type and attributes.
  if (reinterpret_cast<PyObject*>(Py_TYPE(conversion)) != PyExc_TypeError) return error;
  Text message("argument '");
  message += name;
  message += "': ";
  message += display_text(conversion);
  PendingError wrapped = PendingError::with_owned_text(ErrorType::type_error, std::move(message));
  // PyException_GetCause gives a new reference (or NULL), which PyException_SetCause takes over.
  PyException_SetCause(normalize(wrapped), PyException_GetCause(conversion));
  return wrapped;
}

}  // namespace quilt::binding
