// What the typed operations share on their way from checked native values to the compute core:
// the release of the interpreter lock around the compute, overflow-checked sizes and the
// caller's addresses as pointers.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

namespace quilt::binding {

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

// The product of the factors multiplied left to right, or nothing when one of the partial
// products does not fit in 64 bits.
template <class... Factors>
std::optional<std::uint64_t> checked_product(std::uint64_t first, Factors... rest) noexcept {
  std::uint64_t product = first;
  for (const std::uint64_t factor : {static_cast<std::uint64_t>(rest)...}) {
    if (__builtin_mul_overflow(product, factor, &product)) return std::nullopt;
  }
  return product;
}

// The caller's address as a pointer; it is never interpreted otherwise (0 is an ordinary start).
template <class Element>
Element* element_pointer(std::uint64_t address) noexcept {
  return reinterpret_cast<Element*>(static_cast<std::uintptr_t>(address));
}

}  // namespace quilt::binding
