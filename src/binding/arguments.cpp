/*
 * Turns the argument tuple and keyword dictionary of one call into an array of references, and
 * single objects into native integers or text views. bind_arguments comes first and leaves one
 * strong reference per parameter in the caller's slots; the extractors then work on the objects in
 * those slots. A failed extraction comes back as a PendingError, which the caller can pass through
 * wrap_argument_error to put the parameter's name in front. No state is kept between calls.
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

PendingError binding_error(Text message) {
  return PendingError::with_owned_text(ErrorType::type_error, std::move(message));
}

// For a function named _coverage the message starts as "_coverage() ", and the callers append the
// rest of the sentence.
Text message_about(const ParameterList& parameters) {
  Text message(parameters.function_name);
  message += "() ";
  return message;
}

// The text of `object` inside a message. An object whose str() fails is reported through the
// interpreter's unraisable hook and shown by its type's name.
Text display_text(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Str(object));
  if (text) return str_to_text_lossy(text.get());
  // Reporting the failed str() also clears it, so the type name is looked up with no exception
  // pending.
  PyErr_WriteUnraisable(object);
  PyRef type_name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  if (!type_name) {
    // The caller is building an error of its own, so the failed name lookup must not stay set
    // beside it.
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
      // Two names are joined without a comma; from three on, the last one gets ", and ".
      if (names.size() == 2) {
        message += " and ";
      } else {
        message += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    message += "'";
    message += names[i];
    message += "'";
  }
}

}  // namespace

// Works in three passes: positionals by index, keywords by name, then a scan for empty slots. On
// an error the slots filled so far stay filled, and the caller's array releases them.
Status bind_arguments(const ParameterList& parameters, PyObject* args, PyObject* kwargs, std::span<PyRef> slots) {
  const std::size_t count = parameters.names.size();
  QUILT_DEBUG_CHECK(slots.size() == count && count <= max_parameter_count,
                    "a call binds one slot for each of its function's parameters");
  const auto given = static_cast<std::size_t>(PyTuple_Size(args));
  // Bounded by both counts, so surplus positionals are never written past the slots; they are
  // reported just below.
  for (std::size_t i = 0; i < given && i < count; ++i) {
    slots[i] = PyRef::borrow(PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)));
  }
  if (given > count) {
    Text message = message_about(parameters);
    message += "takes ";
    platform::append_decimal(message, count);
    message += " positional arguments but ";
    platform::append_decimal(message, given);
    message += " were given";
    return binding_error(std::move(message));
  }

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
      // A filled slot means the parameter already has its value. In a call f(1, a=2) whose first
      // parameter is a, the positional pass filled slot 0 and the keyword a lands here.
      if (slots[*slot]) {
        Text message = message_about(parameters);
        message += "got multiple values for argument '";
        message += parameters.names[*slot];
        message += "'";
        return binding_error(std::move(message));
      }
      slots[*slot] = PyRef::borrow(value);
    }
  }

  // With as many positionals as parameters every slot is already full, so the scan is skipped.
  // With fewer, keywords may still have filled the rest, and missing_count can end at 0.
  if (given < count) {
    std::array<std::string_view, max_parameter_count> missing{};
    std::size_t missing_count = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // Names are collected in parameter order, whatever order the keywords came in.
      if (!slots[i]) missing[missing_count++] = parameters.names[i];
    }
    if (missing_count > 0) {
      Text message = message_about(parameters);
      message += "missing ";
      platform::append_decimal(message, missing_count);
      message += missing_count == 1 ? " required positional argument: " : " required positional arguments: ";
      append_name_list(message, std::span(missing).first(missing_count));
      return binding_error(std::move(message));
    }
  }
  return Success{};
}

Result<std::uint64_t> extract_unsigned(PyObject* object) {
  unsigned long long value = 0;
  // An int or a subclass of it is read directly; any other object goes through __index__, whose
  // exception is passed on when it fails.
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

// The view points into memory the object owns, so the caller must hold its reference for as long
// as the text is read.
Result<std::string_view> extract_text(PyObject* object) {
  if (PyType_GetFlags(Py_TYPE(object)) & Py_TPFLAGS_UNICODE_SUBCLASS) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    // A str holding a lone surrogate has no UTF-8 form; the interpreter's encoding error is
    // returned.
    if (utf8 == nullptr) return fetch();
    return std::string_view(utf8, static_cast<std::size_t>(size));
  }
  return PendingError::type_mismatch(type_name_of(object), expected_text_type);
}

Text type_name_of(PyObject* object) {
  Text type_name;
  PyRef qualified_name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  Py_ssize_t size = 0;
  const char* utf8 = qualified_name ? PyUnicode_AsUTF8AndSize(qualified_name.get(), &size) : nullptr;
  if (utf8 != nullptr) {
    type_name.assign(utf8, static_cast<std::size_t>(size));
  } else {
    // Either step above may have left an exception set; the fixed text replaces it.
    PyErr_Clear();
    type_name = "<failed to extract type name>";
  }
  return type_name;
}

// For a parameter named stride the message becomes "argument 'stride': " followed by the text of
// the original exception.
PendingError wrap_argument_error(std::string_view name, PendingError error) {
  PyObject* conversion = normalize(error);
  // Compares the type itself instead of asking isinstance, so a subclass of TypeError also passes
  // through unchanged, as an OverflowError does.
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
