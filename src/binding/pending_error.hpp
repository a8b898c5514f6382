// Errors of the binding layer, as values, until the call boundary hands them to the interpreter.
//
// A PendingError is what an operation returns instead of its result when the caller's arguments do
// not suit it or an interpreter call failed. It is in one of two states:
//
//   deferred      an exception type and the native data its argument is made from (a text that
//                 lives for the whole process, an owned text, a type-mismatch record, or the
//                 one-element tuple form of NativePanic). It holds no interpreter object, so it
//                 can be built and moved without the interpreter lock.
//   materialised  a strong reference to an exception instance: one taken from the interpreter
//                 (carried unchanged, with its traceback, cause and context), or a deferred error
//                 made real by normalize().
//
// Whatever the form, the exception's args end up as the one-element tuple of its message.
//
// Internal failures are the other kind: broken invariants that unwind as platform::InternalFailure
// and reach Python as NativePanic, a BaseException subclass created once per process.
//
// When a C API call reports failure (NULL, or -1), the binding follows one rule:
//
//   - A function that can return an error value (a Result or Status) returns fetch(): the
//     interpreter's own exception, unchanged. That is the ordinary case.
//   - A function that is itself reporting an error (making, handing over or rendering one) has
//     no error value left to return: it ends with api_call_failed(), or goes on with a fixed text
//     where the message can do without the part that failed.
//   - A call that only makes an object from constant native data (the str of a literal, a small
//     int, an empty list, an interned name), or that appends to a list the module made itself,
//     can fail for no reason of the caller's: that failure is internal whatever the function
//     returns, api_call_failed() or, where the message must carry the cause, raise_with_cause().
//     The module's import reports exactly these failures as NativePanic, so that an import that
//     fails for the caller's reasons (an attribute that cannot be set, a module that cannot be
//     created) is told apart from one that fails inside the module.
#pragma once

#include <Python.h>

#include <exception>
#include <source_location>
#include <string_view>
#include <utility>
#include <variant>

#include "binding/python_ref.hpp"
#include "platform/allocation.hpp"

namespace quilt::binding {

using platform::Text;

// The exception types a deferred error names. NativePanic is created on first need, so deferred
// errors name types rather than hold type objects.
enum class ErrorType { type_error, value_error, system_error, import_error, native_panic };

class PendingError {
 public:
  // `message` must live for the whole process (a literal).
  static PendingError with_fixed_text(ErrorType type, std::string_view message) noexcept;
  static PendingError with_owned_text(ErrorType type, Text message) noexcept;
  // TypeError "'<type_name>' object cannot be converted to '<expected>'"; `expected` is a literal.
  static PendingError type_mismatch(Text type_name, std::string_view expected) noexcept;
  // NativePanic, constructed from the one-element tuple of `message`.
  static PendingError native_panic(Text message) noexcept;
  // Takes over an exception instance (a new reference).
  static PendingError from_instance(PyRef instance) noexcept;

  PendingError(PendingError&&) noexcept = default;
  PendingError& operator=(PendingError&&) noexcept = default;
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;
  ~PendingError() = default;

  // Sets the interpreter's error indicator from `error`, which is consumed.
  friend void restore(PendingError error);
  // Turns `error` into the materialised state in place; returns the (borrowed) instance.
  friend PyObject* normalize(PendingError& error);

 private:
  enum class Form { fixed_text, owned_text, type_mismatch, panic_tuple };
  struct Deferred {
    ErrorType type;
    Form form;
    std::string_view fixed;  // fixed_text; the expected type's name for type_mismatch
    Text owned;              // owned_text and panic_tuple; the offending type's name for type_mismatch
  };

  explicit PendingError(Deferred deferred) noexcept : state_(std::move(deferred)) {}
  explicit PendingError(PyRef instance) noexcept : state_(std::move(instance)) {}

  // Empty only while normalize() runs.
  std::variant<std::monostate, Deferred, PyRef> state_;
};

void restore(PendingError error);
PyObject* normalize(PendingError& error);

// The success value of operations that return nothing.
struct Success {};

// An operation's result or its error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) noexcept : outcome_(std::in_place_index<0>, std::move(value)) {}
  Result(PendingError error) noexcept : outcome_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const noexcept { return outcome_.index() == 0; }
  T& value() noexcept { return std::get<0>(outcome_); }
  PendingError& error() noexcept { return std::get<1>(outcome_); }

 private:
  std::variant<T, PendingError> outcome_;
};

using Status = Result<Success>;

// Takes the interpreter's current exception, right after a C API call reported failure: a
// materialised error, or SystemError "attempted to fetch exception but none was set" when no
// exception is set. A NativePanic (exactly that type) raised back into the module from Python is
// not returned: its failure is resumed, and unwinds as an internal failure without a new report.
PendingError fetch();

// Whether the exception of `error` (normalised first) matches `type`, as except clauses match.
bool matches(PendingError& error, PyObject* type);

// The exception instance of `error`, which is consumed, as a new reference.
PyRef into_value(PendingError error);

// The NativePanic error for the failure that unwound to a call boundary. The payload is consumed.
PendingError from_failure(std::exception_ptr payload);

// For a C API call that creates an object and returned NULL: prints the interpreter's pending
// exception, then raises the internal failure "Python API call failed".
[[noreturn]] void api_call_failed(std::source_location where = std::source_location::current());

// Raises the internal failure "<context>: <the interpreter's pending exception, rendered>", or
// "<context>: <no_exception>" when none is set; the pending exception is taken.
[[noreturn]] void raise_with_cause(std::string_view context, std::string_view no_exception,
                                   std::source_location where = std::source_location::current());

// The process-wide NativePanic type (borrowed), created on first use.
PyObject* native_panic_type();

// `object` as UTF-8 text for a message: its UTF-8 form, or, for a str with lone surrogates, each
// surrogate as U+FFFD replacement characters. `object` must be a str.
Text str_to_text_lossy(PyObject* object);

// A one-line rendering of an exception instance (type, value and traceback) for failure messages.
// Never fails; errors met while rendering are discarded.
Text render_exception(PyObject* instance);

}  // namespace quilt::binding
