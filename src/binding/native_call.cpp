/*
 * Maps a dtype text to its FloatType by exact comparison.
 */
#include "binding/native_call.hpp"

#include "binding/text_rendering.hpp"

namespace quilt::binding {

Result<FloatType> float_type(std::string_view dtype) {
  if (dtype == "f32") return FloatType::f32;
  if (dtype == "f64") return FloatType::f64;
  Text message(R"(dtype must be "f32" or "f64", got )");
  append_debug_quote(message, dtype);
  // The message quotes the caller's bytes, so the error must own it; fixed text has to outlive the
  // process.
  return PendingError::with_owned_text(ErrorType::value_error, std::move(message));
}

}  // namespace quilt::binding
