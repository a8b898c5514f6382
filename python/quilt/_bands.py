"""The window weights on every pixel (quilt.coverage), and the bands of rows that quilt.dask and
quilt.sliding_window compute an image in.

The averages themselves are the native core's: it divides each pixel by exactly the weights its
sum carries, summed in the fold's order as summed_weights sums them.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from quilt import _core
from quilt._errors import native_failures_as_errors
from quilt._geometry import Grid

__all__ = ["band_rows", "summed_weights"]


def summed_weights(layout: Grid, window: np.ndarray | None, dtype: np.dtype
                   ) -> NDArray[np.floating[Any]]:
    """The summed window weights of every pixel, in the fold's summation order: each pixel the
    sum from +0.0, in decreasing patch number, of the window values the patches covering it lay
    there (1 each without a window), computed natively in time proportional to the image."""
    weights = np.empty(layout.image, dtype)
    _core.coverage_map(weights, layout.patch, layout.core_stride, window)
    return weights


# --- bands of rows ----------------------------------------------------------------------------
#
# quilt.dask and quilt.sliding_window compute an image band by band. A band's rows get their
# complete sums from one native call over exactly the grid rows of patches that reach into it,
# folded onto a canvas of the image rows those grid rows span: every pixel is then summed in the
# usual order (decreasing patch number) inside one call, as quilt.fold sums it, and no pixel's
# sum is split between calls and added up later (which would round differently).


def band_rows(patches: np.ndarray, grid_lo: int, canvas: Grid, window: np.ndarray | None,
              first_row: int, stop_row: int, *, fill: float | None) -> np.ndarray:
    """Image rows [first_row, stop_row) as a new (C, rows, w) array, from `patches`
    (n * grid_w, C, ph, pw), exactly the grid rows [grid_lo, grid_lo + n) that reach them (C
    contiguous, native byte order), laid on `canvas` (the grid of n rows, see canvas_grid).

    With `fill` None, the fold's sums; otherwise the reconstruction: divided by the canvas's
    summed weights, `fill` where they are 0. Only the band's rows are computed.
    """
    channels, rest, dtype = patches.shape[1], canvas.image[1:], patches.dtype
    top = grid_lo * canvas.stride[0]  # the canvas's first row in the image
    count = stop_row - first_row
    # The band's rows that lie on the canvas; the others no patch reaches.
    lo, hi = max(first_row - top, 0), min(stop_row - top, canvas.image[0])
    inside = (lo, hi) == (first_row - top, stop_row - top)
    if inside:  # computed in place
        result = np.empty((channels, count, *rest), dtype)
        out = result.reshape(1, channels, count, *rest)
    else:
        result = np.full((channels, count, *rest), 0.0 if fill is None else fill, dtype)
        out = np.empty((1, channels, max(hi - lo, 0), *rest), dtype)
    if lo < hi:
        core = patches.reshape(1, *patches.shape)
        with native_failures_as_errors():
            if fill is None:
                _core.fold_rows(core, out, canvas.image, canvas.core_stride, window, (lo, hi))
            else:
                _core.reconstruct_rows(core, out, canvas.image, canvas.core_stride, window, fill,
                                       (lo, hi))
    if not inside and lo < hi:
        result[:, lo + top - first_row:hi + top - first_row] = out[0]
    return result
