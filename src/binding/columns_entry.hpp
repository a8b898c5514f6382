// The private columns fold: patches laid out as torch's unfold gives them, (N, C·kh·kw, L),
// folded where they lie (_fold_columns).
#pragma once

#include <Python.h>

namespace quilt::binding {

// _fold_columns(columns_ptr, out_ptr, images, channels, image, kernel, stride, padding, dtype),
// METH_VARARGS | METH_KEYWORDS; image, kernel, stride and padding are pairs (rows, columns).
//
// The columns at columns_ptr are [images][channels][kh][kw][grid_h·grid_w], the grid that of the
// image padded by `padding` on each side; the output at out_ptr, [images][channels][h][w], is
// overwritten with their fold (what torch's fold computes), in the fold's summation order. Every
// size is checked (a ValueError before any memory is touched); the addresses are trusted as the
// other private entries trust theirs. Returns None, or NULL with the error indicator set; called
// with the interpreter lock held, released while the sums are computed.
PyObject* fold_columns_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace quilt::binding
