#include "binding/pending_error.hpp"

#include "binding/text_rendering.hpp"
#include "platform/failure.hpp"
#include "platform/standard_error.hpp"

namespace quilt::binding {
namespace {

constexpr std::string_view no_exception_set = "attempted to fetch exception but none was set";

// Qualified name: the interpreter makes "_quilt_runtime" the type's __module__ and "NativePanic"
// its __name__. _quilt_runtime is not an importable module: the type is found only by catching it.
constexpr const char* native_panic_name = "_quilt_runtime.NativePanic";
constexpr const char* native_panic_doc =
    "\n"
    "The exception raised when native code called from Python fails.\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that\n"
    "it will typically propagate all the way through the stack and cause the\n"
    "Python interpreter to exit.\n";

constexpr std::string_view resumption_announcement =
    "--- NativePanic fetched from Python: resuming the native failure ---\n"
    "Python stack trace below:\n";

constexpr std::string_view non_text_payload_message = "native code failed with a payload that is not text";

// Written only with the interpreter lock held, once; never released (the type must outlive every
// exception instance of it, and those can live as long as the process).
PyObject* native_panic_slot = nullptr;

PyObject* exception_type_object(ErrorType type) {
  switch (type) {
    case ErrorType::type_error:
      return PyExc_TypeError;
    case ErrorType::value_error:
      return PyExc_ValueError;
    case ErrorType::system_error:
      return PyExc_SystemError;
    case ErrorType::import_error:
      return PyExc_ImportError;
    case ErrorType::native_panic:
      return native_panic_type();
  }
  platform::raise_failure(std::string_view("unknown error type"));
}

PyRef text_to_str(std::string_view text) {
  PyRef str = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!str) api_call_failed();
  return str;
}

// A Python failure met while reporting another one must not replace it: it is cleared.
void discard_interpreter_error() noexcept { PyErr_Clear(); }

// The traceback of `instance` as traceback.format_tb formats it, without the final newline.
Text render_traceback(PyObject* instance) {
  PyRef traceback = PyRef::steal(PyException_GetTraceback(instance));
  if (!traceback) return Text("none");
  PyRef module = PyRef::steal(PyImport_ImportModule("traceback"));
  PyRef lines = module ? PyRef::steal(PyObject_CallMethod(module.get(), "format_tb", "O", traceback.get())) : PyRef();
  PyRef separator = lines ? PyRef::steal(PyUnicode_FromString("")) : PyRef();
  PyRef joined = separator ? PyRef::steal(PyUnicode_Join(separator.get(), lines.get())) : PyRef();
  if (!joined) {
    discard_interpreter_error();
    return Text("<traceback could not be formatted>");
  }
  Text rendered = str_to_text_lossy(joined.get());
  while (!rendered.empty() && rendered.back() == '\n') rendered.pop_back();
  return rendered;
}

}  // namespace

PendingError PendingError::with_fixed_text(ErrorType type, std::string_view message) noexcept {
  return PendingError(Deferred{type, Form::fixed_text, message, Text()});
}

PendingError PendingError::with_owned_text(ErrorType type, Text message) noexcept {
  return PendingError(Deferred{type, Form::owned_text, {}, std::move(message)});
}

PendingError PendingError::type_mismatch(Text type_name, std::string_view expected) noexcept {
  return PendingError(Deferred{ErrorType::type_error, Form::type_mismatch, expected, std::move(type_name)});
}

PendingError PendingError::native_panic(Text message) noexcept {
  return PendingError(Deferred{ErrorType::native_panic, Form::panic_tuple, {}, std::move(message)});
}

PendingError PendingError::from_instance(PyRef instance) noexcept { return PendingError(std::move(instance)); }

void restore(PendingError error) {
  if (auto* instance = std::get_if<PyRef>(&error.state_)) {
    // The very object the interpreter raised goes back, with its traceback, cause and context.
    PyErr_SetRaisedException(instance->release());
    return;
  }
  auto* pending = std::get_if<PendingError::Deferred>(&error.state_);
  if (pending == nullptr) {
    platform::raise_failure(std::string_view("an error with no state was handed to the interpreter"));
  }

  PyObject* type = exception_type_object(pending->type);  // borrowed: built-in or the NativePanic slot
  PyRef argument;
  {
    // The native record is freed as soon as the argument object exists.
    PendingError::Deferred deferred = std::move(*pending);
    error.state_ = std::monostate{};
    switch (deferred.form) {
      case PendingError::Form::fixed_text:
        argument = text_to_str(deferred.fixed);
        break;
      case PendingError::Form::owned_text:
        argument = text_to_str(deferred.owned);
        break;
      case PendingError::Form::type_mismatch: {
        Text message("'");
        message += deferred.owned;
        message += "' object cannot be converted to '";
        message += deferred.fixed;
        message += "'";
        argument = text_to_str(message);
        break;
      }
      case PendingError::Form::panic_tuple: {
        PyRef message = text_to_str(deferred.owned);
        argument = PyRef::steal(PyTuple_Pack(1, message.get()));
        if (!argument) api_call_failed();
        break;
      }
    }
  }
  // The interpreter calls the type with the argument (a tuple is spread into the call), so the
  // exception's args are the one-element tuple of the message in every form.
  PyErr_SetObject(type, argument.get());
}

PyObject* normalize(PendingError& error) {
  if (auto* instance = std::get_if<PyRef>(&error.state_)) return instance->get();
  restore(PendingError(std::move(error)));
  error.state_ = std::monostate{};
  PyRef instance = PyRef::steal(PyErr_GetRaisedException());
  if (!instance) platform::raise_failure(std::string_view("exception missing after writing to the interpreter"));
  error.state_ = std::move(instance);
  return std::get<PyRef>(error.state_).get();
}

bool matches(PendingError& error, PyObject* type) { return PyErr_GivenExceptionMatches(normalize(error), type) != 0; }

PyRef into_value(PendingError error) {
  PyRef instance = PyRef::borrow(normalize(error));
  // The traceback is written back onto the instance, so that it stays attached to the object the
  // caller now holds on its own.
  PyRef traceback = PyRef::steal(PyException_GetTraceback(instance.get()));
  if (traceback) (void)PyException_SetTraceback(instance.get(), traceback.get());
  return instance;
}

namespace {

// A NativePanic that Python code raised back into the module carries a failure of this module:
// the failure goes on unwinding, with the same message, instead of becoming an ordinary error.
[[noreturn]] void resume_native_panic(PyRef exception) {
  Text message;
  PyRef text = PyRef::steal(PyObject_Str(exception.get()));
  if (text) {
    message = str_to_text_lossy(text.get());
  } else {
    discard_interpreter_error();
    message = "Unwrapped panic from Python code";
  }
  platform::write_to_stderr(resumption_announcement);
  // PyErr_PrintEx(0) prints through sys.excepthook and clears the indicator, without making the
  // exception sys.last_exc.
  PyErr_SetRaisedException(exception.release());
  PyErr_PrintEx(0);
  // A re-raise: the failure was reported where it first happened, so no report is written here.
  throw platform::InternalFailure(std::move(message));
}

}  // namespace

PendingError fetch() {
  PyRef exception = PyRef::steal(PyErr_GetRaisedException());
  if (!exception) return PendingError::with_fixed_text(ErrorType::system_error, no_exception_set);
  // Exactly NativePanic: a subclass is an exception of Python code like any other.
  if (reinterpret_cast<PyObject*>(Py_TYPE(exception.get())) == native_panic_type()) {
    resume_native_panic(std::move(exception));
  }
  return PendingError::from_instance(std::move(exception));
}

PendingError from_failure(std::exception_ptr payload) {
  Text message;
  try {
    std::rethrow_exception(payload);
  } catch (const platform::InternalFailure& failure) {
    message = failure.message();
  } catch (const char* text) {
    message = text;
  } catch (...) {
    message = non_text_payload_message;
  }
  payload = nullptr;
  return PendingError::native_panic(std::move(message));
}

void api_call_failed(std::source_location where) {
  PyErr_Print();
  platform::raise_failure(std::string_view("Python API call failed"), where);
}

void raise_with_cause(std::string_view context, std::string_view no_exception, std::source_location where) {
  PyRef cause = PyRef::steal(PyErr_GetRaisedException());
  Text message(context);
  message += ": ";
  message += cause ? render_exception(cause.get()) : Text(no_exception);
  platform::raise_failure(std::move(message), where);
}

PyObject* native_panic_type() {
  if (native_panic_slot != nullptr) return native_panic_slot;
  PyObject* created = PyErr_NewExceptionWithDoc(native_panic_name, native_panic_doc, PyExc_BaseException, nullptr);
  if (created == nullptr) raise_with_cause("Failed to initialize new exception type.", no_exception_set);
  // Creating a type can run Python code; should that have created the type meanwhile, the first
  // one stays the one every NativePanic is an instance of.
  if (native_panic_slot == nullptr) {
    native_panic_slot = created;
  } else {
    Py_DECREF(created);
  }
  return native_panic_slot;
}

Text str_to_text_lossy(PyObject* object) {
  Py_ssize_t size = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size)) return Text(utf8, static_cast<std::size_t>(size));
  // Only a str holding lone surrogates has no UTF-8 form. Encoded with surrogatepass, each
  // surrogate is three bytes that are not valid UTF-8, which the lossy decoding replaces.
  discard_interpreter_error();
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(object, "utf-8", "surrogatepass"));
  if (!bytes) api_call_failed();
  const char* data = PyBytes_AsString(bytes.get());
  if (data == nullptr) api_call_failed();
  return decode_utf8_lossy(std::string_view(data, static_cast<std::size_t>(PyBytes_Size(bytes.get()))));
}

namespace {

// Appends the str `text` (a new reference, or NULL when making it failed) or else `fallback`.
void append_str_or(Text& rendered, PyRef text, std::string_view fallback) {
  if (text) {
    rendered += str_to_text_lossy(text.get());
  } else {
    discard_interpreter_error();
    rendered += fallback;
  }
}

}  // namespace

Text render_exception(PyObject* instance) {
  Text rendered;
  append_str_or(rendered, PyRef::steal(PyType_GetQualName(Py_TYPE(instance))), "<unknown exception type>");
  rendered += ": ";
  append_str_or(rendered, PyRef::steal(PyObject_Str(instance)), "<unprintable value>");
  rendered += " (traceback: ";
  rendered += render_traceback(instance);
  rendered += ")";
  return rendered;
}

}  // namespace quilt::binding
