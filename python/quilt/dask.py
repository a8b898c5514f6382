"""fold and reconstruct for patches larger than memory, as lazy Dask arrays.

``quilt.dask.fold`` and ``quilt.dask.reconstruct`` take a ``dask.array`` of patches
``(..., L, C, ph, pw)`` (signals ``(..., L, C, pn)`` and volumes ``(..., L, C, pd, ph, pw)`` alike,
in bands along their first axis) (read from Zarr with ``dask.array.from_zarr``, say, in any chunking along
L) and return a lazy ``(..., C, h, w)`` array in bands of image rows, which ``dask.array.to_zarr``
writes chunk by chunk. The results are bit-identical to ``quilt.fold`` and ``quilt.reconstruct``
of the same data, whatever the scheduler, the number of workers and the chunking.

How: each band of rows is computed by one task, which folds exactly the grid rows of patches that
reach into the band onto a canvas of its own (the image rows those grid rows span, full width)
with one native call, and keeps the band's rows. Every pixel of the band is therefore summed,
completely and in the usual order (decreasing patch number), inside one call, as in
``quilt.fold``; no pixel's sum is ever split between tasks and added up later. A task holds only
the patches of its grid rows, its canvas and its band, so memory per task is bounded by the band
height, not by the image.

>>> import dask.array as da, numpy as np, quilt, quilt.dask
>>> patches = da.from_array(np.ones((49, 3, 16, 16)), chunks=(10, 3, 16, 16))
>>> image = quilt.dask.fold(patches, (64, 64), stride=8, band_rows=16)
>>> image.chunks
((3,), (16, 16, 16, 16), (64,))
>>> bool((image.compute() == quilt.fold(patches.compute(), (64, 64), stride=8)).all())
True

Failures: every task checks the chunks it reads against the shape and dtype the array declares
(a ValueError naming the chunk otherwise) before its native call, and a failure of the native core
is raised as ``quilt.NativeError`` (a RuntimeError), which every scheduler reports. A failed
``to_zarr`` leaves each band of the store either complete or unwritten.

Progress: ``with dask.diagnostics.ProgressBar(): dask.array.to_zarr(image, "out.zarr")`` with
the local schedulers; on a ``dask.distributed`` cluster, ``future = client.compute(
image.to_zarr("out.zarr", compute=False)); distributed.progress(future)``.
"""

from __future__ import annotations

import bisect
import math
from dataclasses import dataclass
from typing import Any

try:
    import dask
    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph
    from dask.utils import parse_bytes
except ImportError as error:  # the dask extra is optional; say how to get it
    raise ImportError(f"quilt.dask needs Dask ({error}); install it with: "
                      f"pip install 'quilt-fold[dask]'") from error

import numpy as np
from numpy.typing import ArrayLike

from quilt import _validate
from quilt._reconstruction import band_rows, canvas_grid, grid_rows_reaching

__all__ = ["fold", "reconstruct"]



def fold(patches: da.Array, image_size: tuple[int, int], stride: int | tuple[int, int] = 1, *,
         window: ArrayLike | None = None, band_rows: int | None = None) -> da.Array:
    """``quilt.fold`` of a Dask array of patches, as a lazy Dask array in bands of image rows.

    Parameters
    ----------
    patches
        A ``dask.array.Array`` ``(..., L, C, ph, pw)`` of float32 or float64, in any chunking
        along L (and the batch axes); chunks along C, ph or pw are merged into one. Its chunk
        sizes must be known (not NaN). Each band's task reads only the chunks that hold its
        patches, so chunks of at most a band's worth of patches keep the memory per task low.
    image_size, stride, window
        As for ``quilt.fold``; the window is small and is computed (if lazy) and checked at once.
    band_rows
        Image rows per output chunk (the last band may be shorter); a value above h gives one
        band. The default is the most rows that keep the band within Dask's
        ``array.chunk-size`` (128 MiB unless configured) and the task's whole working set (its
        patches, counted twice as they may come from several chunks, its canvas and its band)
        within four times that, rounded down to a multiple of the vertical stride; at least
        one row. Heavily overlapping patches thus give lower bands. Pass a smaller value for
        more tasks than that gives (parallelism on a cluster), or the row chunk of the Zarr
        array you will write into.

    Returns
    -------
    A lazy ``(..., C, h, w)`` array of the patches' dtype (native byte order), chunked
    ``(1, ..., 1, C, band_rows, w)``: one task per band and image, each writing one chunk, so
    ``dask.array.to_zarr`` stores it without locks. Computed, it equals ``quilt.fold`` of the
    same patches bit for bit.

    Every argument is checked here, when the graph is built, with the messages of quilt.fold;
    nothing is computed until the result is.
    """
    return _graph(_checked(patches, image_size, stride, window, band_rows), reconstruct=False,
                  fill=0.0)


def reconstruct(patches: da.Array, image_size: tuple[int, int],
                stride: int | tuple[int, int] = 1, *, window: ArrayLike | None = None,
                fill: float = 0.0, band_rows: int | None = None) -> da.Array:
    """``quilt.reconstruct`` of a Dask array of patches: the windowed sum of each pixel divided
    by the window weights covering it, ``fill`` where none does; lazy, in bands of image rows.

    Arguments and result as for `fold`. Each band's weights are computed in its own task, from
    the same grid rows and in the same order as its sums, so the result equals
    ``quilt.reconstruct`` bit for bit, ``fill`` included.
    """
    # quilt.reconstruct checks the fill after the other arguments; so does this.
    checked = _checked(patches, image_size, stride, window, band_rows)
    fill_value = _validate.fill_value(fill)
    return _graph(checked, reconstruct=True, fill=fill_value)


# --- checking -------------------------------------------------------------------------------


@dataclass(frozen=True, slots=True)
class _Checked:
    patches: da.Array  # (..., L, C, ph, pw), one chunk along C, ph and pw
    sizes: _validate.FoldShape
    window: np.ndarray | None
    band_rows: int


def _checked(patches: Any, image_size: Any, stride: Any, window: Any, band_rows: Any
             ) -> _Checked:
    if not isinstance(patches, da.Array):
        raise TypeError(f"patches: expected a dask.array.Array, got {type(patches).__name__}; "
                        f"for an array in memory use quilt.fold, or wrap it with "
                        f"dask.array.from_array(patches, chunks=...)")
    _validate.float_elements(patches.dtype, "patches")
    if any(math.isnan(extent) for extent in patches.shape):
        raise ValueError(f"patches: the chunk sizes are unknown (shape {patches.shape}), as after "
                         f"boolean indexing; call patches.compute_chunk_sizes() first")
    sizes = _validate.fold_shape(patches.shape, patches.dtype, image_size, stride, window)
    axes = sizes.grid.axes
    _, window_core = _validate.window_array(window, sizes.grid.patch, sizes.dtype)
    if band_rows is None:
        rows = _default_band_rows(sizes, patches.shape[-(axes + 1)])
    else:
        rows = min(_validate.positive_int(band_rows, "band_rows"), sizes.grid.image[0])
    # A patch must be in one piece for the native call; merging these axes never touches L.
    merged = {axis: -1 for axis in range(patches.ndim - axes - 1, patches.ndim)
              if patches.numblocks[axis] > 1}
    if merged:
        patches = patches.rechunk(merged)
    return _Checked(patches, sizes, window_core, rows)


def _default_band_rows(sizes: _validate.FoldShape, channels: int) -> int:
    limit = parse_bytes(dask.config.get("array.chunk-size"))
    grid_h, slab = sizes.grid.shape[0], math.prod(sizes.grid.shape[1:])
    patch_h, patch_elements = sizes.grid.patch[0], math.prod(sizes.grid.patch)
    height, row_elements = sizes.grid.image[0], math.prod(sizes.grid.image[1:])
    stride_h = sizes.grid.core_stride[0]
    item = sizes.dtype.itemsize
    # A "row" is a row of an image, a plane of a volume: bands run along the first axis.
    row_bytes = channels * row_elements * item
    grid_row_bytes = slab * channels * patch_elements * item

    def fits(rows: int) -> bool:
        # The most grid rows any band of `rows` image rows reaches into.
        reached = min(grid_h, (rows + patch_h - 2) // stride_h + 1)
        canvas = (reached - 1) * stride_h + patch_h
        working = (2 * reached * grid_row_bytes + (canvas + rows) * row_bytes
                   + canvas * row_elements * item)
        return rows * row_bytes <= limit and working <= 4 * limit

    low, high = 1, height  # the largest fitting count, by bisection; at least one row
    while low < high:
        middle = (low + high + 1) // 2
        if fits(middle):
            low = middle
        else:
            high = middle - 1
    # Whole multiples of the stride start every band at a grid row, so every band reads the same
    # number of grid rows.
    if low > stride_h:
        low -= low % stride_h
    return low


# --- the graph ------------------------------------------------------------------------------


@dataclass(frozen=True, slots=True)
class _Geometry:
    """What every band task of one image needs besides its patches."""

    channels: int
    patch: tuple[int, ...]
    stride: tuple[int, ...]  # as given, uncapped
    rest: tuple[int, ...]  # the image's extent along the axes after the first
    dtype: np.dtype  # of the result, native byte order; the chunks may hold either byte order
    reconstruct: bool
    fill: float


@dataclass(frozen=True, slots=True)
class _Piece:
    """What the graph promises about one input chunk, and the part of it a band takes."""

    image: tuple[int, ...]  # the image's index in the batch, () without batch axes
    chunk: int  # the chunk's number along L
    first: int  # the chunk's first patch number within its image
    shape: tuple[int, ...]  # (patches, C, ph, pw) as declared by the array's chunks
    start: int  # the band takes patches [start, stop) of the chunk, counted within it
    stop: int


@dataclass(frozen=True, slots=True)
class _Band:
    first_row: int  # image rows [first_row, stop_row) of the band
    stop_row: int
    grid_lo: int  # grid rows [grid_lo, grid_hi) of the patches it receives
    grid_hi: int


def _graph(checked: _Checked, *, reconstruct: bool, fill: float) -> da.Array:
    patches, sizes = checked.patches, checked.sizes
    axes = sizes.grid.axes
    *batch, _, channels = patches.shape[:-axes]
    height, rest = sizes.grid.image[0], sizes.grid.image[1:]
    rows = checked.band_rows
    starts = range(0, height, rows)
    bands = [(start, min(start + rows, height)) for start in starts]
    row_chunks = tuple(stop - start for start, stop in bands)
    geometry = _Geometry(channels, sizes.grid.patch, sizes.grid.stride, rest, sizes.dtype,
                         reconstruct, fill)
    token = tokenize(patches, sizes.grid.image, sizes.grid.stride, checked.window, rows,
                     reconstruct, fill)
    window_key = None
    if checked.window is not None:
        # One copy of the window in the graph, shared by every task, not one per task.
        window_key = f"quilt-window-{token}"

    images: list[da.Array] = []
    for index in np.ndindex(*batch):
        image = patches[index] if batch else patches
        images.append(_image_graph(image, index, sizes, geometry, bands, row_chunks, window_key,
                                   checked.window, f"{token}-{len(images)}"))
    if not batch:
        return images[0]
    if not images:  # a batch axis of length 0
        return da.zeros(sizes.result_shape, dtype=sizes.dtype,
                        chunks=(1,) * len(batch) + ((channels,), row_chunks,
                                                    *((extent,) for extent in rest)))
    return _stack(images, tuple(batch))


def _stack(images: list[da.Array], batch: tuple[int, ...]) -> da.Array:
    # Stacking axis by axis keeps one chunk per image; a reshape of a flat stack could merge them.
    if len(batch) == 1:
        return da.stack(images)
    step = len(images) // batch[0]
    return da.stack([_stack(images[i:i + step], batch[1:]) for i in range(0, len(images), step)])


def _image_graph(patches: da.Array, image_index: tuple[int, ...], sizes: _validate.FoldShape,
                 geometry: _Geometry, bands: list[tuple[int, int]], row_chunks: tuple[int, ...],
                 window_key: str | None, window: np.ndarray | None, token: str) -> da.Array:
    # Patches per grid row (per grid slab of a volume): the grid's size after its first axis.
    grid_w = math.prod(sizes.grid.shape[1:])
    name = f"quilt-{'reconstruct' if geometry.reconstruct else 'fold'}-{token}"
    offsets = [0]
    for extent in patches.chunks[0]:
        offsets.append(offsets[-1] + extent)
    layer: dict[Any, Any] = {}
    if window_key is not None:
        layer[window_key] = window
    for number, (first_row, stop_row) in enumerate(bands):
        grid_lo, grid_hi = grid_rows_reaching(sizes.grid.shape[0], geometry.patch[0],
                                              geometry.stride[0], first_row, stop_row)
        lo, hi = grid_lo * grid_w, grid_hi * grid_w
        pieces = []
        # The chunks along L that hold patches [lo, hi), each cut to its share by the band's
        # task, after it has checked the whole chunk against what the graph declares.
        for chunk in range(max(0, bisect.bisect_right(offsets, lo) - 1),
                           bisect.bisect_left(offsets, hi)):
            start, stop = max(lo, offsets[chunk]), min(hi, offsets[chunk + 1])
            if start >= stop:
                continue
            declared = (offsets[chunk + 1] - offsets[chunk], geometry.channels, *geometry.patch)
            piece = _Piece(image_index, chunk, offsets[chunk], declared,
                           start - offsets[chunk], stop - offsets[chunk])
            pieces.append((_checked_piece, (patches.name, chunk, *(0,) * (len(geometry.patch) + 1)),
                           piece,
                           geometry.dtype))
        band = _Band(first_row, stop_row, grid_lo, grid_hi)
        layer[(name, 0, number, *(0,) * len(geometry.rest))] = (_band_task, pieces, window_key,
                                                                geometry, band)
    # The stubs do not count da.Array as a DaskCollection, which it is at run time.
    graph = HighLevelGraph.from_collections(name, layer,
                                            dependencies=[patches])  # type: ignore[list-item]
    meta = np.empty((0,) * (len(geometry.patch) + 1), dtype=geometry.dtype)
    return da.Array(graph, name, ((geometry.channels,), row_chunks,
                                  *((extent,) for extent in geometry.rest)),
                    meta=meta)


# --- one band -------------------------------------------------------------------------------


def _checked_piece(block: Any, piece: _Piece, dtype: np.dtype) -> np.ndarray:
    """The band's share of one input chunk, once the chunk is seen to hold what the graph
    declares.

    The graph, the canvas and the native call are all sized from the declared chunks; a chunk
    that holds something else (a function given to ``map_blocks`` without ``chunks=`` or
    ``dtype=`` that changed its block) would be read with the wrong sizes.
    """
    array = np.asarray(block)
    last = piece.first + piece.shape[0] - 1
    where = (f"patches: chunk {piece.chunk} along L (patches {piece.first} to {last}"
             + (f" of image {piece.image})" if piece.image else ")"))
    if array.shape != piece.shape:
        raise ValueError(f"{where} holds an array of shape {array.shape}, but the array's chunks "
                         f"declare {piece.shape}; a function that changes the shape of its blocks "
                         f"must say so (map_blocks(..., chunks=...))")
    if array.dtype.kind != "f" or array.dtype.newbyteorder("=") != dtype:
        raise ValueError(f"{where} holds {array.dtype} elements, but the array declares {dtype}; "
                         f"a function that changes the dtype of its blocks must say so "
                         f"(map_blocks(..., dtype=...))")
    if (piece.start, piece.stop) == (0, piece.shape[0]):
        return array
    return array[piece.start:piece.stop]


def _band_task(pieces: list[np.ndarray], window: np.ndarray | None, geometry: _Geometry,
               band: _Band) -> np.ndarray:
    """The band's rows of the image: the fold of its grid rows of patches (the pieces, in patch
    order) on a canvas of the image rows they span, or their reconstruction."""
    channels, rest, dtype = geometry.channels, geometry.rest, geometry.dtype
    grid_rows = band.grid_hi - band.grid_lo
    fill = geometry.fill if geometry.reconstruct else None
    if grid_rows == 0:  # rows between or below the grid: nothing lands on them
        return np.full((channels, band.stop_row - band.first_row, *rest),
                       0.0 if fill is None else fill, dtype)

    patches = pieces[0] if len(pieces) == 1 else np.concatenate(pieces, axis=0)
    del pieces  # the views into the input chunks; the concatenation holds what is needed
    patches = _validate.core_layout(patches)
    canvas = canvas_grid(grid_rows, geometry.patch, geometry.stride, rest)
    # The native call trusts these sizes: whatever the pieces were, it gets exactly the band's
    # grid rows of whole patches of the declared dtype, or nothing.
    expected = (canvas.count, channels, *geometry.patch)
    if patches.shape != expected or patches.dtype != dtype:
        raise ValueError(f"patches: the band of image rows {band.first_row} to "
                         f"{band.stop_row - 1} received {patches.dtype} patches of shape "
                         f"{patches.shape}, expected {dtype} of shape {expected}")
    return band_rows(patches, band.grid_lo, canvas, window, band.first_row, band.stop_row,
                     fill=fill)
