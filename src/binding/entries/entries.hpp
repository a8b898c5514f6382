// The module's entries: one function per callable of _quilt_native, each taking the call's
// arguments as the interpreter passes them (`args` the positional tuple, `kwargs` the keyword
// dictionary or NULL) and returning a new reference, or the error the call raises. module.cpp
// runs each inside the call boundary. Called with the interpreter lock held; an entry that
// computes releases it while the compute core runs and holds it again when it returns, also when
// an internal failure unwinds through it.
//
// Every size is checked, with a ValueError, before any of the caller's memory is touched. The
// addresses are trusted: the caller guarantees each buffer exists with the length its sizes give,
// in elements of the chosen type (bytes for _unfold and _zero_fill), aligned to the element size,
// that an output overlaps no input, and that nothing else writes the inputs or touches the output
// until the call returns. An address of 0 for a window or weights means none; it is never read.
#pragma once

#include <Python.h>

#include "binding/pending_error.hpp"
#include "binding/python_ref.hpp"

namespace quilt::binding::entries {

// What an entry that computes into the caller's memory returns.
inline Result<PyRef> none() { return PyRef::borrow(Py_None); }

// fold_add(patches_ptr, out_ptr, l, c, ph, pw, h, w, sh, sw, kernel_ptr, dtype), the public entry.
// Checks, in this order: the patches length l·c·ph·pw, the output length c·h·w and the window
// length ph·pw for 64-bit overflow, then `dtype` ("f32" or "f64", byte for byte). Then folds the
// patches at `patches_ptr` onto the image at `out_ptr`, weighted by the window at `kernel_ptr`
// when that is present and not 0.
Result<PyRef> fold_add(PyObject* args, PyObject* kwargs);

// _fold(patches_ptr, out_ptr, l, c, image, patch, stride, window_ptr, dtype, rows=None) and
// _reconstruct(patches_ptr, out_ptr, l, c, image, patch, stride, window_ptr, dtype, fill,
// rows=None): the fold of 1 to 3 spatial axes (divided by the summed window weights, fill where
// they are 0), or of the range rows = (first, stop) of the first. Checks, in this order: image,
// patch and stride of equal lengths; every stride and patch size at least 1 and every patch no
// larger than the image; rows inside the first axis; the patches, output, window and grid sizes
// for 64-bit overflow; l equal to the grid's size; `dtype` ("f32", "f64", or "f16" and "bf16":
// patches of 16-bit binary16 or bfloat16 elements, widened exactly and summed in single precision
// into a float32 output, the window float32).
Result<PyRef> fold(PyObject* args, PyObject* kwargs);
Result<PyRef> reconstruct(PyObject* args, PyObject* kwargs);
// _fold_onto(patches_ptr, out_ptr, l, c, image, patch, stride, window_ptr, dtype, rows,
// out_strides): the same checks ("f32" and "f64" only), then rows = (first, stop) of the fold
// added onto out, whose elements hold their sums' earlier terms, laid out with out_strides
// (elements from one channel to the next, then along each spatial axis but the last): a
// ValueError also for strides of another count, strides under which two elements would share a
// place, or an output past 2^64 elements.
Result<PyRef> fold_onto(PyObject* args, PyObject* kwargs);

// _fold_band(patches, out_ptr, c, image, patch, stride, window_ptr, dtype, rows, weights, fill):
// image, patch and stride (1 to 3 axes) are the band's canvas; patches = (head_ptr, tail_ptr,
// split): its grid rows [0, split) ([split·grid_w][c][*patch], grid_w the patches of a grid row
// or slab) at head_ptr, the others at tail_ptr; the output at out_ptr holds lines rows = (first,
// stop) of the canvas, [c][stop − first][..]. weights = (weights_ptr, period): line (plane) y
// divided by line (y − first) mod period of the weights ([period][..]), fill where that weight is
// 0; weights_ptr 0 for the sums alone, window_ptr 0 for no window.
Result<PyRef> fold_band(PyObject* args, PyObject* kwargs);

// _fold_columns(columns_ptr, out_ptr, images, channels, image, kernel, stride, padding, dtype):
// the fold of columns stored [image][channel][ki][kj][patch], as torch's unfold lays them out,
// onto [image][channel][h][w]; image, kernel, stride and padding pairs.
Result<PyRef> fold_columns(PyObject* args, PyObject* kwargs);

// _coverage(out_ptr, image, patch, stride, window_ptr, dtype). Checks, in this order: that image,
// patch and stride have the same number of axes; the map's length n1·..·nn and the window's
// p1·..·pn for 64-bit overflow; `dtype` ("f32" or "f64"); strides of at least 1 and patches of at
// least 1 inside the image. Then overwrites the map at `out_ptr` with the summed weights of the
// window at `window_ptr` (patch counts without one), in the fold's summation order.
Result<PyRef> coverage(PyObject* args, PyObject* kwargs);

// _divide(out_ptr, c, n, channel_stride, weights_ptr, dtype, fill): divides c runs of n elements,
// channel_stride apart, by the n weights, fill where a weight is 0.
Result<PyRef> divide(PyObject* args, PyObject* kwargs);

// _unfold(image_ptr, patches_ptr, l, c, image, patch, stride, itemsize) and _unfold_streamed (the
// same). Checks, in this order: that image, patch and stride have the same number of axes;
// `itemsize` (1, 2, 4, 8 or 16 bytes); the image's bytes c·n1·..·nn·itemsize and the patches'
// l·c·p1·..·pn·itemsize for 64-bit overflow; strides of at least 1 and patches of at least 1
// inside the image; `l` equal to the grid's patch count; a split of at most l. Then copies every
// patch of the image at `image_ptr` ([c][n1]..[nn]) to patches_ptr ([l][c][p1]..[pn]), or, given
// as (head_ptr, tail_ptr, split), patches [0, split) to head_ptr and the rest to tail_ptr, in the
// grid's C order. _unfold_streamed writes the patches past the caches even when they would fit
// (see kernel::UnfoldStores), for a caller that reads them back only after writing many more.
Result<PyRef> unfold(PyObject* args, PyObject* kwargs);
Result<PyRef> unfold_streamed(PyObject* args, PyObject* kwargs);

// _overlap_add_frames(frames_ptr, out_ptr, signals, frame_length, frames, hop, window_ptr, dtype)
// and _overlap_add_transposed(the same): the frames at frames_ptr are [frames][signals]
// [frame_length] for the first and [signals][frame_length][frames] (as scipy lays them out) for
// the second; the output at out_ptr, [signals][(frames − 1)·hop + frame_length], is overwritten
// with their overlap-add, each sample k of a frame times window[k], in the fold's summation order.
Result<PyRef> overlap_add_frames(PyObject* args, PyObject* kwargs);
Result<PyRef> overlap_add_transposed(PyObject* args, PyObject* kwargs);
// _overlap_add_strided(the same, steps): frames anywhere in memory, signal s's frame j's sample k
// at frames_ptr plus s·steps[0] + j·steps[1] + k·steps[2] elements (steps a triple, any of them
// 0), as a NumPy view with non-negative strides lays them out (librosa's frames among them). The
// frames' span is checked against 64 bits like every other size.
Result<PyRef> overlap_add_strided(PyObject* args, PyObject* kwargs);

// _zero_fill(out_ptr, nbytes): zeroes the buffer on the pool's threads.
Result<PyRef> zero_fill(PyObject* args, PyObject* kwargs);

// _thread_count(): the number of threads of the process-wide pool, starting it if it is not
// running.
Result<PyRef> thread_count();

// _address(buffer): the address of a C-contiguous buffer's first byte.
Result<PyRef> address(PyObject* buffer);

}  // namespace quilt::binding::entries
