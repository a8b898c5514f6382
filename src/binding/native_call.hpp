// What the module's entries share between their checks and the compute core: whether a buffer
// lies in the address space, the caller's addresses as pointers, the element type a dtype text
// names, and the compute run with the interpreter lock released. Sizes are multiplied with the
// kernel's checked arithmetic (kernel/support/checked_math.hpp), so a length is refused the same
// way on both sides.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "binding/pending_error.hpp"
#include "kernel/support/checked_math.hpp"

namespace quilt::binding {

using u64 = std::uint64_t;

// Holds the interpreter lock released for its lifetime. The destructor takes the lock back first
// thing, whether the compute returned or an internal failure is unwinding out of it, so whatever
// runs next (the boundary's catch included) runs with the lock held.
class InterpreterLockReleased {
 public:
  InterpreterLockReleased() noexcept : thread_state_(PyEval_SaveThread()) {}
  ~InterpreterLockReleased() { PyEval_RestoreThread(thread_state_); }
  InterpreterLockReleased(const InterpreterLockReleased&) = delete;
  InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

 private:
  PyThreadState* thread_state_;
};

template <class Compute>
void call_without_lock(Compute&& compute) {
  const InterpreterLockReleased released;
  std::forward<Compute>(compute)();
}

// Whether `elements` elements of `element_size` bytes from `address` lie in the address space:
// their byte count and their end computable in 64 bits (a view past them would wrap round to low
// addresses).
inline bool buffer_fits(u64 address, u64 elements, u64 element_size) noexcept {
  u64 bytes = 0;
  u64 end = 0;
  return kernel::product_fits(elements, element_size, bytes) && kernel::sum_fits(address, bytes, end);
}

inline PendingError size_overflow(std::string_view message) {
  return PendingError::with_fixed_text(ErrorType::value_error, message);
}

// The caller's address as a pointer; it is never interpreted otherwise (0 is an ordinary start).
template <class Element>
Element* element_pointer(u64 address) noexcept {
  return reinterpret_cast<Element*>(static_cast<std::uintptr_t>(address));
}

// The element types the compute core sums in.
enum class FloatType { f32, f64 };

// `dtype` chosen by its exact bytes ("f32" or "f64": no case folding, no surrounding blanks), or
// the ValueError that names what came.
Result<FloatType> float_type(std::string_view dtype);

}  // namespace quilt::binding
