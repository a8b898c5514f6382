"""sliding_window: run a function over an image in patches and put its outputs back, streaming."""

from __future__ import annotations

import math
import sys
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike, NDArray

from quilt import _core, _validate
from quilt._errors import native_failures_as_errors, public
from quilt._reconstruction import grid_rows_reaching

__all__ = ["sliding_window"]

# The outputs held while an image is put back: at most this share of the image's result, unless
# the grid rows that reach one row of it and one batch need more (they are read at once).
_HELD_SHARE = 0.5
# Results from this size up are zeroed on the pool before the bands write them: NumPy backs such
# arrays with 2 MiB pages where the system allows.
_ZEROED_RESULT_BYTES = 4 << 20


@public
def sliding_window(fn: Callable[[np.ndarray], ArrayLike], image: ArrayLike,
                   patch_size: int | tuple[int, ...], stride: int | tuple[int, ...] = 1, *,
                   batch_size: int = 64, window: ArrayLike | None = None, fill: float = 0.0,
                   channel_axis: int | None = _validate.CHANNELS_FIRST_BY_DEFAULT,
                   padding: int | tuple[int, ...] = 0,
                   progress: bool = False) -> NDArray[np.floating[Any]]:
    """Runs `fn` on every patch of `image`, in batches, and puts the outputs back together as
    `reconstruct` would, holding only the outputs that the rows still to be finished need.

    Parameters
    ----------
    fn
        Called with a batch of patches, ``(B, C, *patch)`` (``(B, *patch, C)`` with
        ``channel_axis=-1``, ``(B, *patch)`` with ``None``) of the image's dtype, ``B`` at most
        `batch_size`, in grid order (patch ``p`` at grid row ``p // grid_w`` of a 2-D grid);
        returns the same layout with any channel count ``C_out`` (anything ``numpy.asarray``
        takes: a CPU torch tensor, say), float32 or float64, the same dtype for every batch.
        The batch is a view of a buffer that later batches reuse: copy it to keep it.
    image
        ``(..., C, *spatial)`` (channels last: ``(..., *spatial, C)``; ``None``: ``(...,
        *spatial)``) with 1 to 3 spatial axes, ``(n,)``, ``(h, w)`` or ``(d, h, w)``, of any
        numeric dtype; leading batch axes are processed image by image.
    patch_size, stride
        An int for every axis or one int per spatial axis, as for `unfold`. The number of
        spatial axes is what these, `padding` and `window` give (2 when all are ints).
    batch_size
        The most patches per call of `fn`.
    window, fill
        As for `reconstruct`: the weights of each output patch, of the patch's shape (converted
        to the outputs' dtype), and the value of pixels with weight 0 (no patch reaches them).
    channel_axis
        ``0`` (channels first), ``-1`` (channels last) or ``None`` (no channel axis), counted
        within one image; the result uses the same layout.
    padding
        Zeros added on each side of each spatial axis (an int, or one per axis), as torch's
        unfold does: patches are cut from the padded image, the result is cropped back.
    progress
        Shows the patches done: a tqdm bar where tqdm is installed, a line on standard error
        otherwise.

    Returns
    -------
    ``(..., C_out, *spatial)`` (or the channel layout chosen) of the outputs' dtype: the same
    bit for bit as `reconstruct` of all of `fn`'s outputs at once, on the padded size, cropped.
    Memory beyond the result: rings of patches at most half the result's size, or, where
    more is needed, the grid rows (slabs, for a volume) that reach one row of the image and
    those of one batch; never all the patches. An exception from `fn`
    propagates unchanged and nothing is returned; a batch that comes back with another shape or
    dtype is a ValueError naming the batch and both shapes.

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
    if call.images == 0:
        return _empty_result(call)
    meter = _Progress(call.images * call.grid.count) if progress else None
    try:
        result, outputs, batches = _one_image(call, 0, None, None, 0, meter)
        for index in range(1, call.images):
            result, outputs, batches = _one_image(call, index, result, outputs, batches, meter)
    finally:
        if meter is not None:
            meter.close()
    return result


# --- checking -------------------------------------------------------------------------------


@dataclass(frozen=True, slots=True)
class _SlidingCall:
    fn: Callable[[np.ndarray], ArrayLike]
    image: np.ndarray  # (images, C, *spatial): a view of the caller's array, channels first
    batch_shape: tuple[int, ...]  # the caller's batch axes
    channel_axis: int | None
    grid: _validate.Grid  # on the padded image
    padding: tuple[int, ...]
    batch_size: int
    window: np.ndarray | None  # (*patch) as given, converted once the outputs' dtype is known
    fill: float

    @property
    def images(self) -> int:
        return self.image.shape[0]

    @property
    def spatial(self) -> tuple[int, ...]:
        return self.image.shape[2:]

    def fn_patch(self, channels: int) -> tuple[int, ...]:
        """One patch of `channels` channels as fn sees it (a batch without its first axis)."""
        patch = self.grid.patch
        if self.channel_axis is None:
            return patch
        return (*patch, channels) if self.channel_axis == -1 else (channels, *patch)

    def core(self, channels: int) -> _Core:
        """How the native calls see arrays in fn's layout with `channels` channels."""
        grid = self.grid
        if self.channel_axis != -1:
            return _Core(channels if self.channel_axis == 0 else 1, grid.patch,
                         grid.core_stride, grid.image, lambda window: window)
        # Channels last are one channel whose last axis is C times as long (element (..., x, c)
        # at (..., x * C + c)); a signal's channels are an axis of their own, so that its bands
        # stay along its samples. The core's fold, reconstruct and unfold compute either exactly
        # as C channels: the same terms in the same order.
        if grid.axes == 1:
            return _Core(1, (*grid.patch, channels), (*grid.core_stride, channels),
                         (*grid.image, channels),
                         lambda window: np.repeat(window[:, np.newaxis], channels, axis=1))
        return _Core(1, _widened(grid.patch, channels), _widened(grid.core_stride, channels),
                     _widened(grid.image, channels),
                     lambda window: np.repeat(window, channels, axis=-1))


@dataclass(frozen=True, slots=True)
class _Core:
    channels: int
    patch: tuple[int, ...]
    stride: tuple[int, ...]
    image: tuple[int, ...]  # the padded image; bands are ranges of its first axis
    window: Callable[[np.ndarray], np.ndarray]  # a window of the patch's shape, for the core


def _widened(sizes: tuple[int, ...], factor: int) -> tuple[int, ...]:
    return (*sizes[:-1], sizes[-1] * factor)


def _sliding_call(fn: Any, image: Any, patch_size: Any, stride: Any, batch_size: Any,
                  window: Any, fill: Any, channel_axis: Any, padding: Any) -> _SlidingCall:
    if not callable(fn):
        raise TypeError(f"fn: expected a function of a batch of patches, got {fn!r}")
    given = _validate.numeric_array(image, "image")
    given_axis = channel_axis
    channel_axis = _validate.channel_axis_value(channel_axis)
    per_axis = [("patch_size", patch_size), ("stride", stride), ("padding", padding),
                ("window", window)]
    axes = _validate.spatial_axes(per_axis)
    names = {1: ["n"], 2: ["h", "w"], 3: ["d", "h", "w"]}[axes]
    layout = ", ".join(["...", *(["C"] if channel_axis == 0 else []), *names,
                        *(["C"] if channel_axis == -1 else [])])
    minimum = axes + (0 if channel_axis is None else 1)
    if given.ndim < minimum:
        # The count of spatial axes comes from the arguments: say which one set it.
        setter = next((name for name, value in per_axis
                       if value is not None and np.ndim(value) > 0), None)
        reason = f" ({axes} spatial axes, as {setter} gives)" if setter else ""
        raise ValueError(f"image: expected an array of shape ({layout}) with at least {minimum} "
                         f"dimensions{reason}, got shape {given.shape}")
    channels_first = _validate.channels_first(given, axes, channel_axis)
    *batch, channels = channels_first.shape[:-axes]
    spatial = channels_first.shape[-axes:]
    if channels < 1 or min(spatial) < 1:
        raise ValueError(f"image: expected at least one channel and one element along each "
                         f"spatial axis, got shape {given.shape}")
    patch = _validate.spatial_sizes(patch_size, "patch_size", axes)
    steps = _validate.spatial_sizes(stride, "stride", axes)
    pads = _validate.spatial_sizes(padding, "padding", axes, minimum=0)
    _validate.warn_if_channels_last(given.shape, axes, given_axis, "image")
    padded = tuple(extent + 2 * pad for extent, pad in zip(spatial, pads))
    grid = _validate.grid(padded, patch, steps, patch_name="patch_size")
    count = _validate.positive_int(batch_size, "batch_size")
    if window is not None:
        _validate.refuse_masked(window, "window")
        given_window = np.asarray(window)
        if given_window.dtype.kind not in "iuf":
            raise TypeError(f"window: expected an array of real numbers, got dtype "
                            f"{given_window.dtype}")
        if given_window.shape != patch:
            raise ValueError(f"window: expected shape {patch} to match the patch size, got "
                             f"{given_window.shape}")
        window = given_window
    fill_value = _validate.fill_value(fill)
    images = channels_first.reshape(-1, channels, *spatial) if batch else \
        channels_first[np.newaxis]
    return _SlidingCall(fn, images, tuple(batch), channel_axis, grid, pads, count, window,
                        fill_value)


# --- one image ------------------------------------------------------------------------------


class _Ring:
    """Consecutive grid rows of one image's patches in fn's layout, grid row g in slot g % slots
    of one block, so that no patch is ever moved: the grid rows a band's native call reads are at
    most two runs of the block, from a slot to the block's end and from its front.

    A batch, handed to fn as one array, may run past the last slot: it goes on into room after
    it (`spill`, the batch size less one), a copy of the front's patches, and what fn leaves there
    is copied back to the front.
    """

    def __init__(self, slots: int, grid_w: int, spill: int, patch: tuple[int, ...],
                 dtype: np.dtype) -> None:
        self.slots, self.grid_w = slots, grid_w
        self.size = slots * grid_w
        self.block = np.empty((self.size + spill, *patch), dtype)

    def start(self, patch: int) -> int:
        return patch // self.grid_w % self.slots * self.grid_w + patch % self.grid_w

    def view(self, first: int, stop: int) -> np.ndarray:
        """Patches [first, stop) of at most slots grid rows, as one array (into the spill)."""
        start = self.start(first)
        if stop - first > self.size or start + stop - first > len(self.block):
            raise RuntimeError(f"sliding_window: internal error: patches {first} to {stop - 1} "
                               f"do not fit a ring of {self.size}")
        return self.block[start:start + stop - first]

    def past_end(self, first: int, stop: int) -> int:
        """How many of patches [first, stop) a view puts past the last slot."""
        return max(0, self.start(first) + stop - first - self.size)

    def to_spill(self, count: int) -> None:
        _core.copy_contiguous(self.block[self.size:self.size + count], self.block[:count])

    def from_spill(self, count: int) -> None:
        _core.copy_contiguous(self.block[:count], self.block[self.size:self.size + count])

    def runs(self, lo: int, hi: int) -> list[tuple[np.ndarray, int, int]]:
        """Grid rows [lo, hi) (at most slots of them) as runs of slots: (run, first, stop)."""
        if hi - lo > self.slots:
            raise RuntimeError(f"sliding_window: internal error: grid rows {lo} to {hi - 1} do "
                               f"not fit a ring of {self.slots}")
        runs, row = [], lo
        while row < hi:
            slot = row % self.slots
            stop = min(hi, row + self.slots - slot)
            runs.append((self.block[slot * self.grid_w:(slot + stop - row) * self.grid_w],
                         row, stop))
            row = stop
        return runs

    def put(self, first: int, values: np.ndarray) -> None:
        """Copies `values` (patches first, first + 1, ...) into their slots."""
        count = len(values)
        over = self.past_end(first, first + count)
        start = self.start(first)
        if over:
            self._copy(self.block[start:self.size], values[:count - over])
            self._copy(self.block[:over], values[count - over:])
        else:
            self._copy(self.block[start:start + count], values)

    @staticmethod
    def _copy(target: np.ndarray, values: np.ndarray) -> None:
        if values.flags.c_contiguous and not np.may_share_memory(values, target):
            _core.copy_contiguous(target, values)
        else:
            np.copyto(target, values)


class _Cutter:
    """Cuts whole grid rows of one image's patches, in fn's layout, with the native unfold: from
    the image's own rows where they are one contiguous run in that layout, otherwise from a copy
    of the rows the grid rows span, zero-padded."""

    def __init__(self, call: _SlidingCall, index: int) -> None:
        self.call = call
        self.image = call.image[index]  # (C, *spatial), channels first
        channels = self.image.shape[0]
        core = call.core(channels)
        self.core_channels, self.patch = core.channels, core.patch
        self.rest_stride = core.stride[1:]
        self.rest = core.image[1:]  # the padded extents after the first
        self.direct: np.ndarray | None = None
        layout = self.image if call.channel_axis != -1 else np.moveaxis(self.image, 0, -1)
        if not any(call.padding) and self.core_channels == 1 and layout.flags.c_contiguous:
            self.direct = layout.reshape(1, layout.shape[0 if call.channel_axis == -1 else 1],
                                         *self.rest)
        self.staging: np.ndarray | None = None

    def _rows(self, top: int, count: int) -> np.ndarray:
        """Padded rows [top, top + count), (core channels, count, *rest), C-contiguous."""
        if self.direct is not None:
            return self.direct[:, top:top + count]
        size = self.core_channels * count * math.prod(self.rest)
        if self.staging is None or len(self.staging) < size:
            self.staging = np.zeros(size, self.image.dtype)
        # The leading elements, so that the rows are one contiguous run whatever their count.
        rows = self.staging[:size].reshape(self.core_channels, count, *self.rest)
        channels, height = self.image.shape[:2]
        pads = self.call.padding
        padded_rest = tuple(extent + 2 * pad for extent, pad in zip(self.image.shape[2:],
                                                                   pads[1:]))
        first_layout = rows if self.call.channel_axis != -1 else \
            np.moveaxis(rows.reshape(count, *padded_rest, channels), -1, 0)
        lo, hi = max(top - pads[0], 0), min(top + count - pads[0], height)
        first_layout[:, :max(0, min(lo + pads[0] - top, count))] = 0
        first_layout[:, max(0, hi + pads[0] - top):] = 0
        if lo < hi:
            # The padding columns: zeros, unless an earlier, longer cut left image values there.
            inside = tuple(slice(pad, pad + extent)
                           for pad, extent in zip(pads[1:], self.image.shape[2:]))
            rows_inside = slice(lo + pads[0] - top, hi + pads[0] - top)
            if any(pads[1:]):
                first_layout[:, rows_inside] = 0
            first_layout[(slice(None), rows_inside, *inside)] = self.image[:, lo:hi]
        return rows

    def cut(self, runs: list[tuple[np.ndarray, int, int]]) -> None:
        """Fills the runs (each its patches in fn's layout, C-contiguous, and the grid rows
        [first, stop) it takes; at most two, consecutive) with the patches of those grid rows,
        in one native call."""
        grid = self.call.grid
        step, height = grid.core_stride[0], grid.patch[0]
        first_row, stop_row = runs[0][1], runs[-1][2]
        count = (stop_row - first_row - 1) * step + height
        rows = self._rows(first_row * step, count)
        head, tail = (run.reshape(len(run), self.core_channels, *self.patch)
                      for run in (runs[0][0], runs[1][0] if len(runs) > 1 else runs[0][0][:0]))
        # Streamed past the caches: the ring is written all round before a band reads these
        # back, and the caches would only be filled with lines that are evicted unread.
        _core.unfold_into_runs(rows, head, tail, (min(step, count), *self.rest_stride))


class _Finisher:
    """Finishes rows of one image's result from the outputs held: one native reconstruct per
    band of rows, over exactly the grid rows that reach the band, written straight into the
    result where the band is one contiguous run of it."""

    def __init__(self, call: _SlidingCall, result: np.ndarray, index: int, channels: int,
                 dtype: np.dtype) -> None:
        self.call = call
        grid = call.grid
        core = call.core(channels)
        self.core_channels, self.patch, self.stride = core.channels, core.patch, core.stride
        self.rest = core.image[1:]
        self.grid_w = math.prod(grid.shape[1:])
        self.window = None if call.window is None else \
            np.ascontiguousarray(core.window(call.window), dtype=dtype)
        self.dtype = dtype
        self.period: np.ndarray | None = None
        view = _validate.channels_first(result, grid.axes, call.channel_axis)
        self.target = view.reshape(-1, *view.shape[-(grid.axes + 1):])[index]  # (C, *spatial)
        self.direct: np.ndarray | None = None
        if not any(call.padding[1:]):
            layout = self.target if call.channel_axis != -1 else np.moveaxis(self.target, 0, -1)
            if self.core_channels == 1 and layout.flags.c_contiguous:
                self.direct = layout.reshape(1, 1, layout.shape[0 if call.channel_axis == -1
                                                                else 1], *self.rest)

    def rows(self, outputs: _Ring, first: int, stop: int) -> None:
        """Padded rows [first, stop), all inside the image, from the grid rows that reach them,
        which `outputs` holds complete."""
        grid, pad = self.call.grid, self.call.padding[0]
        step, height = grid.core_stride[0], grid.patch[0]
        lo, hi = grid_rows_reaching(grid.shape[0], height, step, first, stop)
        top = lo * step
        canvas = (hi - lo - 1) * step + height if hi > lo else 0
        # The band's rows on the canvas; no patch reaches the others (below the grid, or
        # between its rows).
        on_lo, on_hi = max(first, top), min(stop, top + canvas)
        if on_lo >= on_hi:
            self.target[:, first - pad:stop - pad] = self.call.fill
            return
        self.target[:, first - pad:on_lo - pad] = self.call.fill
        self.target[:, on_hi - pad:stop - pad] = self.call.fill
        count = on_hi - on_lo
        if self.direct is not None:
            out = self.direct[:, :, on_lo - pad:on_hi - pad]
        else:
            out = np.empty((1, self.core_channels, count, *self.rest), self.dtype)
        runs = [run.reshape(len(run), self.core_channels, *self.patch)
                for run, _, _ in outputs.runs(lo, hi)]
        head, tail = runs[0], runs[1] if len(runs) > 1 else runs[0][:0]
        sizes, steps = (canvas, *self.rest), (min(step, canvas), *self.stride[1:])
        with native_failures_as_errors():
            if (on_lo, on_hi) == (first, stop) and self._repeats(first, stop):
                weights = self._period(stop)
            else:
                # The band's own weights: the coverage of the canvas of its grid rows, which no
                # other grid row reaches (the first and last bands, and those beside gaps).
                coverage = np.empty(sizes, self.dtype)
                _core.coverage_map(coverage, self.patch, steps, self.window)
                weights = coverage[on_lo - top:on_hi - top]
            # The sums, each divided by its weight (one rounded division, as the core's
            # reconstruct divides), fill where the weight is 0, in the one native call.
            _core.fold_band(head, tail, len(head) // self.grid_w, out[0], sizes, steps,
                            self.window, (on_lo - top, on_hi - top), weights, self.call.fill)
        if self.direct is None:
            self._crop_into(out[0], on_lo - pad)

    def _repeats(self, first: int, stop: int) -> bool:
        """Whether padded rows [first, stop) are whole stride periods that every grid row that
        could reach them does reach: their weights are then those of `_period`, repeated."""
        grid = self.call.grid
        step, height = grid.core_stride[0], grid.patch[0]
        return (first % step == 0 and (stop - first) % step == 0 and first >= height - step
                and stop <= grid.shape[0] * step)

    def _period(self, stop: int) -> np.ndarray:
        """The summed weights of one stride period of such rows (they repeat along the first
        axis with the stride), computed once on a canvas of the grid rows that reach one row;
        `stop` is the first padded row not yet finished."""
        if self.period is None:
            grid, pad = self.call.grid, self.call.padding[0]
            step, height = grid.core_stride[0], grid.patch[0]
            reach = -(-height // step)
            rows = max((reach - 1) * step + height, reach * step)
            if self.direct is not None and self.direct.shape[2] - rows >= stop - pad:
                # The result's last rows are not written before their own band: as scratch they
                # cost no memory beyond the result's.
                canvas = self.direct[0, 0, -rows:]
            else:
                canvas = np.empty((rows, *self.rest), self.dtype)
            _core.coverage_map(canvas, self.patch, (min(step, rows), *self.stride[1:]),
                               self.window)
            # Every grid row that can reach rows (reach - 1) * step on reaches them here.
            self.period = canvas[(reach - 1) * step:reach * step].copy()
        return self.period

    def _crop_into(self, rows: np.ndarray, first: int) -> None:
        call = self.call
        channels = self.target.shape[0]
        padded_rest = tuple(extent + 2 * pad for extent, pad in zip(self.target.shape[2:],
                                                                   call.padding[1:]))
        first_layout = rows if call.channel_axis != -1 else \
            np.moveaxis(rows.reshape(rows.shape[1], *padded_rest, channels), -1, 0)
        inside = tuple(slice(pad, pad + extent)
                       for pad, extent in zip(call.padding[1:], self.target.shape[2:]))
        self.target[:, first:first + rows.shape[1]] = first_layout[(slice(None), slice(None),
                                                                     *inside)]


def _one_image(call: _SlidingCall, index: int, result: np.ndarray | None,
               expected_outputs: tuple[int, np.dtype] | None, batches: int,
               meter: _Progress | None) -> tuple[np.ndarray, tuple[int, np.dtype], int]:
    """Puts image `index` back into `result` (made from the first batch's outputs when None).
    `expected_outputs`: the channels and dtype of the earlier images' outputs, which every batch
    of this one must match too; `batches`: how many fn has been given before. Returns the
    result, the outputs' channels and dtype, and the batches given so far."""
    grid = call.grid
    grid_h, grid_w, count = grid.shape[0], math.prod(grid.shape[1:]), grid.count
    step, height = grid.core_stride[0], grid.patch[0]
    pad = call.padding[0]
    first_row, stop_row = pad, pad + call.spatial[0]  # the image's rows, in padded coordinates
    channels = call.image.shape[1]
    fn_patch = call.fn_patch(channels)
    # A batch's patches lie in at most this many grid rows.
    batch_rows = -(-(call.batch_size - 1) // grid_w) + 1
    cutter = _Cutter(call, index)

    def ring(held: int, least: int, patch: tuple[int, ...], dtype: np.dtype, spill: bool
             ) -> _Ring:
        slots = min(max(-(-held // grid_w), least), grid_h)
        # Only a ring of fewer slots than the grid has rows wraps.
        extra = min(call.batch_size - 1, count) if spill and slots < grid_h else 0
        return _Ring(slots, grid_w, extra, patch, dtype)

    # Before the first output its channels and dtype are unknown: a float image's ring is made
    # for outputs like its patches (fn then writes over the patches it was given), any other's
    # for the patches of one batch alone. A ring of outputs holds at least the grid rows that
    # reach one row of the image and those of a batch.
    held_least = _least_slots(call, batch_rows)
    float_image = call.image.dtype.kind == "f" and call.image.dtype.itemsize in (4, 8) \
        and call.image.dtype.isnative
    spill_bytes = (call.batch_size - 1) * math.prod(fn_patch) * call.image.dtype.itemsize
    inputs = ring(_held_patches(call, channels, call.image.dtype, batch_rows, spill_bytes),
                  held_least, fn_patch, call.image.dtype, True) if float_image else \
        ring(0, batch_rows, fn_patch, call.image.dtype, True)
    outputs: _Ring | None = None
    finisher: _Finisher | None = None
    shared = False  # outputs is inputs
    out_channels = channels  # known from the first batch's outputs on
    next_patch, cut_rows, number, done = 0, 0, batches, first_row

    def finish_final_rows() -> None:
        """Finishes the rows that no grid row still to come reaches, as one band: bands as tall
        as the ring allows cost the core least per row."""
        nonlocal done
        final = stop_row if next_patch == count else \
            min(next_patch // grid_w * step, stop_row)
        if final > done and finisher is not None and outputs is not None:
            finisher.rows(outputs, done, final)
            done = final

    def first_needed() -> int:
        """The first grid row that reaches a row not yet finished."""
        if done >= stop_row:
            return grid_h
        return grid_rows_reaching(grid_h, height, step, done, done + 1)[0]

    def cut(ring_: _Ring, lo: int, hi: int) -> None:
        if lo < hi:
            cutter.cut(ring_.runs(lo, hi))

    while next_patch < count:
        stop = min(next_patch + call.batch_size, count)
        needed_rows = -(-stop // grid_w)
        if needed_rows > cut_rows:
            if shared:
                # Grid row r goes into the slot of row r - slots: that one must be done with.
                if needed_rows - inputs.slots > first_needed():
                    finish_final_rows()
                # Every grid row the ring has room for, in one call: the rows are needed next,
                # and a larger call costs the pool less per patch. A slot is free once its grid
                # row has been through fn and every row it reaches is finished; leading grid
                # rows that reach only padding are never needed, but fn has yet to see them.
                free = min(first_needed(), next_patch // grid_w)
                ahead = max(needed_rows, min(grid_h, free + inputs.slots))
            else:
                free = next_patch // grid_w
                ahead = needed_rows if outputs is None else min(grid_h, free + inputs.slots)
            if ahead - inputs.slots > free:
                raise RuntimeError(f"sliding_window: internal error: grid rows {cut_rows} to "
                                   f"{ahead - 1} would overwrite grid row {free}, still in use")
            cut(inputs, cut_rows, ahead)
            cut_rows = ahead
        over = inputs.past_end(next_patch, stop)
        if over:
            inputs.to_spill(over)
        batch = inputs.view(next_patch, stop)
        expected = expected_outputs if outputs is None else (out_channels,
                                                              outputs.block.dtype)
        produced = _run_batch(call, batch, next_patch, number, expected, index)
        if outputs is None:
            out_channels = 1 if call.channel_axis is None else \
                produced.shape[1 if call.channel_axis == 0 else -1]
            dtype = produced.dtype
            if result is None:
                result = _new_result(call, out_channels, dtype)
            finisher = _Finisher(call, result, index, out_channels, dtype)
            shared = float_image and dtype == call.image.dtype and out_channels == channels
            if shared:
                outputs = inputs
            else:
                if float_image:
                    # The rest of the cut rows, cut again into a ring of the inputs' own size.
                    # The rest of the cut rows, as many as the smaller ring has room for,
                    # cut again (the rest later, as for any ring of inputs).
                    held = inputs
                    inputs = ring(0, batch_rows, fn_patch, call.image.dtype, True)
                    cut_rows = min(cut_rows, stop // grid_w + inputs.slots) \
                        if stop < cut_rows * grid_w else stop // grid_w
                    cut(inputs, stop // grid_w, cut_rows)
                    del held
                input_bytes = inputs.block.nbytes
                outputs = ring(_held_patches(call, out_channels, dtype, batch_rows, input_bytes),
                               held_least, call.fn_patch(out_channels), dtype, False)
        if shared:
            # fn may hand back the very patches it was given, changed in place: then they are
            # already where the outputs go.
            if produced is not batch and (
                    produced.__array_interface__["data"][0] != batch.__array_interface__["data"][0]
                    or produced.strides != batch.strides):
                np.copyto(batch, produced)
            if over:
                inputs.from_spill(over)
        else:
            if -(-stop // grid_w) - outputs.slots > first_needed():
                finish_final_rows()
            outputs.put(next_patch, produced)
        next_patch, number = stop, number + 1
        if meter is not None:
            meter.advance(len(batch))
    finish_final_rows()
    if result is None or finisher is None or done != stop_row:
        raise RuntimeError(f"sliding_window: internal error: image {index} ended with rows "
                           f"{done - first_row} to {stop_row - first_row - 1} unfinished")
    return result, (out_channels, finisher.dtype), number


def _least_slots(call: _SlidingCall, batch_rows: int) -> int:
    """The grid rows a ring holds at least: those that reach one row of the image and those
    of a batch."""
    grid = call.grid
    return min(-(-grid.patch[0] // grid.core_stride[0]), grid.shape[0]) + batch_rows


def _held_patches(call: _SlidingCall, channels: int, dtype: np.dtype, batch_rows: int,
                  spent: int) -> int:
    """How many patches a ring of outputs holds: the grid rows that reach one row of the image
    and those of a batch, or what the share of the result allowed leaves beside the `spent`
    bytes (a ring of inputs, a batch's room past a ring's end), if that is more."""
    grid = call.grid
    grid_w = math.prod(grid.shape[1:])
    reach = min(-(-grid.patch[0] // grid.core_stride[0]), grid.shape[0])
    patch_bytes = math.prod(grid.patch) * channels * dtype.itemsize
    result_bytes = math.prod(call.spatial) * channels * dtype.itemsize
    allowed = max(int(_HELD_SHARE * result_bytes) - spent, 0) // (patch_bytes * grid_w)
    return min(max(reach + batch_rows, allowed), grid.shape[0]) * grid_w


def _empty_result(call: _SlidingCall) -> np.ndarray:
    """The result of a call with no images (a batch axis of length 0): fn is given one empty
    batch, which says the outputs' channels and dtype, as any batch would."""
    channels = call.image.shape[1]
    batch = np.empty((0, *call.fn_patch(channels)), call.image.dtype)
    produced = _run_batch(call, batch, 0, 0, None)
    out_channels = 1 if call.channel_axis is None else \
        produced.shape[1 if call.channel_axis == 0 else -1]
    return _new_result(call, out_channels, produced.dtype)


def _new_result(call: _SlidingCall, channels: int, dtype: np.dtype) -> np.ndarray:
    spatial = call.spatial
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
    result = np.empty(shape, dtype)
    # The bands write the result a few hundred KiB at a time, where a large page of it faulted in
    # by one band's threads stalls them all while it is cleared (0.7 ms for 2 MiB here), band
    # after band; zeroed on the pool first, its pages are faulted in side by side.
    if result.nbytes >= _ZEROED_RESULT_BYTES:
        _core.zero_fill(result)
    return result


def _expected_layout(call: _SlidingCall, count: int,
                     expected: tuple[int, np.dtype] | None) -> str:
    channels: Any = "C_out" if expected is None else expected[0]
    patch = call.grid.patch
    shape = (count, *patch) if call.channel_axis is None else \
        (count, *patch, channels) if call.channel_axis == -1 else (count, channels, *patch)
    return "(" + ", ".join(str(extent) for extent in shape) + ")"


def _run_batch(call: _SlidingCall, batch: np.ndarray, first: int, number: int,
               expected: tuple[int, np.dtype] | None, image: int = 0) -> np.ndarray:
    """fn's outputs for the patches [first, first + len(batch)) of image `image`, checked, in
    fn's layout and native byte order."""
    count = len(batch)
    patch = call.grid.patch
    raw: Any = call.fn(batch)
    if isinstance(raw, np.ma.MaskedArray):
        raise TypeError(f"fn: batch {number} returned a masked array, whose mask would be "
                        f"ignored; return outputs.filled(value) with the value masked elements "
                        f"should have")
    produced = np.asarray(raw)
    dtype = produced.dtype
    shape = produced.shape
    out_channels = None if expected is None else expected[0]
    # Every batch after the first is checked against the first one's outputs: the usual case is
    # settled by one comparison of shapes and one of dtypes.
    if expected is not None and dtype is expected[1] and shape == (
            (count, *patch) if call.channel_axis is None else
            (count, *patch, out_channels) if call.channel_axis == -1 else
            (count, out_channels, *patch)):
        return produced

    of_image = f"image {image}, " if call.images > 1 else ""
    where = f"fn: batch {number} ({of_image}patches {first} to {first + count - 1})" if count else \
        f"fn: batch {number} (empty, given as there are no images)"
    if not isinstance(raw, np.ndarray) and (raw is None or isinstance(raw, (tuple, list, dict))
                                            or dtype.kind == "O"):
        # What numpy.asarray made of it says little: say what fn gave.
        given = "None" if raw is None else f"a {type(raw).__name__}" + (
            f" of {len(raw)}" if isinstance(raw, (tuple, list, dict)) else "")
        if raw is None or dtype.kind == "O" or isinstance(raw, dict) or shape[:1] != (count,):
            raise ValueError(f"{where} returned {given}; expected one array of shape "
                             f"{_expected_layout(call, count, expected)}, float32 or float64")
    if dtype.kind != "f" or dtype.itemsize not in (4, 8):
        raise ValueError(f"{where} returned {dtype} elements; expected float32 or float64")
    shown_channels: Any = out_channels if out_channels is not None else "C_out"
    axes = len(patch)
    if call.channel_axis is None:
        wanted: tuple[Any, ...] = (count, *patch)
        ok = shape == wanted
    elif call.channel_axis == -1:
        wanted = (count, *patch, shown_channels)
        ok = (produced.ndim == axes + 2 and shape[:-1] == (count, *patch) and shape[-1] >= 1
              and (out_channels is None or shape[-1] == out_channels))
    else:
        wanted = (count, shown_channels, *patch)
        ok = (produced.ndim == axes + 2 and shape[0] == count and shape[2:] == patch
              and shape[1] >= 1 and (out_channels is None or shape[1] == out_channels))
    if not ok:
        shown = "(" + ", ".join(str(extent) for extent in wanted) + ")"
        raise ValueError(f"{where} returned shape {shape}; expected {shown}")
    if expected is not None and dtype.newbyteorder("=") != expected[1]:
        raise ValueError(f"{where} returned {dtype} elements; the earlier batches "
                         f"returned {expected[1]}")
    return produced.astype(dtype.newbyteorder("="), copy=False)


# --- progress -------------------------------------------------------------------------------


class _Progress:
    """Patches done: a tqdm bar where tqdm is installed, otherwise a line on standard error
    rewritten in place."""

    def __init__(self, total: int) -> None:
        self.total, self.done = total, 0
        try:
            from tqdm.auto import tqdm  # type: ignore[import-untyped]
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
