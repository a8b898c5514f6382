// The private overlap-add callables: frames laid out frame by frame, [frame][signal][offset]
// (_overlap_add_frames), stored transposed, [signal][offset][frame], as scipy lays them out
// (_overlap_add_transposed), or anywhere with steps given (_overlap_add_strided).
#pragma once

#include <Python.h>

namespace quilt::binding {

// _overlap_add_frames(frames_ptr, out_ptr, signals, frame_length, frames, hop, window_ptr, dtype)
// and _overlap_add_transposed(the same), METH_VARARGS | METH_KEYWORDS.
//
// The frames at frames_ptr are [frames][signals][frame_length] for the first and [signals]
// [frame_length][frames] for the second; the output at out_ptr, [signals][(frames − 1)·hop +
// frame_length], is overwritten with their overlap-add, each sample k of a frame times window[k]
// (window_ptr 0 for no window), in the fold's summation order. Every size is checked (a
// ValueError before any memory is touched); the addresses are trusted as the other private
// entries trust theirs. Returns None, or NULL with the error indicator set; called with the
// interpreter lock held, released while the sums are computed.
PyObject* overlap_add_frames_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
PyObject* overlap_add_transposed_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

// _overlap_add_strided(frames_ptr, out_ptr, signals, frame_length, frames, hop, window_ptr, dtype,
// steps), METH_VARARGS | METH_KEYWORDS: the same for frames anywhere in memory, signal s's frame
// j's sample k at frames_ptr plus s·steps[0] + j·steps[1] + k·steps[2] elements (steps a
// triple, any of them 0), as a NumPy view with non-negative strides lays them out (librosa's
// frames among them). The frames' span is checked against 64 bits like every other size.
PyObject* overlap_add_strided_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace quilt::binding
