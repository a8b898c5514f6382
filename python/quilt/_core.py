"""The one place that calls the native core.

``_quilt_native.fold_add`` takes raw addresses and trusts them, so it is reached only through
`fold_images`, with arrays that ``quilt._validate`` has already checked and laid out.
"""

from __future__ import annotations

import numpy as np

import _quilt_native

from quilt._validate import Grid

_DTYPE_NAMES = {np.dtype(np.float32): "f32", np.dtype(np.float64): "f64"}


def fold_images(patches: np.ndarray, out: np.ndarray, grid: Grid,
                window: np.ndarray | None) -> None:
    """Overwrites each out[i] (C, *image) with the fold of patches[i] (L, C, *patch) on `grid`.

    Preconditions (checked by quilt._validate): both arrays C-contiguous, aligned, of the same
    native float32/float64 dtype; L equal to the grid's size; window (*patch) of that dtype or
    None; out shares no memory with the others. One native call per image: each call already
    spreads its rows over every pool thread, and the images of a batch are usually few.
    """
    images, count, channels = patches.shape[:3]
    dtype_name = _DTYPE_NAMES[patches.dtype]
    window_address = None if window is None else window.ctypes.data
    # Addresses are computed rather than taken from per-image views: the arrays are contiguous,
    # and the references held here keep the memory alive while the call runs without the GIL.
    patches_address, patches_step = patches.ctypes.data, patches.strides[0]
    out_address, out_step = out.ctypes.data, out.strides[0]
    stride = grid.core_stride
    if grid.axes == 3:
        image, patch = grid.image, grid.patch
        for index in range(images):
            _quilt_native._fold(patches_address + index * patches_step,
                                out_address + index * out_step, count, channels, image, patch,
                                stride, window_address, dtype_name)
        return
    # A signal of n samples is, element for element, an image of one row of n.
    (height, width), (patch_h, patch_w), (stride_h, stride_w) = (
        ((1, *grid.image), (1, *grid.patch), (1, *stride)) if grid.axes == 1
        else (grid.image, grid.patch, stride))
    for index in range(images):
        # Looked up at each call, not imported by name, so that a test can put a spy there.
        _quilt_native.fold_add(patches_address + index * patches_step,
                               out_address + index * out_step,
                               count, channels, patch_h, patch_w, height, width,
                               stride_h, stride_w, window_address, dtype_name)
