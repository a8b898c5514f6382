"""The bands of rows quilt.dask and quilt.sliding_window compute an image in, and the window
weights on every pixel (quilt.coverage).

A band is image rows [first_row, stop_row) with the grid rows [grid_lo, grid_hi) of patches that
reach into it (plan_bands). Its rows get their sums in one of two ways, both here:

- all at once, where every patch of those grid rows is at hand (quilt.dask's fold and
  reconstruct): fold_band lays them on a canvas of the image rows they span and folds (or
  reconstructs) the band's rows in one native call;
- streamed, where patches come a batch at a time from the last to the first (quilt.sliding_window,
  in memory and in quilt.dask): BandSums adds each run of them box by box onto the band (the
  native fold onto an output, each term on arrival the next of every sum it reaches) and divides
  each row by its LineWeights once no patch still to come reaches it.

Either way every pixel is summed from +0.0 in decreasing patch number, as quilt.fold sums it, and
no pixel's sum is split and added up later (which would round differently). The averages of the
first way are the native core's: it divides each pixel by exactly the weights its sum carries,
summed in the fold's order as summed_weights and LineWeights sum them.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import NDArray

from quilt import _core, _validate
from quilt._errors import native_failures_as_errors
from quilt._geometry import Grid, canvas_grid, grid_rows_reaching

__all__ = [
    "Band",
    "BandFolding",
    "BandGeometry",
    "BandSums",
    "Box",
    "Core",
    "LineWeights",
    "band_rows",
    "box_strides",
    "boxes",
    "canvas_box",
    "core_grid_shape",
    "divide_rows",
    "fold_band",
    "plan_bands",
    "summed_weights",
]


def summed_weights(layout: Grid, window: np.ndarray | None, dtype: np.dtype) -> NDArray[np.floating[Any]]:
    """The summed window weights of every pixel, in the fold's summation order: each pixel the
    sum from +0.0, in decreasing patch number, of the window values the patches covering it lay
    there (1 each without a window), computed natively in time proportional to the image."""
    weights = np.empty(layout.image, dtype)
    _core.coverage_map(weights, layout.patch, layout.core_stride, window)
    return weights


# --- a band's grid rows ------------------------------------------------------------------------


@dataclass(frozen=True, slots=True)
class Band:
    """Image rows [first_row, stop_row), and the grid rows [grid_lo, grid_hi) whose patches reach
    into them (none when grid_lo == grid_hi: rows between or below the grid)."""

    first_row: int
    stop_row: int
    grid_lo: int
    grid_hi: int


def plan_bands(height: int, rows: int, grid_h: int, patch_h: int, stride_h: int, offset: int = 0) -> list[Band]:
    """The bands of `rows` image rows (the last may be shorter) of an image `height` rows high,
    each with the grid rows reaching it; the grid's rows are counted from `offset` rows above the
    image's first (the padding before it)."""
    bands = []
    for first in range(0, height, rows):
        stop = min(first + rows, height)
        lo, hi = grid_rows_reaching(grid_h, patch_h, stride_h, first + offset, stop + offset)
        bands.append(Band(first, stop, lo, hi))
    return bands


# --- a band all at once ------------------------------------------------------------------------


@dataclass(frozen=True, slots=True)
class BandGeometry:
    """What folding a band of one image's patches all at once needs besides them."""

    channels: int
    patch: tuple[int, ...]
    stride: tuple[int, ...]  # as given, uncapped
    rest: tuple[int, ...]  # the image's extent along the axes after the first
    dtype: np.dtype  # of the result, native byte order
    fill: float | None  # None: the fold's sums; a value: the reconstruction, with this fill


def fold_band(pieces: list[np.ndarray], window: np.ndarray | None, geometry: BandGeometry, band: Band) -> np.ndarray:
    """The band's rows of the image, (C, rows, *rest): the fold of its grid rows of patches (the
    pieces, in patch order, (n, C, *patch) each) on a canvas of the image rows they span, or
    their reconstruction."""
    channels, rest, dtype, fill = geometry.channels, geometry.rest, geometry.dtype, geometry.fill
    grid_rows = band.grid_hi - band.grid_lo
    if grid_rows == 0:  # rows between or below the grid: nothing lands on them
        return np.full((channels, band.stop_row - band.first_row, *rest), 0.0 if fill is None else fill, dtype)

    patches = pieces[0] if len(pieces) == 1 else np.concatenate(pieces, axis=0)
    del pieces  # the views into the input chunks; the concatenation holds what is needed
    patches = _validate.core_layout(patches)
    canvas = canvas_grid(grid_rows, geometry.patch, geometry.stride, rest)
    # The native call trusts these sizes: whatever the pieces were, it gets exactly the band's
    # grid rows of whole patches of the declared dtype, or nothing.
    expected = (canvas.count, channels, *geometry.patch)
    if patches.shape != expected or patches.dtype != dtype:
        raise ValueError(
            f"patches: the band of image rows {band.first_row} to "
            f"{band.stop_row - 1} received {patches.dtype} patches of shape "
            f"{patches.shape}, expected {dtype} of shape {expected}"
        )
    return band_rows(patches, band.grid_lo, canvas, window, band.first_row, band.stop_row, fill=fill)


def band_rows(
    patches: np.ndarray,
    grid_lo: int,
    canvas: Grid,
    window: np.ndarray | None,
    first_row: int,
    stop_row: int,
    *,
    fill: float | None,
) -> np.ndarray:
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
                _core.reconstruct_rows(core, out, canvas.image, canvas.core_stride, window, fill, (lo, hi))
    if not inside and lo < hi:
        result[:, lo + top - first_row : hi + top - first_row] = out[0]
    return result


# --- a band streamed ---------------------------------------------------------------------------


# The most bytes of the weights of lines kept beyond one period's (see LineWeights.pieces).
_REPEATED_WEIGHTS_BYTES = 4 << 20

# Rows of more elements than this are divided on the pool (a few lines of one channel cost less
# on the calling thread).
_NATIVE_DIVISION_ELEMENTS = 1 << 15


def _window_as_given(window: np.ndarray) -> np.ndarray:
    return window


@dataclass(frozen=True, slots=True)
class Core:
    """The geometry the native calls see: channels, patch, stride (as the core takes it) and
    image (padded; bands are ranges of its first axis)."""

    channels: int
    patch: tuple[int, ...]
    stride: tuple[int, ...]
    image: tuple[int, ...]
    # A window of the patch's shape laid out for the core (repeated for channels last).
    window: Callable[[np.ndarray], np.ndarray] = _window_as_given

    @property
    def rest(self) -> tuple[int, ...]:
        return self.image[1:]


def boxes(first: int, stop: int, shape: tuple[int, ...]) -> list[tuple[tuple[int, ...], tuple[int, ...]]]:
    """Patches [first, stop), numbered in C order over a grid of `shape`, as boxes (lo, hi) of
    grid positions, the highest first: each box a product of ranges and a run of consecutive
    patch numbers, so that its patches are consecutive in a batch and fold as a grid of their
    own (at most two boxes per axis, less one)."""
    if first >= stop:
        return []
    if len(shape) == 1:
        return [((first,), (stop,))]
    inner = math.prod(shape[1:])
    top, bottom = (stop - 1) // inner, first // inner
    if top == bottom:
        return [((top, *lo), (top + 1, *hi)) for lo, hi in boxes(first - top * inner, stop - top * inner, shape[1:])]
    found = []
    whole_hi = top + 1
    if stop != (top + 1) * inner:  # the last row, unfinished
        found += [((top, *lo), (top + 1, *hi)) for lo, hi in boxes(0, stop - top * inner, shape[1:])]
        whole_hi = top
    whole_lo = bottom + (first != bottom * inner)
    if whole_lo < whole_hi:
        found.append(((whole_lo, *(0,) * (len(shape) - 1)), (whole_hi, *shape[1:])))
    if first != bottom * inner:  # the first row, begun in the middle
        found += [((bottom, *lo), (bottom + 1, *hi)) for lo, hi in boxes(first - bottom * inner, inner, shape[1:])]
    return found


@dataclass(frozen=True, slots=True)
class Box:
    """A box of grid positions, lo to hi (exclusive) on each axis, and the canvas its patches
    cover, in the core's units: it starts at `origin` and has `extent` along each axis."""

    lo: tuple[int, ...]
    hi: tuple[int, ...]
    origin: tuple[int, ...]
    extent: tuple[int, ...]

    @property
    def count(self) -> int:
        return math.prod(high - low for low, high in zip(self.lo, self.hi))


def canvas_box(lo: tuple[int, ...], hi: tuple[int, ...], core: Core) -> Box:
    origin = tuple(low * step for low, step in zip(lo, core.stride))
    extent = tuple((high - low - 1) * step + size for low, high, step, size in zip(lo, hi, core.stride, core.patch))
    return Box(lo, hi, origin, extent)


def box_strides(box: Box, core: Core) -> tuple[int, ...]:
    """The native stride of each axis of a box's own grid: the call's, capped at the box's
    extent (an axis of one position moves nothing)."""
    return tuple(min(step, extent) for step, extent in zip(core.stride, box.extent))


def core_grid_shape(core: Core) -> tuple[int, ...]:
    """The grid of the core's geometry: the call's, with an axis of one position for a signal's
    channels when they are last."""
    return tuple((extent - size) // step + 1 for extent, size, step in zip(core.image, core.patch, core.stride))


class LineWeights:
    """The summed window weights of lines of the padded image, in the fold's summation order:
    lines that every grid row able to reach them does reach repeat one stride period's weights;
    the others (the first and last patch height) are computed once, from a canvas of the grid
    rows that reach them."""

    def __init__(self, grid_h: int, core: Core, window: np.ndarray | None, dtype: np.dtype) -> None:
        self.patch, self.stride, self.rest = core.patch, core.stride, core.rest
        self.window, self.dtype = window, dtype
        self.grid_h = grid_h
        self.height = core.image[0]
        step, patch_h = core.stride[0], core.patch[0]
        # Lines [inner_lo, inner_hi) are reached by every grid row that could reach them.
        self.inner_lo = max(0, patch_h - step)
        self.inner_hi = min(self.grid_h * step, self.height)
        if self.inner_lo >= self.inner_hi:
            self.inner_lo = self.inner_hi = self.height
        self.period: np.ndarray | None = None
        self.repeated: np.ndarray | None = None  # see _repeated_period
        self.repeated_piece = 0
        self.head: np.ndarray | None = None  # lines [0, inner_lo)
        self.tail: np.ndarray | None = None  # lines [inner_hi, height)

    def _canvas(self, first: int, stop: int) -> np.ndarray:
        """The weights of lines [first, stop) from a canvas of the grid rows reaching them."""
        step, patch_h = self.stride[0], self.patch[0]
        weights = np.zeros((stop - first, *self.rest), self.dtype)
        lo, hi = grid_rows_reaching(self.grid_h, patch_h, step, first, stop)
        if lo < hi:
            canvas = summed_weights(canvas_grid(hi - lo, self.patch, self.stride, self.rest), self.window, self.dtype)
            top, lines = lo * step, len(canvas)
            on_lo, on_hi = max(first, top), min(stop, top + lines)
            if on_lo < on_hi:
                weights[on_lo - first : on_hi - first] = canvas[on_lo - top : on_hi - top]
        return weights

    def _period_lines(self) -> np.ndarray:
        if self.period is None:
            step, patch_h = self.stride[0], self.patch[0]
            reach = -(-patch_h // step)
            first = (reach - 1) * step
            rows = max(first + patch_h, reach * step)
            canvas = np.empty((rows, *self.rest), self.dtype)
            _core.coverage_map(canvas, self.patch, (min(step, rows), *self.stride[1:]), self.window)
            # Every grid row that can reach lines [first, first + step) of this canvas does.
            self.period = canvas[first : first + step].copy()
        return self.period

    def _repeated_period(self) -> tuple[np.ndarray, int]:
        """The period repeated, and the lines of one piece of it (a multiple of the stride):
        pieces of `piece` lines at any phase are views of it. Kept while at most
        _REPEATED_WEIGHTS_BYTES beyond the period and a sixteenth of the image; otherwise the
        period itself, a piece of at most the rest of a period at a time."""
        period, step = self._period_lines(), self.stride[0]
        if self.repeated is None:
            line_bytes = max(1, period[0].nbytes)
            most = min(_REPEATED_WEIGHTS_BYTES, self.height * line_bytes // 16)
            piece = most // line_bytes // step * step
            if piece >= 2 * step:
                self.repeated = np.tile(period, (piece // step + 1, *[1] * (period.ndim - 1)))
                self.repeated_piece = piece
            else:
                self.repeated, self.repeated_piece = period, 0
        return self.repeated, self.repeated_piece

    def pieces(self, first: int, stop: int) -> Iterator[tuple[int, int, np.ndarray]]:
        """The weights of lines [first, stop) in pieces (lo, hi, the weights of lines [lo, hi),
        (hi - lo, *rest)), each a view of weights kept: rows are divided a piece at a time, and
        one array of weights for each run of rows finished would cost as much to fill as the
        division itself, and as much memory as the rows."""
        if first < self.inner_lo:
            if self.head is None:
                self.head = self._canvas(0, self.inner_lo)
            hi = min(stop, self.inner_lo)
            yield first, hi, self.head[first:hi]
        lo, hi = max(first, self.inner_lo), min(stop, self.inner_hi)
        if lo < hi:
            step = self.stride[0]
            repeated, piece = self._repeated_period()
            while lo < hi:
                phase = lo % step
                # A piece of the repeated period keeps its phase; the period alone ends at the
                # next multiple of the stride.
                end = min(hi, lo + piece) if piece else min(hi, lo - phase + step)
                yield lo, end, repeated[phase : phase + end - lo]
                lo = end
        if stop > self.inner_hi:
            tail = self.tail if self.tail is not None else self._canvas(self.inner_hi, self.height)
            # Rows are finished from the last up: once the rows above the tail's are asked for,
            # it is not asked for again, and goes with the last piece of it.
            self.tail = tail if first > self.inner_hi else None
            lo = max(first, self.inner_hi)
            yield lo, stop, tail[lo - self.inner_hi : stop - self.inner_hi]


class BandFolding:
    """How the outputs of one kind fold onto bands of rows of an image and are divided there:
    their core layout, window (for the core, in their dtype) and line weights, the grid's rows
    and the padding before its first axis, the fill, and the bands of open rows that sums kept
    apart from the result are held in."""

    def __init__(
        self,
        core: Core,
        grid_h: int,
        window: np.ndarray | None,
        dtype: np.dtype,
        pad: int,
        fill: float,
        chunk_rows: int | None = None,
    ) -> None:
        self.core, self.window, self.dtype, self.pad, self.fill = core, window, dtype, pad, fill
        self.weights = LineWeights(grid_h, core, window, dtype)
        self.rest_size = math.prod(core.rest)
        self.step, self.patch_h = core.stride[0], core.patch[0]
        self.grid_shape = core_grid_shape(core)
        # Patches per grid row (per slab of a volume): a patch's number over this is its row.
        self.grid_w = math.prod(self.grid_shape[1:])
        # Bands of half a patch: the rows open at once, about two patch heights, in a few of
        # them, for a few native calls per grid row added. Where the result is stored in
        # chunks, bands of whole chunks of rows, so that no chunk is written twice.
        lines = max(self.patch_h // 2, self.step, 8)
        if chunk_rows:
            lines = -(-lines // chunk_rows) * chunk_rows
        self.band_lines = lines


class BandSums:
    """The sums of image rows [first_row, stop_row) of one image: grid rows folded onto them
    from the last down, rows finished as soon as no grid row still to come reaches them; held
    in `rows` (core channels, stop_row - first_row, *rest), zeroed, and divided there, or in
    bands handed to `write` once finished."""

    def __init__(
        self,
        folding: BandFolding,
        first_row: int,
        stop_row: int,
        rows: np.ndarray | None,
        write: Callable[[int, np.ndarray], None] | None,
        index: int,
    ) -> None:
        self.folding, self.index = folding, index
        self.step, self.patch_h, self.pad = folding.step, folding.patch_h, folding.pad
        self.first_row, self.stop_row = first_row, stop_row
        self.done = stop_row  # image rows [done, stop_row) are finished
        self.rows, self.write = rows, write
        self.bands: dict[int, np.ndarray] = {}
        self.spare: list[np.ndarray] = []

    def _band(self, number: int) -> np.ndarray:
        band = self.bands.get(number)
        if band is None:
            folding = self.folding
            if self.spare:
                band = self.spare.pop()
                band.fill(0)
            else:
                band = np.zeros((folding.core.channels, folding.band_lines, *folding.core.rest), folding.dtype)
            self.bands[number] = band
        return band

    def add_run(self, outputs: np.ndarray, lo: int, hi: int, base: int) -> None:
        """Folds the patches [lo, hi) of `outputs` (patch `base` first, (n, *patch) in fn's
        layout), all above them folded already, then finishes the rows no lower patch
        reaches."""
        shape = self.folding.grid_shape
        # The boxes from the highest: each box's terms come before those of the boxes below.
        for box_lo, box_hi in boxes(lo, hi, shape):
            box = canvas_box(box_lo, box_hi, self.folding.core)
            begin = int(np.ravel_multi_index(box_lo, shape)) - base
            self.add(box, outputs[begin : begin + box.count])
        self.finish_from(lo)

    def add(self, box: Box, outputs: np.ndarray) -> None:
        """Folds a box of patches (their outputs, (n, *patch) in fn's layout) onto the sums;
        every patch numbered above the box's that reaches them has been folded already."""
        folding, core = self.folding, self.folding.core
        top = box.origin[0] - self.pad  # the box's canvas's first line, in image rows
        first, stop = max(top, self.first_row), min(top + box.extent[0], self.stop_row)
        if first >= stop:
            return
        patches = np.ascontiguousarray(outputs).reshape(len(outputs), core.channels, *core.patch)
        steps = box_strides(box, core)
        itemsize = folding.dtype.itemsize
        # The canvas's first element along the axes after the first, within a line of the sums,
        # and the strides of the sums' axes but the last (a line's of the rest, in elements).
        rest_strides = [math.prod(core.rest[axis + 1 :]) for axis in range(len(core.rest))]
        offset = sum(origin * stride for origin, stride in zip(box.origin[1:], rest_strides))
        line = folding.rest_size
        inner_strides = tuple(rest_strides[:-1]) if core.rest else ()

        def add_rows(held: np.ndarray, held_lines: int, held_first: int, lo_row: int, hi_row: int) -> None:
            # Image rows [lo_row, hi_row) onto `held`, which holds `held_lines` lines a channel
            # from image row `held_first` on.
            address = _core.address(held) + ((lo_row - held_first) * line + offset) * itemsize
            strides = (held_lines * line, line, *inner_strides)
            _core.fold_onto(
                patches,
                address,
                box.extent,
                steps,
                folding.window,
                (lo_row - top, hi_row - top),
                strides[: len(box.extent)],
            )

        if self.rows is not None:
            add_rows(self.rows, self.rows.shape[1], self.first_row, first, stop)
            return
        band_lines = folding.band_lines
        for number in range(first // band_lines, (stop - 1) // band_lines + 1):
            band = self._band(number)
            lo_row = max(first, number * band_lines)
            hi_row = min(stop, (number + 1) * band_lines)
            add_rows(band, band_lines, number * band_lines, lo_row, hi_row)

    def finish_from(self, first_patch: int) -> None:
        """Finishes the rows that no patch numbered below `first_patch` reaches, all those above
        having been folded."""
        if first_patch == 0:
            final = 0
        else:
            lowest = (first_patch - 1) // self.folding.grid_w  # its grid row
            final = lowest * self.step + self.patch_h - self.pad
        self._finish(max(self.first_row, min(final, self.stop_row)))

    def _finish(self, final: int) -> None:
        """Finishes image rows [final, done)."""
        if final >= self.done:
            return
        folding = self.folding
        if self.rows is not None:
            offset = self.pad + self.first_row  # a weights line's number less its row's index
            for lo, hi, weights in folding.weights.pieces(final + self.pad, self.done + self.pad):
                divide_rows(self.rows[:, lo - offset : hi - offset], weights, folding.fill)
            self.done = final
            return
        if self.write is None:
            raise RuntimeError("sliding_window: internal error: sums with nowhere to go")
        band_lines = folding.band_lines
        # Bands leave whole (but at the rows' ends), so that a result elsewhere is written in
        # bands of the same rows each time.
        while self.done > final:
            number = (self.done - 1) // band_lines
            band_first = max(number * band_lines, self.first_row)
            if band_first < final:
                break
            band_stop = self.done
            band = self.bands.pop(number, None)
            if band is None:
                band = np.zeros((folding.core.channels, band_lines, *folding.core.rest), folding.dtype)
            rows = band[:, band_first - number * band_lines : band_stop - number * band_lines]
            offset = self.pad + band_first
            for lo, hi, weights in folding.weights.pieces(band_first + self.pad, band_stop + self.pad):
                divide_rows(rows[:, lo - offset : hi - offset], weights, folding.fill)
            self.write(band_first, rows)
            self.spare.append(band)
            self.done = band_first

    def finish(self) -> None:
        self._finish(self.first_row)
        if self.done != self.first_row:
            raise RuntimeError(
                f"sliding_window: internal error: image {self.index} ended with "
                f"rows {self.first_row} to {self.done - 1} unfinished"
            )


def divide_rows(rows: np.ndarray, weights: np.ndarray, fill: float) -> None:
    """Divides each of the channels of `rows` (C, n, *rest) by `weights` (n, *rest), in place;
    `fill` where a weight is 0, as the core's reconstruction divides."""
    if (rows.shape[0] > 1 or rows.size > _NATIVE_DIVISION_ELEMENTS) and _core.divide_channels(rows, weights, fill):
        return
    covered = weights != 0
    np.divide(rows, weights, out=rows, where=covered)
    if not covered.all():
        rows[:, ~covered] = fill
