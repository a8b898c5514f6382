"""sliding_window: run a function over an image in patches and put its outputs back, streaming."""

from __future__ import annotations

import math
import sys
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from quilt import _validate
from quilt._reconstruction import band_rows, canvas_grid, grid_rows_reaching

__all__ = ["sliding_window"]

# How many grid rows of outputs a band adds beyond those that reach into it from above. A band
# refolds the grid rows it shares with the band above, so more rows per band cost less refolding
# and more memory; this many keeps the refolded share at or below a half.
_BAND_FACTOR = 2


def sliding_window(fn: Callable[[np.ndarray], ArrayLike], image: ArrayLike,
                   patch_size: int | tuple[int, int], stride: int | tuple[int, int] = 1, *,
                   batch_size: int = 64, window: ArrayLike | None = None, fill: float = 0.0,
                   channel_axis: int | None = _validate.CHANNELS_FIRST_BY_DEFAULT,
                   padding: int | tuple[int, int] = 0,
                   progress: bool = False) -> NDArray[np.floating[Any]]:
    """Runs `fn` on every patch of `image`, in batches, and puts the outputs back together as
    `reconstruct` would, holding only the outputs that the rows still to be finished need.

    Parameters
    ----------
    fn
        Called with a batch of patches, ``(B, C, ph, pw)`` (``(B, ph, pw, C)`` with
        ``channel_axis=-1``, ``(B, ph, pw)`` with ``None``) of the image's dtype, ``B`` at most
        `batch_size`, in grid order (patch ``p`` at grid row ``p // grid_w``); returns the same
        layout with any channel count ``C_out`` (anything ``numpy.asarray`` takes: a CPU torch
        tensor, say), float32 or float64, the same dtype for every batch.
    image
        ``(..., C, h, w)`` (channels last: ``(..., h, w, C)``; ``None``: ``(..., h, w)``) of any
        numeric dtype; leading batch axes are processed image by image.
    patch_size, stride
        An int for both axes or a pair, as for `unfold`.
    batch_size
        The most patches per call of `fn`.
    window, fill
        As for `reconstruct`: the ``(ph, pw)`` weights of each output patch (converted to the
        outputs' dtype), and the value of pixels with weight 0 (no patch reaches them).
    channel_axis
        ``0`` (channels first), ``-1`` (channels last) or ``None`` (no channel axis), counted
        within one image; the result uses the same layout.
    padding
        Zeros added on each side of each spatial axis (an int or a pair), as torch's unfold
        does: patches are cut from the padded image, the result is cropped back to ``(h, w)``.
    progress
        Shows the patches done: a tqdm bar where tqdm is installed, a line on standard error
        otherwise.

    Returns
    -------
    ``(..., C_out, h, w)`` (or the channel layout chosen) of the outputs' dtype: the same bit for
    bit as `reconstruct` of all of `fn`'s outputs at once, on the padded size, cropped. Memory
    beyond the result: the outputs of the grid rows that reach into the band of image rows being
    finished, one batch and a canvas of those rows, never all the patches. An exception from
    `fn` propagates unchanged and nothing is returned; a batch that comes back with another
    shape or dtype is a ValueError naming the batch and both shapes.

    Examples
    --------
    >>> import numpy as np, quilt
    >>> image = np.random.default_rng(0).random((3, 64, 64))
    >>> smoothed = quilt.sliding_window(lambda b: b.mean(axis=1, keepdims=True), image, 16, 8,
    ...                                 window=quilt.window("hann", 16))
    >>> smoothed.shape
    (1, 64, 64)
    >>> bool(np.allclose(smoothed[0], image.mean(axis=0)))
    True
    """
    call = _sliding_call(fn, image, patch_size, stride, batch_size, window, fill, channel_axis,
                         padding)
    meter = _Progress(call.images * call.grid.count) if progress else None
    try:
        result = None
        for index in range(call.images):
            result = _one_image(call, index, result, meter)
    finally:
        if meter is not None:
            meter.close()
    assert result is not None
    return result


# --- checking -------------------------------------------------------------------------------


@dataclass(frozen=True, slots=True)
class _SlidingCall:
    fn: Callable[[np.ndarray], ArrayLike]
    image: np.ndarray  # (images, C, h, w): a view of the caller's array, channels first
    batch_shape: tuple[int, ...]  # the caller's batch axes
    channel_axis: int | None
    grid: _validate.Grid  # on the padded image
    padding: tuple[int, int]
    batch_size: int
    window: np.ndarray | None  # (ph, pw) as given, converted once the outputs' dtype is known
    fill: float

    @property
    def images(self) -> int:
        return self.image.shape[0]


def _sliding_call(fn: Any, image: Any, patch_size: Any, stride: Any, batch_size: Any,
                  window: Any, fill: Any, channel_axis: Any, padding: Any) -> _SlidingCall:
    if not callable(fn):
        raise TypeError(f"fn: expected a function of a batch of patches, got {fn!r}")
    given = _validate.numeric_array(image, "image")
    given_axis = channel_axis
    channel_axis = _validate.channel_axis_value(channel_axis)
    layout = {0: "..., C, h, w", -1: "..., h, w, C", None: "..., h, w"}[channel_axis]
    _validate.require_dims(given, "image", layout, 2 if channel_axis is None else 3)
    channels_first = _validate.channels_first(given, 2, channel_axis)
    *batch, channels, height, width = channels_first.shape
    if channels < 1 or height < 1 or width < 1:
        raise ValueError(f"image: expected at least one channel, row and column, got shape "
                         f"{given.shape}")
    patch = _validate.positive_pair(patch_size, "patch_size")
    steps = _validate.positive_pair(stride, "stride")
    pad_h, pad_w = _validate.spatial_sizes(padding, "padding", 2, minimum=0)
    pads = (pad_h, pad_w)
    _validate.warn_if_channels_last(given.shape, 2, given_axis, "image")
    padded = (height + 2 * pads[0], width + 2 * pads[1])
    grid = _validate.grid(padded, patch, steps, patch_name="patch_size")
    count = _validate.positive_int(batch_size, "batch_size")
    if window is not None:
        given_window = np.asarray(window)
        if given_window.dtype.kind not in "iuf":
            raise TypeError(f"window: expected an array of real numbers, got dtype "
                            f"{given_window.dtype}")
        if given_window.shape != patch:
            raise ValueError(f"window: expected shape {patch} to match the patch size, got "
                             f"{given_window.shape}")
        window = given_window
    fill_value = _validate.fill_value(fill)
    images = channels_first.reshape(-1, channels, height, width) if batch else \
        channels_first[np.newaxis]
    return _SlidingCall(fn, images, tuple(batch), channel_axis, grid, pads, count, window,
                        fill_value)


# --- one image ------------------------------------------------------------------------------


class _Outputs:
    """The outputs of consecutive grid rows, channels first, in one contiguous block: a band's
    grid rows are then exactly what its native call reads.

    The block holds grid rows from `stored_row` on; those before `first_row` are no longer
    needed and are overwritten only when a batch does not fit behind the others (moving the
    needed ones to the front then), so that most bands move nothing.
    """

    def __init__(self, capacity_rows: int, grid_w: int, channels: int, patch: tuple[int, int],
                 dtype: np.dtype) -> None:
        self.grid_w = grid_w
        self.block = np.empty((capacity_rows * grid_w, channels, *patch), dtype)
        self.stored_row = 0  # the grid row at the block's start
        self.first_row = 0  # the first grid row still needed
        self.filled = 0  # patches in the block, from grid row stored_row on

    def put(self, first_patch: int, outputs: np.ndarray) -> None:
        """Copies `outputs`, the patches from `first_patch` on (channels first), behind those
        held."""
        if self.filled + len(outputs) > len(self.block):
            shift = (self.first_row - self.stored_row) * self.grid_w
            kept = self.filled - shift
            # Front to back in pieces no longer than the shift: no piece overlaps its source,
            # so NumPy needs no temporary copy of the block.
            for start in range(0, kept, max(shift, 1)):
                stop = min(start + shift, kept)
                self.block[start:stop] = self.block[start + shift:stop + shift]
            self.stored_row, self.filled = self.first_row, kept
        start = first_patch - self.stored_row * self.grid_w
        assert start == self.filled and start + len(outputs) <= len(self.block)
        self.block[start:start + len(outputs)] = outputs
        self.filled += len(outputs)

    def complete_rows(self) -> int:
        """The grid rows before this one have all their outputs here."""
        return self.stored_row + self.filled // self.grid_w

    def grid_rows(self, lo: int, hi: int) -> np.ndarray:
        assert self.first_row <= lo <= hi <= self.complete_rows()
        base = self.stored_row
        return self.block[(lo - base) * self.grid_w:(hi - base) * self.grid_w]

    def drop_before(self, row: int) -> None:
        """No band from here on reads the grid rows before `row`."""
        self.first_row = max(self.first_row, row)


def _one_image(call: _SlidingCall, index: int, result: np.ndarray | None,
               meter: _Progress | None) -> np.ndarray:
    grid = call.grid
    (grid_h, grid_w), patch, steps = grid.shape, grid.patch, grid.core_stride
    padded_w = grid.image[1]
    pad_h, pad_w = call.padding
    height, width = call.image.shape[-2:]
    rows_per_band, reaching = _band_height(grid, _BAND_FACTOR)
    # Room for the grid rows one band reads, and the rest of a batch that runs past them.
    capacity = reaching + -(-call.batch_size // grid_w) + 1

    outputs: _Outputs | None = None
    cut = _PatchCutter(call.image[index], patch, steps, call.padding, grid_w)
    next_patch, batch_number = 0, 0
    dtype, window = np.dtype(np.float64), None
    for first in range(0, grid.image[0], rows_per_band):
        stop = min(first + rows_per_band, grid.image[0])
        lo, hi = grid_rows_reaching(grid_h, patch[0], steps[0], first, stop)
        if outputs is not None:
            outputs.drop_before(lo)  # no band from here on reads the rows above lo
        # Run fn until the outputs of every grid row that reaches this band are here.
        while outputs is None or outputs.complete_rows() < hi:
            count = min(call.batch_size, grid.count - next_patch)
            expected = None if outputs is None else (outputs.block.shape[1], dtype)
            produced = _run_batch(call, cut, next_patch, count, batch_number, expected)
            if outputs is None:
                dtype = produced.dtype
                window = _window_in(call.window, dtype)
                outputs = _Outputs(capacity, grid_w, produced.shape[1], patch, dtype)
                if result is None:
                    result = _new_result(call, produced.shape[1], dtype)
            outputs.put(next_patch, produced)
            next_patch += count
            batch_number += 1
            if meter is not None:
                meter.advance(count)
        # The band's rows that lie in the image, the only ones computed; the padding around
        # them is cropped away.
        top, bottom = max(first, pad_h), min(stop, pad_h + height)
        if top < bottom:
            assert result is not None
            rows = _finished_rows(outputs, lo, hi, top, bottom, patch, steps, padded_w, window,
                                  call.fill, dtype)
            target = _channels_first(result, call.channel_axis)[index]
            target[:, top - pad_h:bottom - pad_h] = rows[:, :, pad_w:pad_w + width]
    # The band holding the last grid row's top needed every patch.
    assert next_patch == grid.count and result is not None
    return result


def _band_height(grid: _validate.Grid, factor: int) -> tuple[int, int]:
    """Image rows per band, and the most grid rows that reach into one band."""
    (grid_h, _), patch_h, stride_h = grid.shape, grid.patch[0], grid.core_stride[0]
    reach = -(-patch_h // stride_h)  # the most grid rows that reach one image row
    rows = factor * max(reach - 1, 1) * stride_h
    return rows, min(grid_h, (rows + patch_h - 2) // stride_h + 1)


def _finished_rows(outputs: _Outputs, lo: int, hi: int, first: int, stop: int,
                   patch: tuple[int, int], steps: tuple[int, int], width: int,
                   window: np.ndarray | None, fill: float, dtype: np.dtype) -> np.ndarray:
    """Image rows [first, stop), from the outputs of grid rows [lo, hi), which include every
    grid row that reaches them."""
    channels = outputs.block.shape[1]
    if hi == lo:  # rows below or between the grid rows: nothing lands on them
        return np.full((channels, stop - first, width), fill, dtype)
    canvas = canvas_grid(hi - lo, patch, steps, (width,))
    return band_rows(outputs.grid_rows(lo, hi), lo, canvas, window, first, stop, fill=fill)


def _window_in(window: np.ndarray | None, dtype: np.dtype) -> np.ndarray | None:
    if window is None:
        return None
    return np.ascontiguousarray(window, dtype=dtype)


def _new_result(call: _SlidingCall, channels: int, dtype: np.dtype) -> np.ndarray:
    height, width = call.image.shape[-2:]
    spatial = (height, width)
    if call.channel_axis is None:
        if channels != 1:
            raise ValueError(f"fn: with channel_axis=None the outputs must have no channel "
                             f"axis, got {channels} channels")
        shape = (*call.batch_shape, *spatial)
    elif call.channel_axis == -1:
        shape = (*call.batch_shape, *spatial, channels)
    else:
        shape = (*call.batch_shape, channels, *spatial)
    _validate.checked_bytes(shape, dtype, "image")
    return np.empty(shape, dtype)


def _channels_first(array: np.ndarray, channel_axis: int | None) -> np.ndarray:
    """(images, C, ...) view of an array in the caller's layout (batch axes flattened)."""
    view = _validate.channels_first(array, 2, channel_axis)
    return view.reshape(-1, *view.shape[-3:])


class _PatchCutter:
    """Cuts patches [first, first + count) of one image (C, h, w) out of its zero-padded
    version, one strip of padded rows at a time."""

    def __init__(self, image: np.ndarray, patch: tuple[int, int], steps: tuple[int, int],
                 padding: tuple[int, int], grid_w: int) -> None:
        self.image, self.patch, self.steps, self.padding = image, patch, steps, padding
        self.grid_w = grid_w
        self.strip_row = -1
        self.strip: np.ndarray | None = None

    def _windows(self, grid_row: int) -> np.ndarray:
        """(grid_w, C, ph, pw) view of the patches of one grid row."""
        if grid_row != self.strip_row:
            channels, height, width = self.image.shape
            (patch_h, patch_w), (pad_h, pad_w) = self.patch, self.padding
            top = grid_row * self.steps[0] - pad_h  # in the image's rows
            if pad_h == 0 and pad_w == 0:
                strip = self.image[:, top:top + patch_h]
            else:
                strip = np.zeros((channels, patch_h, width + 2 * pad_w), self.image.dtype)
                lo, hi = max(top, 0), min(top + patch_h, height)
                if lo < hi:
                    strip[:, lo - top:hi - top, pad_w:pad_w + width] = self.image[:, lo:hi]
            windows = np.lib.stride_tricks.sliding_window_view(strip, patch_w, axis=-1)
            # (C, ph, positions, pw) -> (grid_w, C, ph, pw)
            self.strip = np.moveaxis(windows[:, :, ::self.steps[1]][:, :, :self.grid_w], 2, 0)
            self.strip_row = grid_row
        assert self.strip is not None
        return self.strip

    def cut_into(self, target: np.ndarray, first: int) -> None:
        """Fills `target` (count, C, ph, pw) with the patches from `first` on."""
        done, count = 0, len(target)
        while done < count:
            row, column = divmod(first + done, self.grid_w)
            take = min(self.grid_w - column, count - done)
            target[done:done + take] = self._windows(row)[column:column + take]
            done += take


def _run_batch(call: _SlidingCall, cut: _PatchCutter, first: int, count: int, number: int,
               expected: tuple[int, np.dtype | None] | None) -> np.ndarray:
    """fn's outputs for patches [first, first + count), checked, as a (count, C_out, ph, pw)
    view (channels first)."""
    channels = call.image.shape[1]
    patch = call.grid.patch
    if call.channel_axis is None:
        batch = np.empty((count, *patch), call.image.dtype)
        cut.cut_into(batch[:, np.newaxis], first)
    elif call.channel_axis == -1:
        batch = np.empty((count, *patch, channels), call.image.dtype)
        cut.cut_into(np.moveaxis(batch, -1, 1), first)
    else:
        batch = np.empty((count, channels, *patch), call.image.dtype)
        cut.cut_into(batch, first)
    produced = np.asarray(call.fn(batch))
    del batch

    where = f"fn: batch {number} (patches {first} to {first + count - 1})"
    if produced.dtype.kind != "f" or produced.dtype.itemsize not in (4, 8):
        raise ValueError(f"{where} returned {produced.dtype} elements; expected float32 or "
                         f"float64")
    out_channels = None if expected is None else expected[0]
    if call.channel_axis is None:
        wanted: tuple[Any, ...] = (count, *patch)
        ok = produced.shape == wanted
        channels_first = produced[:, np.newaxis] if ok else produced
    else:
        if call.channel_axis == -1:
            wanted = (count, *patch, out_channels if out_channels is not None else "C_out")
            ok = (produced.ndim == 4 and produced.shape[:3] == (count, *patch)
                  and produced.shape[3] >= 1
                  and (out_channels is None or produced.shape[3] == out_channels))
            channels_first = np.moveaxis(produced, -1, 1) if ok else produced
        else:
            wanted = (count, out_channels if out_channels is not None else "C_out", *patch)
            ok = (produced.ndim == 4 and produced.shape[0] == count
                  and produced.shape[2:] == patch and produced.shape[1] >= 1
                  and (out_channels is None or produced.shape[1] == out_channels))
            channels_first = produced
    if not ok:
        shown = "(" + ", ".join(str(extent) for extent in wanted) + ")"
        raise ValueError(f"{where} returned shape {produced.shape}; expected {shown}")
    if expected is not None and expected[1] is not None and produced.dtype != expected[1]:
        raise ValueError(f"{where} returned {produced.dtype} elements; the earlier batches "
                         f"returned {expected[1]}")
    return channels_first.astype(produced.dtype.newbyteorder("="), copy=False)


# --- progress -------------------------------------------------------------------------------


class _Progress:
    """Patches done: a tqdm bar where tqdm is installed, otherwise a line on standard error
    rewritten in place."""

    def __init__(self, total: int) -> None:
        self.total, self.done = total, 0
        try:
            from tqdm.auto import tqdm
        except ImportError:
            self.bar = None
            self._write()
        else:
            self.bar = tqdm(total=total, unit="patch", desc="sliding_window")

    def advance(self, count: int) -> None:
        self.done += count
        if self.bar is not None:
            self.bar.update(count)
        else:
            self._write()

    def _write(self) -> None:
        percent = math.floor(100 * self.done / self.total) if self.total else 100
        sys.stderr.write(f"\rsliding_window: {self.done}/{self.total} patches ({percent}%)")
        sys.stderr.flush()

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
        else:
            sys.stderr.write("\n")
            sys.stderr.flush()
