"""The window weights on every pixel, and the division by them that turns a fold into an average.

Shared by quilt.reconstruct, quilt.coverage and quilt.dask's band tasks, so that each divides by
exactly the weights its sums carry.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from quilt import _core, _validate
from quilt._errors import native_failures_as_errors

__all__ = ["band_rows", "canvas_grid", "divide_by_weights", "grid_rows_reaching", "rows_of",
           "summed_weights"]

def summed_weights(layout: _validate.Grid, window: np.ndarray | None, dtype: np.dtype
                   ) -> NDArray[np.floating[Any]]:
    """The summed window weights of every pixel, in the fold's summation order: each pixel the
    sum from +0.0, in decreasing patch number, of the window values the patches covering it lay
    there (1 each without a window), computed natively in time proportional to the image."""
    weights = np.empty(layout.image, dtype)
    _core.coverage_map(weights, layout.patch, layout.core_stride, window)
    return weights


def divide_by_weights(sums: np.ndarray, weights: np.ndarray, fill: float) -> None:
    """Turns `sums` (..., h, w) into averages in place: each pixel divided by its weight (h, w),
    `fill` where the weight is 0."""
    covered = weights != 0
    np.divide(sums, weights, out=sums, where=covered)
    np.copyto(sums, fill, where=~covered)


# --- bands of rows ----------------------------------------------------------------------------
#
# quilt.dask and quilt.sliding_window compute an image band by band. A band's rows get their
# complete sums from one native call over exactly the grid rows of patches that reach into it,
# folded onto a canvas of the image rows those grid rows span: every pixel is then summed in the
# usual order (decreasing patch number) inside one call, as quilt.fold sums it, and no pixel's
# sum is split between calls and added up later (which would round differently).


def grid_rows_reaching(grid_h: int, patch_h: int, stride_h: int, first_row: int, stop_row: int
                       ) -> tuple[int, int]:
    """The grid rows [lo, hi) whose patches reach into image rows [first_row, stop_row)."""
    # Grid row g spans image rows [g * sh, g * sh + ph).
    lo = max(0, -(-(first_row - patch_h + 1) // stride_h))
    hi = min(grid_h, (stop_row - 1) // stride_h + 1)
    return lo, max(lo, hi)


def canvas_grid(grid_rows: int, patch: tuple[int, int], stride: tuple[int, int], width: int
                ) -> _validate.Grid:
    """The grid of a canvas that holds `grid_rows` grid rows of patches, full width."""
    return _validate.Grid(((grid_rows - 1) * stride[0] + patch[0], width), patch, stride)


def band_rows(patches: np.ndarray, grid_lo: int, canvas: _validate.Grid, window: np.ndarray | None,
              first_row: int, stop_row: int, *, fill: float | None,
              weights: np.ndarray | None = None) -> np.ndarray:
    """Image rows [first_row, stop_row) as a new (C, rows, w) array, from `patches`
    (n * grid_w, C, ph, pw), exactly the grid rows [grid_lo, grid_lo + n) that reach them (C
    contiguous, native byte order), laid on `canvas` (the grid of n rows, see canvas_grid).

    With `fill` None, the fold's sums; otherwise the reconstruction: divided by the canvas's
    summed weights (`weights`, or computed here), `fill` where they are 0.
    """
    channels = patches.shape[1]
    out = np.empty((1, channels, *canvas.image), patches.dtype)
    with native_failures_as_errors():
        _core.fold_images(patches.reshape(1, *patches.shape), out, canvas, window)
    top = grid_lo * canvas.stride[0]  # the canvas's first row in the image
    result = rows_of(out[0], first_row - top, stop_row - first_row)
    del out
    if fill is not None:
        if weights is None:
            weights = summed_weights(canvas, window, patches.dtype)
        divide_by_weights(result, rows_of(weights, first_row - top, stop_row - first_row), fill)
    return result


def rows_of(canvas: np.ndarray, first: int, count: int) -> np.ndarray:
    """Rows [first, first + count) of `canvas` (..., rows, w) as a new array (or `canvas`
    itself when that is all of it), +0.0 where the canvas has none."""
    lo, hi = max(first, 0), min(first + count, canvas.shape[-2])
    if (lo, hi) == (0, canvas.shape[-2]) == (first, first + count):
        return canvas
    if (lo, hi) == (first, first + count):
        return canvas[..., lo:hi, :].copy()
    result = np.zeros((*canvas.shape[:-2], count, canvas.shape[-1]), canvas.dtype)
    if lo < hi:
        result[..., lo - first:hi - first, :] = canvas[..., lo:hi, :]
    return result
