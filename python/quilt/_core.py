"""The one place that calls the native core.

``_quilt_native.fold_add`` and the module's private helpers take raw addresses and trust them, so
they are reached only through the functions here, with arrays that ``quilt._calls`` has already
checked and laid out. Sizes are tuples of 1 to 3 axes, outermost first.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import numpy as np

import _quilt_native
from quilt._geometry import Grid

_DTYPE_NAMES = {
    np.dtype(np.float32): "f32",
    np.dtype(np.float64): "f64",
    np.dtype(np.float16): "f16",
    # A torch bfloat16 tensor's bits, as quilt._validate.patch_array lays them out.
    np.dtype(np.uint16): "bf16",
}


def _dtype_name(dtype: np.dtype) -> str:
    """The core's name for patches of `dtype`."""
    name = _DTYPE_NAMES.get(dtype)
    # The one other dtype quilt._validate admits: ml_dtypes' bfloat16, unknown to NumPy itself.
    return name if name is not None else "bf16"


def address(array: np.ndarray) -> int:
    """The address of a C-contiguous array's first element: what ``array.ctypes.data`` gives,
    without making the ctypes object that would outweigh the rest of a small call's checks. The
    caller keeps `array` alive while the address is in use."""
    return _quilt_native._address(array)


def fold_images(patches: np.ndarray, out: np.ndarray, grid: Grid, window: np.ndarray | None) -> None:
    """Overwrites each out[i] (C, *image) with the fold of patches[i] (L, C, *patch) on `grid`.

    Preconditions (checked by quilt._validate): both arrays C-contiguous, aligned, of the same
    native float32/float64 dtype; L equal to the grid's size; window (*patch) of that dtype or
    None; out shares no memory with the others. One native call per image: each call already
    spreads its rows (a signal's chunks of samples) over every pool thread, and the images of a
    batch are usually few.
    """
    images, count, channels = patches.shape[:3]
    dtype_name = _dtype_name(patches.dtype)
    window_address = None if window is None else address(window)
    # Addresses are computed rather than taken from per-image views: the arrays are contiguous,
    # and the references held here keep the memory alive while the call runs without the GIL.
    patches_address, patches_step = address(patches), patches.strides[0]
    out_address, out_step = address(out), out.strides[0]
    stride = grid.core_stride
    # Half-precision patches (float32 sums) only the N-d entry widens.
    if grid.axes == 3 or patches.itemsize == 2:
        image, patch = grid.image, grid.patch
        for index in range(images):
            _quilt_native._fold(
                patches_address + index * patches_step,
                out_address + index * out_step,
                count,
                channels,
                image,
                patch,
                stride,
                window_address,
                dtype_name,
            )
        return
    if (grid.axes == 1 or grid.image[0] == 1) and grid.image[-1] == (count - 1) * stride[-1] + grid.patch[-1]:
        # Signals (or images of one row) that end with their last frame: the overlap-add entry
        # cuts each into chunks for the pool's threads, where the fold below gives a signal, one
        # line, to one thread.
        window_ptr = 0 if window_address is None else window_address
        for index in range(images):
            _quilt_native._overlap_add_frames(
                patches_address + index * patches_step,
                out_address + index * out_step,
                channels,
                grid.patch[-1],
                count,
                stride[-1],
                window_ptr,
                dtype_name,
            )
        return
    # A signal of n samples is, element for element, an image of one row of n.
    (height, width), (patch_h, patch_w), (stride_h, stride_w) = (
        ((1, *grid.image), (1, *grid.patch), (1, *stride)) if grid.axes == 1 else (grid.image, grid.patch, stride)
    )
    for index in range(images):
        # Looked up at each call, not imported by name, so that a test can put a spy there.
        _quilt_native.fold_add(
            patches_address + index * patches_step,
            out_address + index * out_step,
            count,
            channels,
            patch_h,
            patch_w,
            height,
            width,
            stride_h,
            stride_w,
            window_address,
            dtype_name,
        )


def fold_image(
    patches: np.ndarray, out: np.ndarray, image: tuple[int, int], stride: tuple[int, int], window: np.ndarray | None
) -> None:
    """fold_images of one 2-D image: out (C, h, w) from patches (L, C, ph, pw), the stride as the
    core takes it (Grid.core_stride); the same preconditions."""
    count, channels, patch_h, patch_w = patches.shape
    _quilt_native.fold_add(
        address(patches),
        address(out),
        count,
        channels,
        patch_h,
        patch_w,
        image[0],
        image[1],
        stride[0],
        stride[1],
        None if window is None else address(window),
        _DTYPE_NAMES[patches.dtype],
    )


def reconstruct_image(
    patches: np.ndarray,
    out: np.ndarray,
    image: tuple[int, int],
    stride: tuple[int, int],
    window: np.ndarray | None,
    fill: float,
) -> None:
    """reconstruct_rows of one 2-D image: out (C, h, w) from patches (L, C, ph, pw)."""
    count, channels, patch_h, patch_w = patches.shape
    _quilt_native._reconstruct(
        address(patches),
        address(out),
        count,
        channels,
        image,
        (patch_h, patch_w),
        stride,
        None if window is None else address(window),
        _DTYPE_NAMES[patches.dtype],
        fill,
        None,
    )


# The element sizes the native copy takes; a wider element is copied as several of the widest.
_COPY_UNIT_BYTES = (16, 8, 4, 2, 1)


def _copy_unit(itemsize: int) -> int:
    """The widest copy unit that divides `itemsize`."""
    return next(size for size in _COPY_UNIT_BYTES if itemsize % size == 0)


# Looked up rather than searched for: a loop of small calls would repeat the same search at every
# call, for an answer that depends on the itemsize alone.
_COPY_UNITS = {itemsize: _copy_unit(itemsize) for itemsize in (1, 2, 4, 8, 16, 32)}


def _in_copy_units(
    itemsize: int, spatial: tuple[int, ...], patch: tuple[int, ...], stride: tuple[int, ...]
) -> tuple[int, tuple[int, ...], tuple[int, ...], tuple[int, ...]]:
    """The copy unit for elements of `itemsize` bytes, and the sizes along the last axis in
    such units: an element of several units is that many consecutive units there."""
    unit = _COPY_UNITS.get(itemsize) or _copy_unit(itemsize)
    widen = itemsize // unit
    return (
        unit,
        (*spatial[:-1], spatial[-1] * widen),
        (*patch[:-1], patch[-1] * widen),
        (*stride[:-1], stride[-1] * widen),
    )


def coverage_map(out: np.ndarray, patch: tuple[int, ...], stride: tuple[int, ...], window: np.ndarray | None) -> None:
    """Overwrites `out` (the image's spatial shape) with the summed window weights of every pixel
    (patch counts without a window), in the fold's summation order.

    Preconditions (checked by quilt._validate): `out` C-contiguous, aligned, native float32 or
    float64; every patch size at least 1 and at most the image's, every stride at least 1 and
    below 2**64; window of the patch's shape and out's dtype, C-contiguous, or None.
    """
    window_address = None if window is None else address(window)
    _quilt_native._coverage(
        address(out), tuple(out.shape), tuple(patch), tuple(stride), window_address, _DTYPE_NAMES[out.dtype]
    )


def unfold_images(images: np.ndarray, patches: np.ndarray, stride: tuple[int, ...], streamed: bool = False) -> None:
    """Copies every patch of each images[i] (C, *spatial) into patches[i] (L, C, *patch);
    `streamed`: written past the caches wherever the pool's threads share the work, also when
    they would fit there (for a caller that writes many such outputs before it reads one back).

    Preconditions (checked by quilt._validate): both arrays C-contiguous, of the same dtype (any,
    copied as bytes); L equal to the grid's size; strides at least 1 and below 2**64.
    """
    count, channels = patches.shape[1:3]
    unit, spatial, patch, stride = _in_copy_units(
        images.dtype.itemsize, images.shape[2:], patches.shape[3:], tuple(stride)
    )
    images_address, images_step = address(images), images.strides[0]
    patches_address, patches_step = address(patches), patches.strides[0]
    entry = _quilt_native._unfold_streamed if streamed else _quilt_native._unfold
    for index in range(images.shape[0]):
        entry(
            images_address + index * images_step,
            patches_address + index * patches_step,
            count,
            channels,
            spatial,
            patch,
            stride,
            unit,
        )


def unfold_image(image: np.ndarray, patches: np.ndarray, stride: tuple[int, int]) -> None:
    """unfold_images of one 2-D image (C, h, w) into patches (L, C, ph, pw); the same
    preconditions."""
    count, channels, patch_h, patch_w = patches.shape
    _, height, width = image.shape
    itemsize = image.itemsize
    unit = _COPY_UNITS.get(itemsize) or _copy_unit(itemsize)
    widen = itemsize // unit
    _quilt_native._unfold(
        address(image),
        address(patches),
        count,
        channels,
        (height, width * widen),
        (patch_h, patch_w * widen),
        (stride[0], stride[1] * widen),
        unit,
    )


def fold_rows(
    patches: np.ndarray,
    out: np.ndarray,
    image: tuple[int, ...],
    stride: tuple[int, ...],
    window: np.ndarray | None,
    rows: tuple[int, int] | None = None,
) -> None:
    """Overwrites each out[i] with the fold of patches[i] (L, C, *patch) onto an image of size
    `image` (1 to 3 axes), or with its range rows = (first, stop) of the first axis: out is
    (images, C, stop - first, *image[1:]), or (images, C, *image) for rows None.

    Preconditions as for fold_images; stride as the core takes it (Grid.core_stride).
    """
    _per_image(lambda: _quilt_native._fold, patches, out, image, stride, window, (), rows)


def reconstruct_rows(
    patches: np.ndarray,
    out: np.ndarray,
    image: tuple[int, ...],
    stride: tuple[int, ...],
    window: np.ndarray | None,
    fill: float,
    rows: tuple[int, int] | None = None,
) -> None:
    """As fold_rows, each image divided by the summed window weights of each of its pixels,
    `fill` where they are 0: every out[i] is complete when its native call returns."""
    _per_image(lambda: _quilt_native._reconstruct, patches, out, image, stride, window, (fill,), rows)


def _per_image(
    entry: Callable[[], Any],
    patches: np.ndarray,
    out: np.ndarray,
    image: tuple[int, ...],
    stride: tuple[int, ...],
    window: np.ndarray | None,
    extra: tuple[float, ...],
    rows: tuple[int, int] | None,
) -> None:
    images, count, channels, *patch = patches.shape
    dtype_name = _dtype_name(patches.dtype)
    window_address = None if window is None else address(window)
    patches_address, patches_step = address(patches), patches.strides[0]
    out_address, out_step = address(out), out.strides[0]
    image, patch_size, steps = tuple(image), tuple(patch), tuple(stride)
    for index in range(images):
        # The entry is looked up at each call, so that a test can put a spy there.
        entry()(
            patches_address + index * patches_step,
            out_address + index * out_step,
            count,
            channels,
            image,
            patch_size,
            steps,
            window_address,
            dtype_name,
            *extra,
            rows,
        )


# Below this many bytes a copy costs less on the calling thread than a hand-over to the pool: it
# is done before the pool's threads would have taken their rows. A larger copy is bound by memory
# bandwidth, which several threads draw on better than one.
_POOL_COPY_BYTES = 1 << 22
# The run of units one copied row holds: rows this long are each one memcpy, and the pool splits
# a copy by rows.
_COPY_ROW_UNITS = 4096


def copy_contiguous(target: np.ndarray, source: np.ndarray) -> None:
    """Copies `source` into `target`, byte for byte, on the pool's threads when it is large.

    Preconditions: both C-contiguous, of the same number of bytes, sharing no memory. A copy
    is the unfold of an image of one channel into patches that are each one of its rows, so
    the native unfold moves it in row-sized pieces spread over the pool.
    """
    size = target.nbytes
    if size < _POOL_COPY_BYTES:
        target.reshape(-1).view(np.uint8)[:] = source.reshape(-1).view(np.uint8)
        return
    unit = next(unit for unit in _COPY_UNIT_BYTES if size % unit == 0)
    units = size // unit
    length = min(units, _COPY_ROW_UNITS)
    rows, rest = divmod(units, length)
    _quilt_native._unfold(address(source), address(target), rows, 1, (rows, length), (1, length), (1, 1), unit)
    if rest:
        done = rows * length * unit
        target.reshape(-1).view(np.uint8)[done:] = source.reshape(-1).view(np.uint8)[done:]


def thread_count() -> int:
    """The number of threads of the process-wide pool, as its settings chose them."""
    return int(_quilt_native._thread_count())


def zero_fill(array: np.ndarray) -> None:
    """Zeroes the C-contiguous `array` on the pool's threads, each 2 MiB page of it on one thread.

    New memory has no pages until written: an array written later a few hundred KiB at a time on
    all threads stalls them while one thread takes each page's fault. Zeroed here first, its pages
    are faulted in side by side.
    """
    _quilt_native._zero_fill(address(array), array.nbytes)


def overlap_add_transposed(frames: np.ndarray, out: np.ndarray, hop: int, window: np.ndarray | None) -> None:
    """Overwrites each out[s] with the overlap-add of frames[s] (frame_length, n_frames), frame
    j starting at sample j * hop, each sample k times window[k] when there is a window: the
    fold's sums of the same frames laid out frame by frame, bit for bit.

    Preconditions as for fold_images: C-contiguous, aligned, one native float dtype, out
    (signals, (n_frames - 1) * hop + frame_length) sharing no memory with the others.
    """
    signals, frame_length, count = frames.shape
    _quilt_native._overlap_add_transposed(
        address(frames),
        address(out),
        signals,
        frame_length,
        count,
        hop,
        0 if window is None else address(window),
        _DTYPE_NAMES[out.dtype],
    )


def overlap_add_strided(
    frames: np.ndarray, steps: tuple[int, int, int], out: np.ndarray, hop: int, window: np.ndarray | None
) -> None:
    """Overwrites each out[s] with the overlap-add of signal s of `frames` (..., n_frames,
    frame_length), which lies anywhere in memory: its frame j's sample k `steps` = (signal, frame,
    sample) elements on from the array's first element. The same sums, bit for bit, as
    overlap_add_transposed's.

    Preconditions: frames aligned, of one native float dtype, the steps those of its strides
    (non-negative, whole elements) with the batch axes one run of signals; out (signals,
    (n_frames - 1) * hop + frame_length), C-contiguous, sharing no memory with the others.
    """
    *_, count, frame_length = frames.shape
    _quilt_native._overlap_add_strided(
        frames.__array_interface__["data"][0],
        address(out),
        out.shape[0],
        frame_length,
        count,
        hop,
        0 if window is None else address(window),
        _DTYPE_NAMES[out.dtype],
        steps,
    )


def fold_onto(
    patches: np.ndarray,
    out_address: int,
    image: tuple[int, ...],
    stride: tuple[int, ...],
    window: np.ndarray | None,
    rows: tuple[int, int],
    out_strides: tuple[int, ...],
) -> None:
    """Adds lines rows = (first, stop) of the fold of `patches` (L, C, *patch) onto a canvas of
    size `image` onto the output at `out_address`, whose every element holds its sum's earlier
    terms (those of patches numbered above these, or +0.0); `out_strides`, in elements: from one
    channel to the next, then along each axis of the canvas but the last, so that the output
    may be a part of a larger array (the canvas a sub-canvas of its patches).

    Preconditions as for fold_rows: patches C-contiguous and aligned, of a native float dtype,
    L the canvas grid's size; the output, of that dtype, holds the C channels' lines there and
    shares no memory with the patches or the window; stride as the core takes it.
    """
    _quilt_native._fold_onto(
        address(patches),
        out_address,
        patches.shape[0],
        patches.shape[1],
        tuple(image),
        tuple(patches.shape[2:]),
        tuple(stride),
        None if window is None else address(window),
        _DTYPE_NAMES[patches.dtype],
        (rows[0], rows[1]),
        tuple(out_strides),
    )


def divide_channels(rows: np.ndarray, weights: np.ndarray, fill: float) -> bool:
    """Divides each channel of `rows` (C, *lines), in place, by `weights` (*lines), `fill` where
    a weight is 0, on the pool; False (and nothing done) unless each channel's lines are one
    C-contiguous run and the weights one too, of the rows' native float dtype.

    Preconditions: the weights share no memory with the rows.
    """
    name = _DTYPE_NAMES.get(rows.dtype)
    channels = rows.shape[0]
    length = weights.size
    if (
        name is None
        or weights.dtype != rows.dtype
        or not weights.flags.c_contiguous
        or rows.shape[1:] != weights.shape
        or channels == 0
        or length == 0
    ):
        return False
    itemsize = rows.itemsize
    # Each channel's lines a run: the strides of one channel are those of a C-contiguous array.
    dense = [itemsize * int(np.prod(rows.shape[axis + 1 :], dtype=np.int64)) for axis in range(1, rows.ndim)]
    if (
        any(stride != want for stride, want, extent in zip(rows.strides[1:], dense, rows.shape[1:]) if extent > 1)
        or rows.strides[0] % itemsize
        or rows.strides[0] < length * itemsize
    ):
        return False
    _quilt_native._divide(
        rows.__array_interface__["data"][0], channels, length, rows.strides[0] // itemsize, address(weights), name, fill
    )
    return True


def fold_columns(
    columns: np.ndarray,
    out: np.ndarray,
    images: int,
    channels: int,
    image: tuple[int, int],
    kernel: tuple[int, int],
    stride: tuple[int, int],
    padding: tuple[int, int],
) -> None:
    """Overwrites out, (images, channels, h, w) element for element, with the fold of columns
    (images, channels * kh * kw, L), torch's layout, the grid on the image padded by `padding` on
    each side.

    Preconditions (checked by quilt._validate): both C-contiguous, aligned, of one native float
    dtype; L the padded grid's size; out shares no memory with the columns.
    """
    _quilt_native._fold_columns(
        address(columns), address(out), images, channels, image, kernel, stride, padding, _DTYPE_NAMES[out.dtype]
    )
