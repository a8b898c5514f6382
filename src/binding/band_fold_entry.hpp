// The private _fold_band callable: the fold of a band of lines whose grid rows' patches lie in two
// runs, divided by the weights given with it.
#pragma once

#include <Python.h>

namespace quilt::binding {

// _fold_band(patches, out_ptr, c, image, patch, stride, window_ptr, dtype, rows, weights, fill),
// METH_VARARGS | METH_KEYWORDS.
//
// image, patch and stride (1 to 3 axes) are the band's canvas; patches = (head_ptr, tail_ptr,
// split): its grid rows [0, split) ([split·grid_w][c][*patch], grid_w the patches of a grid row or slab) at head_ptr, the others at tail_ptr;
// the output at out_ptr holds lines rows = (first, stop) of the canvas, [c][stop − first][..].
// weights = (weights_ptr, period): line (plane) y divided by line (y − first) mod period of the
// weights ([period][..]), fill where that weight is 0; weights_ptr 0 for the sums alone, window_ptr 0 for
// no window. Every size is checked (a ValueError before any memory is touched); the addresses are
// trusted as the other private entries trust theirs. Returns None, or NULL with the error
// indicator set; called with the interpreter lock held, released while the band is computed.
PyObject* fold_band_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace quilt::binding
