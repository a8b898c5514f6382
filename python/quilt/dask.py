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
is raised as ``quilt.NativeError`` (a RuntimeError), which every scheduler reports. Masked arrays
(``numpy.ma``, ``dask.array.ma``) are refused with a TypeError, when the graph is built or, for
masked chunks the array does not declare, by the task that reads one: their mask would be
ignored. A failed ``to_zarr`` leaves each band of the store either complete or unwritten.

Progress: ``with dask.diagnostics.ProgressBar(): dask.array.to_zarr(image, "out.zarr")`` with
the local schedulers; on a ``dask.distributed`` cluster, ``future = client.compute(
image.to_zarr("out.zarr", compute=False)); distributed.progress(future)``.
"""

from __future__ import annotations

import bisect
import math
import os
import warnings
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any, SupportsIndex

try:
    import dask
    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph
    from dask.utils import parse_bytes
except ImportError as error:  # the dask extra is optional; say how to get it
    raise ImportError(f"quilt.dask needs Dask ({error}); install it with: pip install 'quilt-fold[dask]'") from error

import numpy as np
from numpy.typing import ArrayLike

from quilt import _bands, _calls, _sliding, _validate
from quilt._errors import native_failures_as_errors, public

__all__ = ["fold", "reconstruct", "sliding_window"]


def fold(
    patches: da.Array,
    image_size: SupportsIndex | Sequence[SupportsIndex],
    stride: SupportsIndex | Sequence[SupportsIndex] = 1,
    *,
    window: ArrayLike | None = None,
    band_rows: SupportsIndex | None = None,
) -> da.Array:
    """Fold a Dask array of patches into a lazy Dask array, in bands of image rows.

    The same sum as `quilt.fold`, bit for bit: each band's task folds exactly the grid rows of
    patches that reach into it, in the fold's order, so no pixel's sum is split between tasks.

    Parameters
    ----------
    patches : dask.array.Array
        ``(..., L, C, ph, pw)`` of float32 or float64, in any chunking along L (and the batch
        axes); chunks along C, ph or pw are joined by the task that reads them (into one more
        copy of its patches). Its chunk sizes must be known (not NaN). Each band's task reads
        only the chunks that hold its patches, so chunks of at most a band's worth of patches
        keep the memory per task low. A masked array is refused (a TypeError): pass
        ``dask.array.ma.filled(patches, value)``.
    image_size : int or sequence of int
        As for `quilt.fold`.
    stride : int or sequence of int, default 1
        As for `quilt.fold`.
    window : array_like, optional
        As for `quilt.fold`; the window is small and is computed (if lazy) and checked at once.
    band_rows : int, optional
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
    dask.array.Array
        A lazy ``(..., C, h, w)`` array of the patches' dtype (native byte order), chunked
        ``(1, ..., 1, C, band_rows, w)``: one task per band and image, each writing one chunk,
        so ``dask.array.to_zarr`` stores it without locks.

    Raises
    ------
    TypeError
        For anything that is not a Dask array, and for a masked one.
    ValueError
        For unknown chunk sizes, and for the errors of `quilt.fold`, with its messages, raised
        when the graph is built.

    See Also
    --------
    reconstruct : The weighted average, lazily.
    quilt.fold : The same sum in memory.

    Examples
    --------
    >>> import dask.array as da, numpy as np, quilt, quilt.dask
    >>> patches = da.from_array(np.ones((49, 1, 16, 16)), chunks=(14, 1, 16, 16))
    >>> image = quilt.dask.fold(patches, 64, stride=8, band_rows=32)
    >>> image.chunks
    ((1,), (32, 32), (64,))
    >>> float(image.max().compute())
    4.0
    """
    return _graph(_checked(patches, image_size, stride, window, band_rows), reconstruct=False, fill=0.0)


def reconstruct(
    patches: da.Array,
    image_size: SupportsIndex | Sequence[SupportsIndex],
    stride: SupportsIndex | Sequence[SupportsIndex] = 1,
    *,
    window: ArrayLike | None = None,
    fill: float = 0.0,
    band_rows: SupportsIndex | None = None,
) -> da.Array:
    """Reconstruct a Dask array of patches into a lazy Dask array, in bands of image rows.

    The windowed sum of each pixel divided by the window weights covering it, ``fill`` where none
    does. Each band's weights are computed in its own task, from the same grid rows and in the
    same order as its sums, so the result equals `quilt.reconstruct` bit for bit, ``fill``
    included.

    Parameters
    ----------
    patches : dask.array.Array
        ``(..., L, C, ph, pw)`` of float32 or float64, as for `fold`.
    image_size : int or sequence of int
        As for `quilt.reconstruct`.
    stride : int or sequence of int, default 1
        As for `quilt.reconstruct`.
    window : array_like, optional
        As for `quilt.reconstruct`; computed (if lazy) and checked at once.
    fill : float, default 0.0
        The value of pixels whose weight sum is 0.
    band_rows : int, optional
        Image rows per output chunk, as for `fold`.

    Returns
    -------
    dask.array.Array
        A lazy ``(..., C, h, w)`` array of the patches' dtype, chunked in bands as `fold`'s.

    See Also
    --------
    fold : The sum without the division, lazily.
    quilt.reconstruct : The same average in memory.

    Examples
    --------
    >>> import dask.array as da, numpy as np, quilt, quilt.dask
    >>> image = np.random.default_rng(0).random((1, 64, 64))
    >>> patches = da.from_array(quilt.unfold(image, 16, 8), chunks=(14, 1, 16, 16))
    >>> restored = quilt.dask.reconstruct(patches, 64, stride=8,
    ...                                   window=quilt.window("hann", 16), band_rows=32)
    >>> bool(np.allclose(restored.compute(), image))
    True
    """
    # quilt.reconstruct checks the fill after the other arguments; so does this.
    checked = _checked(patches, image_size, stride, window, band_rows)
    fill_value = _validate.fill_value(fill)
    return _graph(checked, reconstruct=True, fill=fill_value)


@public
def sliding_window(
    fn: Any,
    image: da.Array,
    patch_size: SupportsIndex | Sequence[SupportsIndex],
    stride: SupportsIndex | Sequence[SupportsIndex] | None = None,
    *,
    batch_size: SupportsIndex = 64,
    window: ArrayLike | None = None,
    fill: float = 0.0,
    channel_axis: int | None = _validate.CHANNELS_FIRST_BY_DEFAULT,
    padding: SupportsIndex | Sequence[SupportsIndex] = 0,
    overlap: float | tuple[float, ...] | None = None,
    padding_mode: str = "constant",
    cval: float = 0.0,
    band_rows: SupportsIndex | None = None,
) -> da.Array:
    """Run `quilt.sliding_window` over a Dask array, as a lazy Dask array in bands of rows.

    The result comes in bands along the first spatial axis, bit for bit what
    `quilt.sliding_window` gives.

    Parameters
    ----------
    fn : callable
        As for `quilt.sliding_window`; it must be picklable for a distributed scheduler
        (cloudpickle takes lambdas and closures) and give each patch's output whatever else its
        batch holds.
    image : dask.array.Array
        In `quilt.sliding_window`'s layout, of known chunk sizes, in any chunking; each task
        reads only the rows its band's patches are cut from.
    patch_size, stride : int or sequence of int
        As for `quilt.sliding_window`.
    batch_size : int, default 64
        As for `quilt.sliding_window`; every band's task forms the whole call's batches.
    window, fill : array_like or None, and float
        As for `quilt.sliding_window`.
    channel_axis : {0, -1, None}, default 0
        As for `quilt.sliding_window`.
    padding : int or sequence of int, default 0
        As for `quilt.sliding_window`.
    overlap : float or sequence of float, optional
        As for `quilt.sliding_window`.
    padding_mode, cval : str, default "constant", and float, default 0.0
        As for `quilt.sliding_window`.
    band_rows : int, optional
        Rows per band (each band one task and one chunk of the result; the last may be
        shorter). The default makes bands tall enough that the patches run twice (those that
        reach two bands, and the rest of the batches a band starts and ends in) are about a
        seventh of the patches or fewer; taller, up to a thirty-second of the image, while each
        band's result (all outputs' channels) stays within Dask's ``array.chunk-size``. Outputs
        of many channels can make a band's result larger than that: pass ``band_rows`` to trade
        patches run twice for smaller chunks.

    Returns
    -------
    dask.array.Array
        A lazy array of the result's shape and dtype, chunked one image and one band at a time
        (the channels, and the axes after the first spatial one, whole), which
        ``dask.array.to_zarr`` writes without locks. For several outputs of one scale, their
        structure of such arrays.

    Raises
    ------
    TypeError
        For an image that is not a Dask array, and for a masked one.
    ValueError
        For unknown chunk sizes, for outputs at different scales, and for the errors of
        `quilt.sliding_window`.

    See Also
    --------
    quilt.sliding_window : The same in one process, for any array that slices.

    Notes
    -----
    fn is first run on the grid's last patch alone, on the client, to learn the outputs'
    channels and dtype. Each band's task then runs fn on every batch that holds a patch
    reaching the band, in the batches of the whole call (batch k holds patches max(0, L - (k +
    1) B) to L - k B - 1, as `quilt.sliding_window` forms them), and folds those patches'
    outputs onto the band in the fold's order: a pixel's sum is never split between tasks. A
    failure of the native core is a ``quilt.NativeError`` in the task, which every scheduler
    reports; a worker lost mid-task is retried by the scheduler like any task.

    Examples
    --------
    >>> import dask.array as da, numpy as np, quilt, quilt.dask
    >>> image = da.from_array(np.random.default_rng(0).random((1, 64, 64)), chunks=(1, 16, 64))
    >>> lazy = quilt.dask.sliding_window(lambda batch: batch * 2, image, 16, 8, band_rows=32)
    >>> bool(np.array_equal(lazy.compute(),
    ...                     quilt.sliding_window(lambda batch: batch * 2, image.compute(), 16, 8)))
    True
    """
    if not isinstance(image, da.Array):
        raise TypeError(
            f"image: expected a dask.array.Array, got {type(image).__name__}; for "
            f"an array in memory use quilt.sliding_window"
        )
    if isinstance(image._meta, np.ma.MaskedArray):
        raise TypeError(
            "image: a masked array's mask would be ignored; pass "
            "dask.array.ma.filled(image, value) with the value its masked elements "
            "should have"
        )
    if any(math.isnan(extent) for extent in image.shape):
        raise ValueError(
            f"image: the chunk sizes are unknown (shape {image.shape}); call image.compute_chunk_sizes() first"
        )
    call = _sliding._sliding_call(
        fn,
        image,
        patch_size,
        stride,
        batch_size,
        window,
        fill,
        channel_axis,
        padding,
        None,
        overlap,
        padding_mode,
        cval,
    )
    source = call.source
    task_call = _sliding._band_call(call)
    # The grid's last patch, from its rows: of the first image, or zeros when there is none (fn
    # learns the outputs' kind from it as from any patch).
    grid_h = call.grid.shape[0]
    read_lo, read_hi = _sliding.rows_read(call, grid_h - 1, grid_h)
    if call.images == 0:
        block = np.zeros((source.channels, read_hi - read_lo, *source.spatial[1:]), source.dtype)
    else:
        block = np.asarray(source.sliced_rows(0, read_lo, read_hi))
    outputs = _sliding.probe_outputs(task_call, block, read_lo)
    if len({kind.patch for kind in outputs.kinds}) > 1:
        raise ValueError(
            f"fn: its outputs {list(outputs.keys or ())} come at different scales "
            f"(patches of {[kind.patch for kind in outputs.kinds]}), which bands "
            f"of rows cannot share; compute them with quilt.sliding_window, or one "
            f"output a call"
        )
    output_calls = [
        _sliding.scaled_call(_sliding.outputs_call(call, outputs, which), kind)
        for which, kind in enumerate(outputs.kinds)
    ]
    first_call = output_calls[0]
    if band_rows is None:
        rows = _default_sliding_band_rows(first_call, outputs)
    else:
        rows = min(_validate.positive_int(band_rows, "band_rows"), first_call.spatial[0])
    plans = _sliding.band_plans(call, first_call, rows)
    row_axis = len(call.batch_shape) + (1 if call.channel_axis == 0 else 0)
    shapes = [output_call.result_shape(kind.channels) for output_call, kind in zip(output_calls, outputs.kinds)]
    if call.images == 0:
        return outputs.assembled([da.zeros(shape, dtype=kind.dtype) for shape, kind in zip(shapes, outputs.kinds)])
    images: list[list[da.Array]] = [[] for _ in outputs.kinds]
    for index in range(call.images):
        bands: list[list[da.Array]] = [[] for _ in outputs.kinds]
        for plan in plans:
            block = source.sliced_rows(index, plan.read_lo, plan.read_hi)
            task = dask.delayed(_sliding_band_task, pure=True, nout=len(outputs.kinds))(task_call, outputs, block, plan)
            for which, (shape, kind) in enumerate(zip(shapes, outputs.kinds)):
                band_shape = list(shape[len(call.batch_shape) :])
                band_shape[row_axis - len(call.batch_shape)] = plan.stop_row - plan.first_row
                bands[which].append(
                    da.from_delayed(
                        task[which],
                        tuple(band_shape),
                        dtype=kind.dtype,
                        meta=np.empty((0,) * len(band_shape), kind.dtype),
                    )
                )
        for which in range(len(outputs.kinds)):
            images[which].append(da.concatenate(bands[which], axis=row_axis - len(call.batch_shape)))
    if not call.batch_shape:
        return outputs.assembled([stack[0] for stack in images])
    return outputs.assembled([da.stack(stack).reshape(shape) for stack, shape in zip(images, shapes)])


def _sliding_band_task(call: Any, outputs: Any, block: np.ndarray, plan: Any) -> tuple[np.ndarray, ...]:
    with native_failures_as_errors():
        return tuple(_sliding.sliding_band(call, outputs, np.asarray(block), plan))


def _default_sliding_band_rows(call: Any, outputs: Any) -> int:
    """Bands whose patches run twice are about a seventh of theirs. A band of n grid rows
    runs, besides its own n rows' patches, those of the grid rows it shares with the band above
    (the patch height less one stride, in strides) and the rest of the two batches it starts
    and ends in: half a batch each, on the whole. Beyond that, bands grow to a thirty-second of the image, as long as a
    band's results (every output's channels, in their dtypes) stay within Dask's
    array.chunk-size: many output channels give bands larger than that rather than patches run
    more than once in seven (pass band_rows to choose otherwise)."""
    grid = call.grid
    step, patch_h, height = grid.core_stride[0], grid.patch[0], call.spatial[0]
    grid_w = math.prod(grid.shape[1:])
    shared_rows = -(-max(patch_h - step, 0) // step)
    extra = shared_rows + call.batch_size / grid_w  # in grid rows
    least = max(math.ceil(7 * extra) * step, patch_h, 1)
    limit = parse_bytes(dask.config.get("array.chunk-size"))
    row_bytes = sum(kind.channels * kind.dtype.itemsize for kind in outputs.kinds) * math.prod(call.spatial[1:])
    rows = max(least, min(-(-height // 32), limit // max(row_bytes, 1)))
    return min(rows, height)


# --- checking -------------------------------------------------------------------------------


@dataclass(frozen=True, slots=True)
class _Checked:
    patches: da.Array  # (..., L, C, ph, pw)
    sizes: _calls.FoldShape
    window: np.ndarray | None
    band_rows: int


def _checked(patches: Any, image_size: Any, stride: Any, window: Any, band_rows: Any) -> _Checked:
    if not isinstance(patches, da.Array):
        raise TypeError(
            f"patches: expected a dask.array.Array, got {type(patches).__name__}; "
            f"for an array in memory use quilt.fold, or wrap it with "
            f"dask.array.from_array(patches, chunks=...)"
        )
    if isinstance(patches._meta, np.ma.MaskedArray):
        raise TypeError(
            "patches: a masked array's mask would be ignored; pass "
            "dask.array.ma.filled(patches, value) with the value its masked "
            "elements should have"
        )
    _validate.float_elements(patches.dtype, "patches")
    if any(math.isnan(extent) for extent in patches.shape):
        raise ValueError(
            f"patches: the chunk sizes are unknown (shape {patches.shape}), as after "
            f"boolean indexing; call patches.compute_chunk_sizes() first"
        )
    sizes = _calls.fold_shape(patches.shape, patches.dtype, image_size, stride, window)
    axes = sizes.grid.axes
    window_core = _checked_window(window, sizes)
    if band_rows is None:
        rows = _default_band_rows(sizes, patches.shape[-(axes + 1)])
    else:
        rows = min(_validate.positive_int(band_rows, "band_rows"), sizes.grid.image[0])
    return _Checked(patches, sizes, window_core, rows)


# Where the package's own frames are: a warning names the first frame outside it.
_PACKAGE_DIRECTORY = os.path.dirname(os.path.abspath(__file__)) + os.sep


def _checked_window(window: Any, sizes: _calls.FoldShape) -> np.ndarray | None:
    if isinstance(window, da.Array):
        window = window.compute()  # small; its mask, if any, is only known once computed
    _validate.refuse_masked(window, "window")  # a lazy one too, now that it is computed
    # A float64 window cast to float32 patches may overflow; NumPy would warn at the cast, deep
    # in quilt, and every warning filter a caller sets by module or line would miss it.
    with np.errstate(over="ignore"):
        given, window_core = _validate.window_array(window, sizes.grid.patch, sizes.dtype)
    if window_core is not None and given is not None:
        overflowed = int(np.count_nonzero(np.isinf(window_core) & np.isfinite(given)))
        if overflowed:
            warnings.warn(
                f"window: {overflowed} of its weights overflow {sizes.dtype}, the patches' dtype, and become inf",
                RuntimeWarning,
                skip_file_prefixes=(_PACKAGE_DIRECTORY,),
            )
    return window_core


def _default_band_rows(sizes: _calls.FoldShape, channels: int) -> int:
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
        working = 2 * reached * grid_row_bytes + (canvas + rows) * row_bytes + canvas * row_elements * item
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
class _Piece:
    """What the graph promises about the blocks that hold one chunk along L of one image, and
    the part of them a band takes."""

    image: tuple[int, ...]  # the image's index in the batch, () without batch axes
    chunk: int  # the chunk's number along L
    first: int  # the chunk's first patch number within its image
    count: int  # its patches
    blocks: tuple[tuple[int, ...], ...]  # the dask block index of each block, in C order
    shapes: tuple[tuple[int, ...], ...]  # each block's shape as the array's chunks declare it
    corners: tuple[tuple[int, ...], ...]  # each block's first element along C and the patch axes
    within: tuple[int, ...]  # the image's place in its blocks along the batch axes
    whole: tuple[int, ...]  # (C, *patch)
    start: int  # the band takes patches [start, stop) of the chunk, counted within it
    stop: int


def _offsets(extents: tuple[int, ...]) -> list[int]:
    offsets = [0]
    for extent in extents:
        offsets.append(offsets[-1] + extent)
    return offsets


def _graph(checked: _Checked, *, reconstruct: bool, fill: float) -> da.Array:
    patches, sizes = checked.patches, checked.sizes
    axes = sizes.grid.axes
    *batch, _, channels = patches.shape[:-axes]
    height, rest = sizes.grid.image[0], sizes.grid.image[1:]
    rows = checked.band_rows
    bands = _bands.plan_bands(height, rows, sizes.grid.shape[0], sizes.grid.patch[0], sizes.grid.stride[0])
    # One chunk per image and band; an axis with no image still has its one (empty) chunk.
    chunks = (
        *(((1,) * extent or (0,)) for extent in batch),
        (channels,),
        tuple(band.stop_row - band.first_row for band in bands),
        *((extent,) for extent in rest),
    )
    if 0 in batch:  # no image, so no task: nothing to read, nothing to divide into bands
        return da.zeros(sizes.result_shape, dtype=sizes.dtype, chunks=chunks)
    geometry = _bands.BandGeometry(
        channels, sizes.grid.patch, sizes.grid.stride, rest, sizes.dtype, fill if reconstruct else None
    )
    token = tokenize(patches, sizes.grid.image, sizes.grid.stride, checked.window, rows, reconstruct, fill)
    name = f"quilt-{'reconstruct' if reconstruct else 'fold'}-{token}"
    layer: dict[Any, Any] = {}
    window_key = None
    if checked.window is not None:
        # One copy of the window in the graph, shared by every task, not one per task.
        window_key = f"quilt-window-{token}"
        layer[window_key] = checked.window

    # The tasks read the array's own blocks, not a rechunked or sliced copy: every block a task
    # uses is then checked against what the array declares, before anything joins or cuts it.
    l_offsets = _offsets(patches.chunks[len(batch)])
    patch_chunks = patches.chunks[len(batch) + 1 :]  # along C and the patch axes
    patch_blocks = list(np.ndindex(*(len(extents) for extents in patch_chunks)))
    corner_offsets = [_offsets(extents) for extents in patch_chunks]
    corners = tuple(tuple(offsets[at] for offsets, at in zip(corner_offsets, block)) for block in patch_blocks)
    whole = (channels, *geometry.patch)
    # Patches per grid row (per grid slab of a volume): the grid's size after its first axis.
    grid_w = math.prod(sizes.grid.shape[1:])
    plans = [(band, _spans(l_offsets, band.grid_lo * grid_w, band.grid_hi * grid_w)) for band in bands]
    batch_offsets = [_offsets(extents) for extents in patches.chunks[: len(batch)]]
    for image in np.ndindex(*batch):
        # The image's block along each batch axis (the last that starts at or before it, which
        # passes over empty blocks) and its place in it.
        places = [bisect.bisect_right(offsets, index) - 1 for offsets, index in zip(batch_offsets, image)]
        within = tuple(index - offsets[place] for offsets, index, place in zip(batch_offsets, image, places))
        batch_extents = tuple(extents[place] for extents, place in zip(patches.chunks[: len(batch)], places))
        for number, (band, spans) in enumerate(plans):
            pieces = []
            for chunk, start, stop in spans:
                blocks = tuple((*places, chunk, *block) for block in patch_blocks)
                count = l_offsets[chunk + 1] - l_offsets[chunk]
                shapes = tuple(
                    (*batch_extents, count, *(extents[at] for extents, at in zip(patch_chunks, block)))
                    for block in patch_blocks
                )
                piece = _Piece(
                    image, chunk, l_offsets[chunk], count, blocks, shapes, corners, within, whole, start, stop
                )
                pieces.append((_checked_piece, [(patches.name, *block) for block in blocks], piece, geometry.dtype))
            layer[(name, *image, 0, number, *(0,) * len(rest))] = (
                _band_task,
                pieces,
                window_key,
                geometry,
                band,
                len(batch),
            )
    # The stubs do not count da.Array as a DaskCollection, which it is at run time.
    graph = HighLevelGraph.from_collections(name, layer, dependencies=[patches])  # type: ignore[list-item]
    meta = np.empty((0,) * len(chunks), dtype=geometry.dtype)
    return da.Array(graph, name, chunks, meta=meta)


def _spans(l_offsets: list[int], lo: int, hi: int) -> list[tuple[int, int, int]]:
    """The chunks along L (starting at `l_offsets`) that hold patches [lo, hi), as (chunk, start,
    stop): patches [start, stop) of the chunk, counted within it, are among them."""
    spans = []
    for chunk in range(max(0, bisect.bisect_right(l_offsets, lo) - 1), bisect.bisect_left(l_offsets, hi)):
        start, stop = max(lo, l_offsets[chunk]), min(hi, l_offsets[chunk + 1])
        if start < stop:
            spans.append((chunk, start - l_offsets[chunk], stop - l_offsets[chunk]))
    return spans


# --- one band -------------------------------------------------------------------------------


def _checked_piece(blocks: list[Any], piece: _Piece, dtype: np.dtype) -> np.ndarray:
    """The band's share of one chunk along L of one image, once each of the blocks that hold it
    is seen to hold what the graph declares; joined into whole patches if they are split along
    C or the patch axes.

    The graph, the canvas and the native call are all sized from the declared chunks; a block
    that holds something else (a function given to ``map_blocks`` without ``chunks=`` or
    ``dtype=`` that changed its block) would be read with the wrong sizes.
    """
    arrays = [_checked_block(block, piece, number, dtype) for number, block in enumerate(blocks)]
    if len(arrays) == 1:
        share = arrays[0][piece.within]
        return share if (piece.start, piece.stop) == (0, piece.count) else share[piece.start : piece.stop]
    joined = np.empty((piece.stop - piece.start, *piece.whole), dtype)
    for array, shape, corner in zip(arrays, piece.shapes, piece.corners):
        place = tuple(slice(at, at + extent) for at, extent in zip(corner, shape[-len(corner) :]))
        joined[(slice(None), *place)] = array[piece.within][piece.start : piece.stop]
    return joined


def _checked_block(block: Any, piece: _Piece, number: int, dtype: np.dtype) -> np.ndarray:
    declared = piece.shapes[number]
    where = (
        f"patches: chunk {piece.chunk} along L (patches {piece.first} to "
        f"{piece.first + piece.count - 1}"
        + (f" of image {piece.image})" if piece.image else ")")
        + (f", block {piece.blocks[number]}," if len(piece.blocks) > 1 else "")
    )
    if isinstance(block, np.ma.MaskedArray):
        raise TypeError(
            f"{where} holds a masked array, whose mask would be ignored; pass "
            f"dask.array.ma.filled(patches, value) with the value its masked "
            f"elements should have"
        )
    array = np.asarray(block)
    if array.shape != declared:
        raise ValueError(
            f"{where} holds an array of shape {array.shape}, but the array's chunks "
            f"declare {declared}; a function that changes the shape of its blocks "
            f"must say so (map_blocks(..., chunks=...))"
        )
    if array.dtype.kind != "f" or array.dtype.newbyteorder("=") != dtype:
        raise ValueError(
            f"{where} holds {array.dtype} elements, but the array declares {dtype}; "
            f"a function that changes the dtype of its blocks must say so "
            f"(map_blocks(..., dtype=...))"
        )
    return array


def _band_task(
    pieces: list[np.ndarray],
    window: np.ndarray | None,
    geometry: _bands.BandGeometry,
    band: _bands.Band,
    batch_axes: int,
) -> np.ndarray:
    """The band's rows of the image (see _bands.fold_band), as the image's chunk of a batch, with
    a leading axis of 1 for each of the `batch_axes`."""
    rows = _bands.fold_band(pieces, window, geometry, band)
    return rows.reshape((1,) * batch_axes + rows.shape)
