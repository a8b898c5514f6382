"""The window weights on every pixel, and the division by them that turns a fold into an average.

Shared by quilt.reconstruct, quilt.coverage and quilt.dask's band tasks, so that each divides by
exactly the weights its sums carry.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import NDArray

from quilt import _validate

__all__ = ["divide_by_weights", "summed_weights"]

# A sum of k ones is exact in float32 up to k = 2**24 and in float64 up to 2**53; up to there the
# patch counts can be computed as integers and still equal the fold's sums bit for bit.
_EXACT_COUNT_LIMIT = {np.dtype(np.float32): 2**24, np.dtype(np.float64): 2**53}


def summed_weights(layout: _validate.Grid, window: np.ndarray | None, dtype: np.dtype
                   ) -> NDArray[np.floating[Any]]:
    """The summed window weights of every pixel, in the fold's summation order."""
    (grid_h, grid_w), (patch_h, patch_w) = layout.shape, layout.patch
    stride_h, stride_w = layout.core_stride
    span_h, span_w = (grid_h - 1) * stride_h + 1, (grid_w - 1) * stride_w + 1
    weights = np.zeros(layout.image, dtype)
    if window is None and patch_h * patch_w <= _EXACT_COUNT_LIMIT[dtype]:
        # Patch counts are products of per-row and per-column counts, and exact as integers.
        rows = np.zeros(layout.image[0], np.int64)
        columns = np.zeros(layout.image[1], np.int64)
        for offset in range(patch_h):
            rows[offset:offset + span_h:stride_h] += 1
        for offset in range(patch_w):
            columns[offset:offset + span_w:stride_w] += 1
        np.multiply.outer(rows, columns, out=weights, casting="unsafe")
        return weights
    if window is None:
        window = np.ones(layout.patch, dtype)
    # Window element (ky, kx) of the patch at grid position (gy, gx) lands on pixel
    # (gy * sh + ky, gx * sw + kx). For one pixel, increasing (ky, kx) means decreasing (gy, gx),
    # i.e. decreasing patch number: adding offsets in this order onto zeros repeats the fold's
    # sum term by term.
    for offset_y in range(patch_h):
        band = weights[offset_y:offset_y + span_h:stride_h]
        for offset_x in range(patch_w):
            band[:, offset_x:offset_x + span_w:stride_w] += window[offset_y, offset_x]
    return weights


def divide_by_weights(sums: np.ndarray, weights: np.ndarray, fill: float) -> None:
    """Turns `sums` (..., h, w) into averages in place: each pixel divided by its weight (h, w),
    `fill` where the weight is 0."""
    covered = weights != 0
    np.divide(sums, weights, out=sums, where=covered)
    np.copyto(sums, fill, where=~covered)
