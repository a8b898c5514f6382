// The arguments of the private entries _fold and _reconstruct, bound and converted to native
// values:
//
//   _fold(patches_ptr, out_ptr, l, c, image, patch, stride, window_ptr, dtype, rows=None)
//   _reconstruct(patches_ptr, out_ptr, l, c, image, patch, stride, window_ptr, dtype, fill, rows=None)
//
// Addresses and counts are ints in 0 … 2^64 − 1 (or objects with __index__); image, patch and
// stride tuples of 1 to 3 of them; window_ptr such an int or None; dtype a str; fill a real
// number; rows None or a pair (first, stop).
#pragma once

#include <Python.h>

#include <array>
#include <string_view>

#include "binding/fold_nd_operation.hpp"
#include "binding/pending_error.hpp"
#include "binding/python_ref.hpp"

namespace quilt::binding {

// A call's converted arguments. The argument objects are held for the whole call: dtype's text
// is borrowed from its object.
struct FoldNdArguments {
  std::array<PyRef, 11> held;
  FoldNdCall call;
  double fill;  // _reconstruct only
};

// Binds `args` and `kwargs` to the parameters of _fold (with_fill false) or _reconstruct
// (true) and converts them, in parameter order: the first bad argument is the one reported, a
// TypeError (or the interpreter's OverflowError for an int out of range) naming it.
Status bind_fold_nd_arguments(bool with_fill, PyObject* args, PyObject* kwargs, FoldNdArguments& arguments);

}  // namespace quilt::binding
