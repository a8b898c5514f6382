// The private overlap-add callables: frames laid out frame by frame, [frame][signal][offset]
// (_overlap_add_frames), or stored transposed, [signal][offset][frame], as librosa and scipy lay
// them out (_overlap_add_transposed).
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

}  // namespace quilt::binding
