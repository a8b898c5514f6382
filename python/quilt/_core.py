"""The one place that calls the native core.

``_quilt_native``'s entries take raw addresses and trust them, so they are reached only through
the functions here, with arrays that ``quilt._validate`` has already checked and laid out.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

import _quilt_native

_DTYPE_NAMES = {np.dtype(np.float32): "f32", np.dtype(np.float64): "f64"}


def fold_images(patches: np.ndarray, out: np.ndarray, stride: tuple[int, int],
                window: np.ndarray | None) -> None:
    """Overwrites each out[i] (C, h, w) with the fold of patches[i] (L, C, ph, pw).

    Preconditions (checked by quilt._validate): both arrays C-contiguous, aligned, of the same
    native float32/float64 dtype; L equal to the grid's size; window (ph, pw) of that dtype or
    None; out shares no memory with the others. One native call per image: each call already
    spreads its rows over every pool thread, and the images of a batch are usually few.
    """
    images, count, channels, patch_h, patch_w = patches.shape
    _, _, height, width = out.shape
    stride_h, stride_w = stride
    dtype_name = _DTYPE_NAMES[patches.dtype]
    window_address = None if window is None else window.ctypes.data
    # Addresses are computed rather than taken from per-image views: the arrays are contiguous,
    # and the references held here keep the memory alive while the call runs without the GIL.
    patches_address, patches_step = patches.ctypes.data, patches.strides[0]
    out_address, out_step = out.ctypes.data, out.strides[0]
    for index in range(images):
        # Looked up at each call, not imported by name, so that a test can put a spy there.
        _quilt_native.fold_add(patches_address + index * patches_step,
                               out_address + index * out_step,
                               count, channels, patch_h, patch_w, height, width,
                               stride_h, stride_w, window_address, dtype_name)


def fold_rows(patches: np.ndarray, out: np.ndarray, image: tuple[int, ...],
              stride: tuple[int, ...], window: np.ndarray | None,
              rows: tuple[int, int] | None = None) -> None:
    """Overwrites each out[i] with the fold of patches[i] (L, C, *patch) onto an image of size
    `image` (1 to 3 axes), or with its range rows = (first, stop) of the first axis: out is
    (images, C, stop - first, *image[1:]), or (images, C, *image) for rows None.

    Preconditions as for fold_images; stride as the core takes it (Grid.core_stride).
    """
    _per_image(lambda: _quilt_native._fold, patches, out, image, stride, window, (), rows)


def reconstruct_rows(patches: np.ndarray, out: np.ndarray, image: tuple[int, ...],
                     stride: tuple[int, ...], window: np.ndarray | None, fill: float,
                     rows: tuple[int, int] | None = None) -> None:
    """As fold_rows, each image divided by the summed window weights of each of its pixels,
    `fill` where they are 0: every out[i] is complete when its native call returns."""
    _per_image(lambda: _quilt_native._reconstruct, patches, out, image, stride, window, (fill,),
               rows)


def _per_image(entry: Callable[[], Any], patches: np.ndarray, out: np.ndarray,
               image: tuple[int, ...], stride: tuple[int, ...], window: np.ndarray | None,
               extra: tuple[float, ...], rows: tuple[int, int] | None) -> None:
    images, count, channels, *patch = patches.shape
    dtype_name = _DTYPE_NAMES[patches.dtype]
    window_address = None if window is None else window.ctypes.data
    patches_address, patches_step = patches.ctypes.data, patches.strides[0]
    out_address, out_step = out.ctypes.data, out.strides[0]
    image, patch_size, steps = tuple(image), tuple(patch), tuple(stride)
    for index in range(images):
        # The entry is looked up at each call, so that a test can put a spy there.
        entry()(patches_address + index * patches_step, out_address + index * out_step, count,
                channels, image, patch_size, steps, window_address, dtype_name, *extra, rows)
