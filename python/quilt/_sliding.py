"""sliding_window: run a function over an image in patches and put its outputs back, streaming.

The order of every sum is fixed (decreasing patch number, from +0.0); the order in which fn sees
the patches is not. The grid is visited from its last patch to its first, so that each batch's
outputs are the next terms of every sum they reach: they are added onto the result at once, in
the fold's own order (the core's fold onto an output), and dropped. A row of the result is final
once the lowest grid row reaching it has been added; it is divided by its weights then and, when
the result lives elsewhere, written out. The result is the same bit for bit as reconstruct of all
outputs at once.

A call runs image after image (_SlidingRun); each image is a stream of steps (_ImageStream: cut
the next batch, run fn, fold its outputs, finish the final rows) over the band sums of _bands,
which quilt.dask's bands of the same call use too.
"""

from __future__ import annotations

import dataclasses
import math
import mmap
import sys
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from fractions import Fraction
from typing import Any, SupportsIndex

import numpy as np
from numpy.typing import ArrayLike, NDArray

from quilt import _bands, _core, _geometry, _validate
from quilt._errors import public

__all__ = ["sliding_window"]

# The bytes of patches cut at once, in one native call a box (unless one batch is more):
# batches of small patches are many, and a call for each would cost the pool more than the copy.
# At most _CUT_BYTES, or some megabytes per pool thread up to _CUT_BYTES_MOST (see _Cutter).
_CUT_BYTES = 16 << 20
_CUT_BYTES_MOST = 64 << 20
_CUT_BYTES_PER_THREAD = 4 << 20
# From an image read from elsewhere, patches are cut a few batches at a time: each cut reads only
# the image's part its patches cover, and what is held does not grow with the image.
_LAZY_CUT_BYTES = 4 << 20
# Results from this size up are zeroed on the pool (or, with one thread, mapped zeroed): NumPy
# backs such arrays with 2 MiB pages where the system allows, and the folds onto them would each
# stall on a page's first fault.
_ZEROED_RESULT_BYTES = 4 << 20


@public
def sliding_window(
    fn: Callable[[NDArray[Any]], ArrayLike],
    image: ArrayLike,
    patch_size: SupportsIndex | Sequence[SupportsIndex],
    stride: SupportsIndex | Sequence[SupportsIndex] | None = None,
    *,
    batch_size: SupportsIndex = 64,
    window: ArrayLike | None = None,
    fill: float = 0.0,
    channel_axis: int | None = _validate.CHANNELS_FIRST_BY_DEFAULT,
    padding: SupportsIndex | Sequence[SupportsIndex] = 0,
    out: Any = None,
    progress: bool = False,
    overlap: float | tuple[float, ...] | None = None,
    padding_mode: str = "constant",
    cval: float = 0.0,
) -> Any:
    """Run `fn` on every patch of `image`, in batches, and put the outputs back together.

    The outputs go back as `reconstruct` would put them, each batch's added onto the result as
    it comes, so that the patches are never all held at once.

    Parameters
    ----------
    fn : callable
        Called with a batch of patches, ``(B, C, *patch)`` (``(B, *patch, C)`` with
        ``channel_axis=-1``, ``(B, *patch)`` with ``None``) of the image's dtype, ``B`` at most
        `batch_size`; returns the same layout with any channel count ``C_out`` (anything
        ``numpy.asarray`` takes: a CPU torch tensor, say), float32 or float64, the same dtype for
        every batch. Its patches may be the input patch's times a scale along each axis (feature
        maps at 1/4, twice the resolution), learnt from the first batch: they go back on the
        grid, the padding and the image so scaled (each must come out whole), the result the
        image's size times the scale. fn may also return several outputs, a tuple, list or dict
        of such arrays (a segmentation head and a feature map), each with its own channels,
        dtype and scale: the result is the same structure, each entry put back on its own.
        float16 and bfloat16 outputs (NumPy's, ml_dtypes', torch's) are put back in
        float32, each value exactly as returned. A torch tensor that requires grad or is not on
        the CPU is a ValueError (run the model under ``torch.no_grad()``, return ``.cpu()``).
        The batch is a view of a buffer that later batches reuse: copy it to keep it. fn may
        write its outputs over the batch it was given and return that.
    image : array_like
        ``(..., C, *spatial)`` (channels last: ``(..., *spatial, C)``; ``None``: ``(...,
        *spatial)``) with 1 to 3 spatial axes, ``(n,)``, ``(h, w)`` or ``(d, h, w)``, of any
        numeric dtype; leading batch axes are processed image by image. Any array that takes
        slicing and has ``shape`` and ``dtype`` (a ``numpy.memmap``, a Zarr array, an h5py
        dataset) is read a band of rows at a time, as the grid needs them.
    patch_size, stride : int or sequence of int
        An int for every axis or one int per spatial axis, as for `unfold` (stride 1 when
        neither it nor `overlap` is given). The number of spatial axes is what these,
        `padding`, `overlap` and `window` give (2 when all are ints).
    batch_size : int, default 64
        The most patches per call of `fn`.
    window, fill : array_like or None, and float
        As for `reconstruct`: the weights of each output patch, of the outputs' patch shape
        (converted to their dtype), and the value of pixels with weight 0 (no patch reaches
        them). For several outputs one window serves all (each must have its shape), or give a
        tuple, list or dict of windows in fn's structure; a window is never resized.
    channel_axis : {0, -1, None}, default 0
        ``0`` (channels first), ``-1`` (channels last) or ``None`` (no channel axis), counted
        within one image; the result uses the same layout.
    padding : int or sequence of int, default 0
        Elements added on each side of each spatial axis (an int, or one per axis), as torch's
        unfold adds zeros: patches are cut from the padded image, the result is cropped back.
    out : array_like, optional
        Where the result goes, of its shape: a NumPy array of the outputs' dtype (then written
        in place, as any result), or any array that takes slice assignment (a ``numpy.memmap``,
        a Zarr array, an h5py dataset), written in finished bands of rows along the first
        spatial axis and never read back. Returned. For several outputs, a tuple, list or dict
        of them in fn's structure.
    progress : bool, default False
        Show the patches done: a tqdm bar where tqdm is installed, a line on standard error
        otherwise.
    overlap : float or sequence of float, optional
        Instead of `stride`: the share of a patch its neighbour overlaps, in [0, 1), one for
        every axis or one per axis, as MONAI and nnU-Net give it; the stride is then
        ``max(1, floor(patch * (1 - overlap)))``. Giving both is a ValueError.
    padding_mode, cval : str, default "constant", and float, default 0.0
        What the padding holds: ``"constant"`` (`cval`, 0 by default), ``"reflect"``,
        ``"edge"`` or ``"wrap"``, as ``numpy.pad`` fills them (MONAI's ``"replicate"`` and
        ``"circular"`` name the last two).

    Returns
    -------
    ndarray
        ``(..., C_out, *spatial)`` (or the channel layout chosen) of the outputs' dtype
        (`out`, when given; a CPU torch tensor over the same memory when `image` is a torch
        tensor; for several outputs, their structure): the same bit for bit as `reconstruct`
        of all of `fn`'s outputs at once, on the padded size, cropped.

    Raises
    ------
    ValueError
        For arguments that do not fit together, and for a batch of outputs of another shape
        or dtype than the first one's (naming the batch and both).

    See Also
    --------
    reconstruct : The same average, of patches already computed.
    quilt.dask.sliding_window : The same, lazily, for a Dask array.

    Notes
    -----
    The whole image is covered: along each axis the patches start at 0, the stride, twice the
    stride, ... of the padded image (the image with `padding` before and after it), as many as
    it takes for the last one to reach its last element; where that last patch reaches past the
    padded image's end (the stride does not divide its extent less the patch, or the patch is
    larger than it), the image is padded further there by `padding_mode`. Those are the patches
    cut, exactly those of ``unfold`` of the image so padded (``numpy.pad`` with the mode and
    ``padding`` before, ``padding`` and the rest after each axis); the result is cropped back to
    the image. Elements in a gap between patches (a stride larger than the patch) get `fill`.

    fn sees the patches from the last to the first, a batch at a time: with ``L`` patches and a
    batch size ``B``, batch ``k`` holds patches ``max(0, L - (k + 1) B)`` to ``L - k B - 1``, in
    grid order within the batch (patch ``p`` at grid row ``p // grid_w`` of a 2-D grid). That
    way each batch's outputs are the next terms of every sum they reach, and are added onto the
    result at once. Memory beyond the result: one batch of outputs and the patches cut ahead of
    it (at most 16 MiB and a sixteenth of the image, or one batch); when the result goes to an
    `out` that is not a NumPy array (or the image is padded along an axis after the first), also
    the rows still open, about two patch heights.
    With no images (a batch axis of length 0) fn is given one empty batch, to learn ``C_out``
    and the dtype. An exception from `fn` propagates unchanged; a batch that comes back with
    another shape or dtype than the first one's is a ValueError naming the batch and both.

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
    call = _sliding_call(
        fn, image, patch_size, stride, batch_size, window, fill, channel_axis, padding, out, overlap, padding_mode, cval
    )
    if call.images == 0:
        return _like_image(image, _empty_result(call), out)
    meter = _Progress(call.images * call.grid.count) if progress else None
    run = _SlidingRun(call, meter)
    try:
        for index in range(call.images):
            run.image(index)
    finally:
        if meter is not None:
            meter.close()
    return run.results(image)


def _like_image(image: Any, result: Any, out: Any) -> Any:
    """A torch tensor for a torch tensor's result (sharing the NumPy result's memory), the result
    itself otherwise."""
    if out is None and type(image).__module__.split(".")[0] == "torch" and isinstance(result, np.ndarray):
        return sys.modules["torch"].from_numpy(result)
    return result


# --- checking -------------------------------------------------------------------------------


class _Source:
    """The caller's images, read a band of rows at a time, channels first: views of an array in
    memory, reads of slices of any other."""

    def __init__(self, given: Any, axes: int, channel_axis: int | None) -> None:
        self.given, self.axes, self.channel_axis = given, axes, channel_axis
        shape = tuple(int(extent) for extent in given.shape)
        if channel_axis is None:
            self.batch_shape, self.channels = shape[:-axes], 1
        elif channel_axis == -1:
            self.batch_shape, self.channels = shape[: -axes - 1], shape[-1]
        else:
            self.batch_shape, self.channels = shape[: -axes - 1], shape[-axes - 1]
        self.spatial = shape[-axes - 1 : -1] if channel_axis == -1 else shape[-axes:]
        self.dtype = np.dtype(given.dtype)
        self.images = math.prod(self.batch_shape)
        self.first: np.ndarray | None = None
        if isinstance(given, np.ndarray):
            channels_first = _validate.channels_first(given, axes, channel_axis)
            self.first = channels_first.reshape(-1, self.channels, *self.spatial)

    def image(self, index: int) -> np.ndarray | None:
        """Image `index` (C, *spatial) as a view, where the images are in memory."""
        return None if self.first is None else self.first[index]

    def rows(self, index: int, lo: int, hi: int, rest: tuple[slice, ...] = ()) -> np.ndarray:
        """Rows [lo, hi) of image `index`, (C, hi - lo, *rest), channels first; `rest`: only
        those slices of the axes after the first (an array elsewhere reads no more)."""
        if self.first is not None:
            return self.first[index][(slice(None), slice(lo, hi), *rest)]
        return np.asarray(self.sliced_rows(index, lo, hi, rest))

    def sliced_rows(self, index: int, lo: int, hi: int, rest: tuple[slice, ...] = ()) -> Any:
        """rows(), as the image's own slicing gives it (a lazy array's slice stays lazy)."""
        where = tuple(int(i) for i in np.unravel_index(index, self.batch_shape)) if self.batch_shape else ()
        if self.channel_axis == 0:
            return self.given[(*where, slice(None), slice(lo, hi), *rest)]
        block = self.given[(*where, slice(lo, hi), *rest)]
        if self.channel_axis is None:
            return block[np.newaxis]
        return np.moveaxis(block, -1, 0)


@dataclass(frozen=True, slots=True)
class _SlidingCall:
    fn: Callable[[np.ndarray], ArrayLike]
    source: _Source
    channel_axis: int | None
    grid: _geometry.Grid  # on the padded image, extended at its end to be covered whole
    padding: tuple[int, ...]  # before each axis, as given
    padding_after: tuple[int, ...]  # after each axis: as given, and what covers the image's end
    padding_mode: str  # "constant", "reflect", "edge" or "wrap", as numpy.pad names them
    cval: Any  # the constant of "constant", in the image's dtype
    batch_size: int
    # (*patch) as given, converted once the outputs' dtype is known; or one for each of fn's
    # outputs, in its structure
    window: Any
    fill: float
    out: Any  # the caller's, or None

    @property
    def images(self) -> int:
        return self.source.images

    @property
    def batch_shape(self) -> tuple[int, ...]:
        return self.source.batch_shape

    @property
    def spatial(self) -> tuple[int, ...]:
        return self.source.spatial

    def fn_patch(self, channels: int) -> tuple[int, ...]:
        """One patch of `channels` channels as fn sees it (a batch without its first axis)."""
        patch = self.grid.patch
        if self.channel_axis is None:
            return patch
        return (*patch, channels) if self.channel_axis == -1 else (channels, *patch)

    def result_shape(self, channels: int) -> tuple[int, ...]:
        spatial = self.spatial
        if self.channel_axis is None:
            return (*self.batch_shape, *spatial)
        if self.channel_axis == -1:
            return (*self.batch_shape, *spatial, channels)
        return (*self.batch_shape, channels, *spatial)

    def core(self, channels: int) -> _bands.Core:
        """How the native calls see arrays in fn's layout with `channels` channels."""
        grid = self.grid
        if self.channel_axis != -1:
            return _bands.Core(channels if self.channel_axis == 0 else 1, grid.patch, grid.core_stride, grid.image)
        # Channels last are one channel whose last axis is C times as long (element (..., x, c)
        # at (..., x * C + c)); a signal's channels are an axis of their own, so that its bands
        # stay along its samples. The core's fold, coverage and unfold compute either exactly
        # as C channels: the same terms in the same order.
        if grid.axes == 1:
            return _bands.Core(
                1,
                (*grid.patch, channels),
                (*grid.core_stride, channels),
                (*grid.image, channels),
                lambda window: np.repeat(window[:, np.newaxis], channels, axis=1),
            )
        return _bands.Core(
            1,
            _widened(grid.patch, channels),
            _widened(grid.core_stride, channels),
            _widened(grid.image, channels),
            lambda window: np.repeat(window, channels, axis=-1),
        )


def _widened(sizes: tuple[int, ...], factor: int) -> tuple[int, ...]:
    return (*sizes[:-1], sizes[-1] * factor)


def _is_lazy_array(value: Any) -> bool:
    """An array read by slicing (Zarr, h5py, Dask, ...), not converted whole: neither an
    ndarray nor anything that hands NumPy its memory (array interfaces, torch's tensors)."""
    return (
        not isinstance(value, (np.ndarray, list, tuple))
        and all(hasattr(value, name) for name in ("shape", "dtype", "__getitem__"))
        and not any(hasattr(value, name) for name in ("__array_interface__", "__cuda_array_interface__", "numpy"))
    )


# numpy.pad's names of the padding modes, and MONAI's for two of them.
_PADDING_MODES = {
    "constant": "constant",
    "reflect": "reflect",
    "edge": "edge",
    "wrap": "wrap",
    "replicate": "edge",
    "circular": "wrap",
}


def _padded_index(index: np.ndarray, size: int, mode: str) -> np.ndarray:
    """The image element each of the padded positions `index` (image coordinates, any value)
    takes under `mode`, as numpy.pad fills them (however far outside)."""
    if mode == "edge":
        return np.clip(index, 0, size - 1)
    if mode == "wrap":
        return np.mod(index, size)
    # reflect: mirrored on the first and last elements, so periodic with twice the size less 2
    if size == 1:
        return np.zeros_like(index)
    period = 2 * (size - 1)
    folded = np.mod(index, period)
    return np.where(folded < size, folded, period - folded)


def _padding_mode(value: Any) -> str:
    if not isinstance(value, str):
        raise TypeError(f"padding_mode: expected one of {', '.join(map(repr, _PADDING_MODES))}, got {value!r}")
    mode = _PADDING_MODES.get(value)
    if mode is None:
        raise ValueError(f"padding_mode: expected one of {', '.join(map(repr, _PADDING_MODES))}, got {value!r}")
    return mode


def _overlap_strides(overlap: Any, patch: tuple[int, ...]) -> tuple[int, ...]:
    """The strides of an overlap (a fraction of the patch, in [0, 1), one for all axes or one
    per axis): max(1, floor(patch * (1 - overlap))), as MONAI and nnU-Net count them."""
    axes = len(patch)
    values = overlap if isinstance(overlap, (tuple, list)) else (overlap,) * axes
    if len(values) != axes:
        raise ValueError(
            f"overlap: expected a fraction or {axes} of them (one per spatial axis), "
            f"got {len(values)} values {tuple(values)!r}"
        )
    strides = []
    for value in values:
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
            raise TypeError(f"overlap: expected fractions in [0, 1), got {value!r}")
        if not 0 <= float(value) < 1:
            raise ValueError(f"overlap: expected fractions in [0, 1), got {value!r}")
    for value, size in zip(values, patch):
        strides.append(max(1, math.floor(size * (1 - float(value)))))
    return tuple(strides)


def _is_several(value: Any) -> bool:
    """A tuple, list or dict of arrays (one for each of fn's outputs), not one array given as
    nested lists."""
    if isinstance(value, dict):
        return True
    return isinstance(value, (tuple, list)) and len(value) > 0 and all(hasattr(item, "shape") for item in value)


def _each(value: Any, check: Callable[[Any, str], Any], name: str) -> Any:
    """`value` checked as one, or each of several (for each of fn's outputs), in its
    structure."""
    if not _is_several(value):
        return check(value, name)
    if isinstance(value, dict):
        return {key: check(item, f"{name}[{key!r}]") for key, item in value.items()}
    return type(value)(check(item, f"{name}[{index}]") for index, item in enumerate(value))


def _checked_window(window: Any, name: str, patch: tuple[int, ...], axes: int) -> np.ndarray:
    _validate.refuse_masked(window, "window")
    _validate.window_dims(window)  # a ragged window is refused in its own words
    given = np.asarray(window)
    if given.dtype.kind not in "iuf":
        raise TypeError(f"{name}: expected an array of real numbers, got dtype {given.dtype}")
    if given.ndim != axes or min(given.shape, default=0) < 1:
        raise ValueError(
            f"{name}: expected shape {patch} to match the patch size (or the "
            f"outputs' patches, where fn returns them at another scale), got "
            f"{given.shape}"
        )
    return given


def _checked_out(out: Any, name: str, image: Any) -> Any:
    _validate.refuse_masked_output(out)
    if not all(hasattr(out, attribute) for attribute in ("shape", "dtype", "__setitem__")):
        raise TypeError(f"{name}: expected an array that takes slice assignment, got {type(out).__name__}")
    if isinstance(out, np.ndarray):
        if not out.flags.writeable:
            raise ValueError(f"{name}: expected a writeable array, got a read-only one")
        if isinstance(image, np.ndarray) and np.shares_memory(out, image):
            raise ValueError(f"{name}: must not share memory with image")
    return out


def _sliding_call(
    fn: Any,
    image: Any,
    patch_size: Any,
    stride: Any,
    batch_size: Any,
    window: Any,
    fill: Any,
    channel_axis: Any,
    padding: Any,
    out: Any,
    overlap: Any = None,
    padding_mode: Any = "constant",
    cval: Any = 0.0,
) -> _SlidingCall:
    if not callable(fn):
        raise TypeError(f"fn: expected a function of a batch of patches, got {fn!r}")
    if _is_lazy_array(image):
        _validate.refuse_masked(image, "image")
        given: Any = image
        if np.dtype(given.dtype).kind not in "biufc":
            raise TypeError(f"image: expected an array of numbers, got dtype {given.dtype}")
    else:
        given = _validate.numeric_array(image, "image")
    shape = tuple(int(extent) for extent in given.shape)
    given_axis = channel_axis
    channel_axis = _validate.channel_axis_value(channel_axis)
    per_axis = [
        ("patch_size", patch_size),
        ("stride", stride),
        ("padding", padding),
        ("window", None if _is_several(window) else window),
        ("overlap", overlap),
    ]
    axes = _validate.spatial_axes(per_axis)
    layout = _validate.layout_words("image", axes, channel_axis)
    minimum = axes + (0 if channel_axis is None else 1)
    if len(shape) < minimum:
        # The count of spatial axes comes from the arguments: say which one set it.
        setter = next((name for name, value in per_axis if value is not None and np.ndim(value) > 0), None)
        reason = f" ({axes} spatial axes, as {setter} gives)" if setter else ""
        raise ValueError(
            f"image: expected an array of shape ({layout}) with at least {minimum} "
            f"dimensions{reason}, got shape {shape}"
        )
    source = _Source(given, axes, channel_axis)
    if source.channels < 1 or min(source.spatial) < 1:
        raise ValueError(
            f"image: expected at least one channel and one element along each spatial axis, got shape {shape}"
        )
    patch = _validate.spatial_sizes(patch_size, "patch_size", axes)
    if overlap is not None:
        if stride is not None:
            raise ValueError(
                "stride, overlap: give one of them, not both (stride = max(1, floor(patch * (1 - overlap))))"
            )
        steps = _overlap_strides(overlap, patch)
    else:
        steps = _validate.spatial_sizes(1 if stride is None else stride, "stride", axes)
    pads = _validate.spatial_sizes(padding, "padding", axes, minimum=0)
    mode = _padding_mode(padding_mode)
    if isinstance(cval, (bool, np.bool_)) or not isinstance(cval, (int, float, np.integer, np.floating)):
        raise TypeError(f"cval: expected a real number, got {cval!r}")
    _validate.warn_if_channels_last(shape, axes, given_axis, "image")
    padded = _geometry.padded_size(source.spatial, pads)
    # The grid reaches past the padded image's end along an axis just far enough that its last
    # element is in a patch: one patch more than fits, cut from the image padded further there.
    positions = tuple(-(-max(extent - size, 0) // step) + 1 for extent, size, step in zip(padded, patch, steps))
    covered = tuple((count - 1) * step + size for count, step, size in zip(positions, steps, patch))
    after = tuple(pad + extent - padded_extent for pad, extent, padded_extent in zip(pads, covered, padded))
    grid = _geometry.Grid(covered, patch, steps)
    _validate.checked_bytes((source.channels, *covered), source.dtype, "padding", what="the padded image")
    count = _validate.positive_int(batch_size, "batch_size")
    if window is not None:
        window = _each(window, lambda one, name: _checked_window(one, name, patch, axes), "window")
    fill_value = _validate.fill_value(fill)
    if out is not None:
        out = _each(out, lambda one, name: _checked_out(one, name, given), "out")
    constant = np.asarray(cval).astype(source.dtype) if np.dtype(source.dtype).kind != "b" else np.bool_(cval)
    return _SlidingCall(fn, source, channel_axis, grid, pads, after, mode, constant, count, window, fill_value, out)


# --- one image ------------------------------------------------------------------------------


class _Cutter:
    """Cuts batches of one image's patches, in fn's layout, with the native unfold: box by box
    (whole grid rows in one box, the rows a cut begins or ends in the middle of in boxes of
    their own; cuts begin on a grid row where the buffer allows, so that most are one box),
    each from the region of the padded image its patches cover, read from the
    image's own rows where that region is one contiguous run of memory and copied (zero-padded)
    otherwise."""

    def __init__(self, call: _SlidingCall, index: int, lowest_patch: int = 0) -> None:
        self.call, self.index = call, index
        channels = call.source.channels
        self.core = call.core(channels)
        self.fn_patch = call.fn_patch(channels)
        # Patches are cut many batches at a time, in few native calls, into a buffer of a
        # sixteenth of the image or two grid rows, whichever is more, up to _CUT_BYTES
        # (_LAZY_CUT_BYTES for an image read from elsewhere, whatever its size), but one batch
        # at least. With many pool threads and the image in memory, of some megabytes per
        # thread where one channel of the image is as large (the weights a reconstruction of
        # all patches at once would hold), up to _CUT_BYTES_MOST: each native call costs the
        # pool a hand-over and a join, more with more threads, which small patches would
        # otherwise pay every few batches. Batches are views of the buffer.
        image = call.source.image(index)
        patch_bytes = math.prod(self.fn_patch) * call.source.dtype.itemsize
        plane_bytes = math.prod(call.spatial) * call.source.dtype.itemsize
        rows_bytes = 2 * math.prod(call.grid.shape[1:]) * patch_bytes
        size = min(
            _CUT_BYTES if image is not None else _LAZY_CUT_BYTES,
            max(call.source.channels * plane_bytes // 16, rows_bytes),
        )
        if image is not None:
            size = max(size, min(_CUT_BYTES_MOST, plane_bytes, _core.thread_count() * _CUT_BYTES_PER_THREAD))
        size = max(call.batch_size, size // max(patch_bytes, 1))
        self.lowest_patch = lowest_patch  # none below it is cut
        self.buffer = np.empty((min(size, call.grid.count - lowest_patch), *self.fn_patch), call.source.dtype)
        self.cut_first = self.cut_stop = 0  # the patches the buffer holds
        self.direct: np.ndarray | None = None
        if image is not None and not any(call.padding) and not any(call.padding_after) and self.core.channels == 1:
            layout = image if call.channel_axis != -1 else np.moveaxis(image, 0, -1)
            if layout.flags.c_contiguous:
                self.direct = layout.reshape(1, image.shape[1], *self.core.rest)
        self.staging: np.ndarray | None = None

    def _region(self, box: _bands.Box) -> np.ndarray:
        """The padded image's region a box covers, (core channels, *extent), C-contiguous."""
        call, core = self.call, self.core
        whole_rest = box.extent[1:] == core.rest
        if self.direct is not None and whole_rest:
            return self.direct[:, box.origin[0] : box.origin[0] + box.extent[0]]
        channels = call.source.channels
        size = core.channels * math.prod(box.extent)
        if self.staging is None or len(self.staging) < size:
            self.staging = np.empty(
                max(size, 2 * len(self.staging) if self.staging is not None else size), call.source.dtype
            )
        region = self.staging[:size].reshape(core.channels, *box.extent)
        # The region in pixels, channels first: for channels last the core's last axis holds
        # each pixel's channels side by side.
        if call.channel_axis == -1:
            pixels = (*box.extent[:-1], box.extent[-1] // channels)
            start = (*box.origin[:-1], box.origin[-1] // channels)
            if call.grid.axes == 1:  # the channels are a core axis of their own
                pixels, start = box.extent[:1], box.origin[:1]
            first_layout = np.moveaxis(region.reshape(*pixels, channels), -1, 0)
        else:
            pixels, start = box.extent, box.origin
            first_layout = region
        pads, spatial = call.padding, call.spatial
        # The part of the region on the image, per axis, in region and in image coordinates.
        inside = [
            (max(0, pad - begin), min(extent, pad + size - begin))
            for begin, extent, pad, size in zip(start, pixels, pads, spatial)
        ]
        whole = all(low == 0 and high == extent for (low, high), extent in zip(inside, pixels))
        if not whole and call.padding_mode != "constant":
            # Every element of the region is an image element, by the mode's index map.
            maps = [
                _padded_index(np.arange(begin, begin + extent) - pad, size, call.padding_mode)
                for begin, extent, pad, size in zip(start, pixels, pads, spatial)
            ]
            # Only the image's box that the maps reach is read.
            lows = [int(index_map.min()) for index_map in maps]
            highs = [int(index_map.max()) + 1 for index_map in maps]
            rows = call.source.rows(
                self.index, lows[0], highs[0], tuple(slice(low, high) for low, high in zip(lows[1:], highs[1:]))
            )
            first_layout[...] = rows[
                np.ix_(range(rows.shape[0]), *(index_map - low for index_map, low in zip(maps, lows)))
            ]
            return region
        if any(low >= high for low, high in inside):
            first_layout[...] = call.cval
            return region
        if not whole:
            first_layout[...] = call.cval
        take = tuple(
            slice(begin + low - pad, begin + high - pad)
            for begin, (low, high), pad in zip(start[1:], inside[1:], pads[1:])
        )
        first_layout[(slice(None), *(slice(low, high) for low, high in inside))] = call.source.rows(
            self.index, start[0] + inside[0][0] - pads[0], start[0] + inside[0][1] - pads[0], take
        )
        return region

    def patches(self, first: int, stop: int) -> np.ndarray:
        """Patches [first, stop), in fn's layout, as a view of the buffer: cut, with the patches
        below them that fill the buffer, unless it holds them (batches come from the last)."""
        if first < self.cut_first or stop > self.cut_stop:
            if stop - first > len(self.buffer) or first < self.lowest_patch:
                raise RuntimeError(
                    f"sliding_window: internal error: patches {first} to "
                    f"{stop - 1} do not fit the buffer of patches to cut"
                )
            self._cut(self._cut_start(first, stop), stop)
        return self.buffer[first - self.cut_first : stop - self.cut_first]

    def _cut_start(self, first: int, stop: int) -> int:
        """Where a cut that ends at `stop` and holds `first` begins: as low as the buffer
        allows, raised to the start of a grid row where that still holds `first` and leaves
        most of the buffer in use, so that the cut is whole grid rows (one box, one native
        call) but for the batch it ends in."""
        lowest = max(self.lowest_patch, stop - len(self.buffer))
        row = math.prod(_bands.core_grid_shape(self.core)[1:])
        aligned = -(-lowest // row) * row
        return aligned if aligned <= first and 4 * (aligned - lowest) <= len(self.buffer) else lowest

    def _cut(self, first: int, stop: int) -> None:
        core = self.core
        # The patches of [first, stop) the buffer holds already (the top of the batch that
        # straddles the last cut's first patch) move up to their new place rather than being
        # cut again; moving up, they never overlap their new place unless the cut shrank.
        kept_lo, kept_hi = max(first, self.cut_first), min(stop, self.cut_stop)
        if kept_lo < kept_hi and kept_lo - first >= kept_hi - self.cut_first:
            self.buffer[kept_lo - first : kept_hi - first] = self.buffer[
                kept_lo - self.cut_first : kept_hi - self.cut_first
            ]
            cut_stop = kept_lo
        else:
            cut_stop = stop
        cut = self.buffer[: cut_stop - first]
        shape = _bands.core_grid_shape(core)
        for lo, hi in _bands.boxes(first, cut_stop, shape):
            box = _bands.canvas_box(lo, hi, core)
            start = int(np.ravel_multi_index(lo, shape)) - first
            into = cut[start : start + box.count].reshape(1, box.count, core.channels, *core.patch)
            region = self._region(box)
            # Past the caches: the buffer is several times a core's cache, and fn and the fold
            # read it back a batch at a time, long after the copy has moved on.
            _core.unfold_images(region.reshape(1, *region.shape), into, _bands.box_strides(box, core), streamed=True)
        self.cut_first, self.cut_stop = first, stop


class _Folding(_bands.BandFolding):
    """The band folding of one of fn's outputs in a call, and how its rows go back into the
    caller's layout."""

    def __init__(self, call: _SlidingCall, channels: int, dtype: np.dtype, chunk_rows: int | None = None) -> None:
        core = call.core(channels)
        window = None if call.window is None else np.ascontiguousarray(core.window(call.window), dtype=dtype)
        super().__init__(core, call.grid.shape[0], window, dtype, call.padding[0], call.fill, chunk_rows)
        self.call, self.channels = call, channels

    def in_caller_layout(self, rows: np.ndarray) -> np.ndarray:
        """Rows (core channels, n, *padded rest) cropped to the image and laid out as the
        result is: (C, n, *rest), (n, *rest, C) or (n, *rest)."""
        call = self.call
        count = rows.shape[1]
        pads, rest = call.padding[1:], call.spatial[1:]
        inside = tuple(slice(pad, pad + extent) for pad, extent in zip(pads, rest))
        if call.channel_axis == -1:
            padded_rest = call.grid.image[1:]
            return rows.reshape(count, *padded_rest, self.channels)[(slice(None), *inside)]
        data = rows[(slice(None), slice(None), *inside)]
        return data[0] if call.channel_axis is None else data


class _Target:
    """The result of a call: the caller's `out` or a new array. Where it is a NumPy array the
    core can write, the sums are added onto its rows and each row divided in place once final;
    otherwise finished bands of rows are written into it."""

    def __init__(self, call: _SlidingCall, channels: int, dtype: np.dtype) -> None:
        self.call, self.channels, self.dtype = call, channels, dtype
        shape = call.result_shape(channels)
        out = call.out
        if out is not None:
            if tuple(out.shape) != shape:
                raise ValueError(
                    f"out: expected shape {shape} for outputs of {channels} channels, got {tuple(out.shape)}"
                )
            if isinstance(out, np.ndarray) and out.dtype != dtype:
                raise ValueError(f"out: expected dtype {dtype} (the outputs' dtype), got {out.dtype}")
        self.in_place = (
            not any(call.padding[1:])
            and not any(call.padding_after[1:])
            and (
                out is None
                or (isinstance(out, np.ndarray) and out.flags.c_contiguous and out.flags.aligned and out.dtype.isnative)
            )
        )
        if out is None:
            _validate.checked_bytes(shape, dtype, "image")
            # The sums start from +0.0 where they are added in place.
            self.result = _new_zeroed_result(shape, dtype) if self.in_place else np.empty(shape, dtype)
        else:
            self.result = out
            if self.in_place and out.nbytes >= _ZEROED_RESULT_BYTES:
                _core.zero_fill(out)  # on the pool, as a new result's (see _new_zeroed_result)
            elif self.in_place:
                out[...] = 0
        chunk_axis = len(call.batch_shape) + (1 if call.channel_axis == 0 else 0)
        self.folding = _Folding(call, channels, dtype, _chunk_rows(out, chunk_axis))

    def image_rows(self, index: int) -> np.ndarray:
        """Image `index` of an in-place result as the core writes it: (core channels, h,
        *rest)."""
        call = self.call
        view = _validate.channels_first(self.result, call.grid.axes, call.channel_axis)
        first = view.reshape(-1, *view.shape[-(call.grid.axes + 1) :])[index]
        if call.channel_axis != -1:
            return first
        return np.moveaxis(first, 0, -1).reshape(1, call.spatial[0], *self.folding.core.rest)

    def writer(self, index: int) -> Callable[[int, np.ndarray], None]:
        """Writes rows [first, first + n) of image `index` from core rows (core channels, n,
        *padded rest)."""
        call = self.call
        where = tuple(int(i) for i in np.unravel_index(index, call.batch_shape)) if call.batch_shape else ()

        def write(first: int, rows: np.ndarray) -> None:
            span = slice(first, first + rows.shape[1])
            key = (*where, slice(None), span) if call.channel_axis == 0 else (*where, span)
            self.result[key] = self.folding.in_caller_layout(rows)

        return write

    def sums(self, index: int) -> _bands.BandSums:
        rows = self.image_rows(index) if self.in_place else None
        return _bands.BandSums(
            self.folding, 0, self.call.spatial[0], rows, None if rows is not None else self.writer(index), index
        )


def _new_zeroed_result(shape: tuple[int, ...], dtype: np.dtype) -> np.ndarray:
    """A new array of zeros for sums to start from. A large one is zeroed on the pool, so that
    its pages are faulted in side by side rather than one by one under the folds. With one pool
    thread, where that cannot be, it is mapped with the system's small pages filled in at once
    where the system offers that (Linux): NumPy asks for 2 MiB pages for large arrays, and
    where memory is fragmented, as it is once a model has run, the system compacts memory at
    each such page's first touch, which small pages filled at once never wait for."""
    count = math.prod(shape)
    nbytes = count * dtype.itemsize
    if nbytes < _ZEROED_RESULT_BYTES:
        return np.zeros(shape, dtype)
    if _core.thread_count() > 1 or not hasattr(mmap, "MAP_POPULATE"):
        result = np.empty(shape, dtype)
        _core.zero_fill(result)
        return result
    try:
        memory = mmap.mmap(-1, nbytes, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | mmap.MAP_POPULATE)
    except OSError as error:
        raise MemoryError(
            f"sliding_window: cannot allocate {nbytes} bytes for the result of shape {shape} and dtype {dtype}"
        ) from error
    # New anonymous memory reads as zeros. The array keeps the mapping alive; it is unmapped
    # when the last view of it goes.
    return np.frombuffer(memory, dtype, count).reshape(shape)


def _chunk_rows(out: Any, axis: int) -> int | None:
    """The rows of one chunk of `out` along `axis` (Zarr's and h5py's `chunks`), if it has
    chunks of one size."""
    chunks = getattr(out, "chunks", None)
    if not isinstance(chunks, tuple) or len(chunks) <= axis:
        return None
    rows = chunks[axis]
    return rows if isinstance(rows, int) and rows > 0 else None


def _batches(count: int, size: int, first_patch: int, stop_patch: int) -> Iterator[tuple[int, int]]:
    """The batches (first, stop) of a grid of `count` patches in batches of `size` from its
    end that hold patches of [first_patch, stop_patch), from the last: batch k is patches
    [max(0, count - (k + 1) size), count - k size)."""
    number = (count - stop_patch) // size
    while True:
        stop = count - number * size
        if stop <= first_patch or stop <= 0:
            return
        yield max(0, stop - size), stop
        number += 1


def _grid_rows_of_batches(call: _SlidingCall, first_patch: int, stop_patch: int) -> tuple[int, int]:
    """The grid rows that the batches holding patches [first_patch, stop_patch) span."""
    grid_w = math.prod(call.grid.shape[1:])
    spans = list(_batches(call.grid.count, call.batch_size, first_patch, stop_patch))
    return spans[-1][0] // grid_w, (spans[0][1] - 1) // grid_w + 1


class _ImageStream:
    """One image's patches [first_patch, stop_patch) (whole grid rows) run through fn and folded
    onto the sums of each of fn's outputs, as steps: cut the next batch, run fn on it, open the
    sums (from the first batch's outputs), fold the outputs (or leave them pending in the cut
    buffer), finish the rows no patch still to come reaches, and at the end finish the rest.

    `start(which output, the call as it sees it, its kind)` makes each output's sums; `number`
    counts the batches fn has been given before, `expected` what its earlier batches returned.
    """

    def __init__(
        self,
        call: _SlidingCall,
        index: int,
        source_index: int,
        first_patch: int,
        stop_patch: int,
        start: Callable[[int, _SlidingCall, _OutputKind], _bands.BandSums],
        number: int,
        expected: _Outputs | None,
        meter: _Progress | None,
    ) -> None:
        self.call, self.index, self.start, self.meter = call, index, start, meter
        self.first_patch, self.stop_patch = first_patch, stop_patch
        # From the last batch to the first: each batch's terms are the next of every sum they
        # reach.
        self.batches = list(_batches(call.grid.count, call.batch_size, first_patch, stop_patch))
        # Cuts no patch below the lowest batch's first.
        self.cutter = _Cutter(call, source_index, self.batches[-1][0] if self.batches else 0)
        self.number = number  # the batches fn has been given, the next one's number
        self.expected = expected  # what fn's batches return, once one has
        # One for each of fn's outputs, opened with the first batch's; every patch of the
        # batches given, but the pending run, has been folded onto them, and their rows that no
        # patch still to fold reaches are finished.
        self.sums: list[_bands.BandSums] = []
        # Outputs fn wrote over its batch wait in the cut buffer, patches [pending,
        # pending_stop), and are folded a buffer at a time: a call over many batches costs the
        # pool less than one each. Every patch above the run is folded; none of it is.
        self.pending = self.pending_stop = 0

    def run(self) -> tuple[int, _Outputs | None]:
        """Every batch, then the rows left; returns the batches given so far and the outputs."""
        for first, stop in self.batches:
            batch = self.cut(first, stop)
            produced = self.run_fn(batch, first)
            self.open_sums()
            self.fold_outputs(batch, produced, first, stop)
            # Folded: dropped before fn makes the next batch's, so that two are never held.
            del produced
            self.number += 1
            if self.meter is not None:
                self.meter.advance(len(batch))
        self.fold_pending()
        for output_sums in self.sums:
            output_sums.finish()
        return self.number, self.expected

    def cut(self, first: int, stop: int) -> np.ndarray:
        """Patches [first, stop) in fn's layout, a view of the cut buffer; outputs pending in
        the buffer are folded before it is cut again."""
        cutter = self.cutter
        if self.pending < self.pending_stop and (first < cutter.cut_first or stop > cutter.cut_stop):
            self.fold_pending()
        return cutter.patches(first, stop)

    def run_fn(self, batch: np.ndarray, first: int) -> list[np.ndarray]:
        """fn's outputs for the batch, checked against the earlier batches'."""
        self.expected, produced = _run_outputs(self.call, batch, first, self.number, self.expected, self.index)
        return produced

    def open_sums(self) -> None:
        """The sums of each output, made once the first batch says what the outputs are."""
        if self.sums or self.expected is None:
            return
        call, number = self.call, self.number
        self.sums = [
            self.start(which, scaled_call(outputs_call(call, self.expected, which), kind, number), kind)
            for which, kind in enumerate(self.expected.kinds)
        ]

    def fold_outputs(self, batch: np.ndarray, produced: list[np.ndarray], first: int, stop: int) -> None:
        """Folds the batch's outputs of patches in [first_patch, stop_patch); outputs fn wrote
        over the batch join the pending run where they continue it."""
        lo, hi = max(first, self.first_patch), min(stop, self.stop_patch)
        in_place = (
            len(produced) == 1
            and produced[0].dtype == batch.dtype
            and produced[0].shape == batch.shape
            and produced[0].strides == batch.strides
            and _core.address(produced[0]) == _core.address(batch)
            and self.sums[0].folding.core.patch == self.cutter.core.patch
        )
        if in_place and (self.pending == self.pending_stop or self.pending == hi):
            if self.pending == self.pending_stop:
                self.pending_stop = hi
            self.pending = lo
        else:
            self.fold_pending()
            self.fold(produced, lo, hi, first)

    def fold_pending(self) -> None:
        """Folds the pending run from the cut buffer."""
        if self.pending < self.pending_stop:
            self.fold([self.cutter.buffer], self.pending, self.pending_stop, self.cutter.cut_first)
        self.pending = self.pending_stop = 0

    def fold(self, outputs: list[np.ndarray], lo: int, hi: int, base: int) -> None:
        """Folds the outputs of patches [lo, hi) (each output's patch `base` first) onto the
        sums, which then finish the rows no lower patch reaches."""
        for output, output_sums in zip(outputs, self.sums):
            output_sums.add_run(output, lo, hi, base)


class _SlidingRun:
    """A whole call in memory, image after image: the results (one `_Target` for each of fn's
    outputs, made from the first batch's), fn's outputs as its first batch returned them, and
    the batches it has been given, numbered across images."""

    def __init__(self, call: _SlidingCall, meter: _Progress | None) -> None:
        self.call, self.meter = call, meter
        self.targets: list[_Target] = []
        self.outputs: _Outputs | None = None
        self.batches = 0
        self.index = 0  # the image being put back

    def image(self, index: int) -> None:
        """Puts image `index` back into the targets."""
        self.index = index
        stream = _ImageStream(
            self.call, index, index, 0, self.call.grid.count, self.sums, self.batches, self.outputs, self.meter
        )
        self.batches, outputs = stream.run()
        if outputs is None or not self.targets:
            raise RuntimeError(f"sliding_window: internal error: image {index} had no patches")
        self.outputs = outputs

    def sums(self, which: int, output_call: _SlidingCall, kind: _OutputKind) -> _bands.BandSums:
        """The sums of output `which` of the current image, in its target; the first image's
        stream makes the targets, an output at a time in fn's order."""
        if which == len(self.targets):
            self.targets.append(_Target(output_call, kind.channels, kind.dtype))
        return self.targets[which].sums(self.index)

    def results(self, image: Any) -> Any:
        """The call's results in fn's structure, each like the image (see _like_image)."""
        if self.outputs is None:
            raise RuntimeError("sliding_window: internal error: no result after every image")
        return self.outputs.assembled([_like_image(image, target.result, self.call.out) for target in self.targets])


def outputs_call(call: _SlidingCall, outputs: _Outputs, which: int) -> _SlidingCall:
    """The call for output `which` of fn's: its own window and `out` where the call gives one
    for each."""
    if outputs.keys is None:
        return call
    return dataclasses.replace(call, window=outputs.picked(call.window, which), out=outputs.picked(call.out, which))


def _empty_result(call: _SlidingCall) -> Any:
    """The result of a call with no images (a batch axis of length 0): fn is given one empty
    batch, which says the outputs' channels and dtype, as any batch would."""
    channels = call.source.channels
    batch = np.empty((0, *call.fn_patch(channels)), call.source.dtype)
    outputs, _ = _run_outputs(call, batch, 0, 0, None)
    return outputs.assembled(
        [
            _Target(scaled_call(outputs_call(call, outputs, which), kind), kind.channels, kind.dtype).result
            for which, kind in enumerate(outputs.kinds)
        ]
    )


def _expected_layout(call: _SlidingCall, count: int, expected: _OutputKind | None) -> str:
    channels: Any = "C_out" if expected is None else expected.channels
    patch = call.grid.patch if expected is None else expected.patch
    shape = (
        (count, *patch)
        if call.channel_axis is None
        else (count, *patch, channels)
        if call.channel_axis == -1
        else (count, channels, *patch)
    )
    return "(" + ", ".join(str(extent) for extent in shape) + ")"


@dataclass(frozen=True, slots=True)
class _OutputKind:
    """What every batch of fn's outputs must be like: the first batch's channels, dtype and
    patch (the input patch times the outputs' scale)."""

    channels: int
    dtype: np.dtype
    patch: tuple[int, ...]


def _output_kind(call: _SlidingCall, produced: np.ndarray) -> _OutputKind:
    if call.channel_axis is None:
        return _OutputKind(1, produced.dtype, tuple(produced.shape[1:]))
    if call.channel_axis == -1:
        return _OutputKind(produced.shape[-1], produced.dtype, tuple(produced.shape[1:-1]))
    return _OutputKind(produced.shape[1], produced.dtype, tuple(produced.shape[2:]))


def scaled_call(call: _SlidingCall, kind: _OutputKind, number: int = 0) -> _SlidingCall:
    """The call as the outputs see it: where fn returns patches at another scale (feature maps
    at 1/4, a model that doubles the resolution), the grid, the padding and the image scaled by
    it along each axis. Each must come out whole, or the outputs cannot be put back (a
    ValueError naming batch `number`, the first)."""
    grid = call.grid
    window = call.window
    if kind.patch == grid.patch:
        if window is not None and window.shape != grid.patch:
            raise ValueError(f"window: expected shape {grid.patch} to match the patch size, got {window.shape}")
        return call
    scales = [Fraction(out, size) for out, size in zip(kind.patch, grid.patch)]
    shown = " x ".join(str(scale) for scale in scales)
    where = (
        f"fn: batch {number} returned patches of {_geometry.dims(kind.patch)} for patches of "
        f"{_geometry.dims(grid.patch)}, outputs at a scale of {shown}"
    )
    scaled: dict[str, tuple[int, ...]] = {}
    for name, sizes in (("stride", grid.stride), ("padding", call.padding), ("image", call.spatial)):
        values = [size * scale for size, scale in zip(sizes, scales)]
        if any(value.denominator != 1 for value in values):
            shown_values = " x ".join(str(float(value)) for value in values)
            raise ValueError(
                f"{where}, where the {name} {_geometry.dims(sizes)} is not a whole number "
                f"of outputs ({shown_values}); choose sizes that the scale makes "
                f"whole"
            )
        scaled[name] = tuple(int(value) for value in values)
    if window is not None and window.shape != kind.patch:
        raise ValueError(
            f"window: expected shape {kind.patch} to match the outputs' patches ({where[4:]}), got {window.shape}"
        )
    covered = tuple(int(extent * scale) for extent, scale in zip(grid.image, scales))
    after = tuple(int(pad * scale) for pad, scale in zip(call.padding_after, scales))
    return dataclasses.replace(
        call,
        grid=_geometry.Grid(covered, kind.patch, scaled["stride"]),
        padding=scaled["padding"],
        padding_after=after,
        source=_ScaledSource(call.source, scaled["image"]),
    )


# Half-precision outputs, as models give them, are put back in float32: every value of theirs is
# a float32 exactly, so each term is what the model returned.
_WIDENED_DTYPE_NAMES = ("float16", "bfloat16")


def _outputs_array(raw: Any, number: int) -> np.ndarray:
    """fn's outputs as a NumPy array (a CPU torch tensor without a copy), half precision widened
    to float32; a tensor that cannot be read so is a ValueError that says what to do."""
    if type(raw).__module__.split(".")[0] == "torch" and hasattr(raw, "detach"):
        if getattr(raw, "requires_grad", False):
            raise ValueError(
                f"fn: batch {number} returned a torch tensor that requires grad; "
                f"run the model under torch.no_grad() (or return output.detach())"
            )
        device = getattr(raw, "device", None)
        if device is not None and getattr(device, "type", "cpu") != "cpu":
            raise ValueError(f"fn: batch {number} returned a torch tensor on {device}; return output.cpu()")
        if str(raw.dtype).removeprefix("torch.") in _WIDENED_DTYPE_NAMES:
            raw = raw.float()
        return np.asarray(raw.numpy())
    produced = np.asarray(raw)
    # Half precision only: a dtype's name is worked out anew on every look.
    if produced.dtype.itemsize == 2 and produced.dtype.name in _WIDENED_DTYPE_NAMES:
        return produced.astype(np.float32)
    return produced


@dataclass(frozen=True, slots=True)
class _Outputs:
    """What fn returns: one array (`keys` None), or a tuple, list or dict of them (`structure`,
    `keys` their indices or keys), and each one's kind."""

    structure: type | None
    keys: tuple[Any, ...] | None
    kinds: tuple[_OutputKind, ...]

    def assembled(self, results: list[Any]) -> Any:
        """The call's results in fn's structure."""
        if self.keys is None:
            return results[0]
        if self.structure is dict:
            return dict(zip(self.keys, results))
        return tuple(results) if self.structure is tuple else list(results)

    def picked(self, value: Any, index: int) -> Any:
        """Entry `index` of a value given in fn's structure (a window, an `out`), or the value
        itself when it is one for all."""
        if self.keys is None or not isinstance(value, (tuple, list, dict)):
            return value
        return value[self.keys[index]]


def _run_outputs(
    call: _SlidingCall, batch: np.ndarray, first: int, number: int, expected: _Outputs | None, image: int = 0
) -> tuple[_Outputs, list[np.ndarray]]:
    """fn's outputs for the patches [first, first + len(batch)) of image `image`: one array or
    each of several (a tuple, list or dict of arrays), checked, as a list."""
    raw: Any = call.fn(batch)
    several = isinstance(raw, (tuple, list, dict))
    if expected is not None and (expected.keys is not None) != several:
        returned = f"a {type(raw).__name__}" if several else "one array"
        before = "one array" if expected.keys is None else f"a {expected.structure.__name__}"
        raise ValueError(f"fn: batch {number} returned {returned}; the earlier batches returned {before}")
    if not several:
        kind = None if expected is None else expected.kinds[0]
        produced = _checked_output(call, raw, len(batch), first, number, kind, image, "")
        if expected is None:
            expected = _Outputs(None, None, (_output_kind(call, produced),))
        return expected, [produced]
    keys = tuple(raw) if isinstance(raw, dict) else tuple(range(len(raw)))
    if not keys:
        raise ValueError(f"fn: batch {number} returned an empty {type(raw).__name__}; expected arrays of outputs")
    if expected is not None and keys != expected.keys:
        raise ValueError(
            f"fn: batch {number} returned the outputs {list(keys)}; the earlier batches returned {list(expected.keys)}"
        )
    produced = [
        _checked_output(
            call,
            raw[key],
            len(batch),
            first,
            number,
            None if expected is None else expected.kinds[index],
            image,
            f" output {key!r}",
        )
        for index, key in enumerate(keys)
    ]
    if expected is None:
        expected = _Outputs(type(raw), keys, tuple(_output_kind(call, output) for output in produced))
    return expected, produced


def _checked_output(
    call: _SlidingCall,
    raw: Any,
    count: int,
    first: int,
    number: int,
    expected: _OutputKind | None,
    image: int,
    name: str,
) -> np.ndarray:
    """One array of fn's outputs (`name`: which of several, in messages), checked, in fn's
    layout and native byte order."""
    # The outputs' patch: the first batch's (any scale of the input patch), then the same.
    patch = call.grid.patch if expected is None else expected.patch
    if isinstance(raw, np.ma.MaskedArray):
        raise TypeError(
            f"fn: batch {number}{name} returned a masked array, whose mask would be "
            f"ignored; return outputs.filled(value) with the value masked elements "
            f"should have"
        )
    produced = _outputs_array(raw, number)
    dtype = produced.dtype
    shape = produced.shape
    out_channels = None if expected is None else expected.channels
    # Every batch after the first is checked against the first one's outputs: the usual case is
    # settled by one comparison of shapes and one of dtypes.
    if (
        expected is not None
        and dtype is expected.dtype
        and shape
        == (
            (count, *patch)
            if call.channel_axis is None
            else (count, *patch, out_channels)
            if call.channel_axis == -1
            else (count, out_channels, *patch)
        )
    ):
        return produced

    of_image = f"image {image}, " if call.images > 1 else ""
    where = (
        f"fn: batch {number} ({of_image}patches {first} to {first + count - 1}){name}"
        if count
        else f"fn: batch {number} (empty, given as there are no images){name}"
    )
    if not isinstance(raw, np.ndarray) and (raw is None or isinstance(raw, (tuple, list, dict)) or dtype.kind == "O"):
        # What numpy.asarray made of it says little: say what fn gave.
        given = (
            "None"
            if raw is None
            else f"a {type(raw).__name__}" + (f" of {len(raw)}" if isinstance(raw, (tuple, list, dict)) else "")
        )
        if raw is None or dtype.kind == "O" or isinstance(raw, dict) or shape[:1] != (count,):
            raise ValueError(
                f"{where} returned {given}; expected one array of shape "
                f"{_expected_layout(call, count, expected)}, float32 or float64"
            )
    if dtype.kind != "f" or dtype.itemsize not in (4, 8):
        raise ValueError(
            f"{where} returned {dtype} elements; expected float32 or float64 (or "
            f"float16 and bfloat16, put back in float32)"
        )
    shown_channels: Any = out_channels if out_channels is not None else "C_out"
    axes = len(patch)
    # The first batch may return its patches at another scale: any positive size along each
    # spatial axis; the later ones that size.
    spatial = shape[1:] if call.channel_axis is None else shape[1:-1] if call.channel_axis == -1 else shape[2:]
    sized = len(spatial) == axes and min(spatial, default=0) >= 1 if expected is None else spatial == patch
    if call.channel_axis is None:
        wanted: tuple[Any, ...] = (count, *patch)
        ok = produced.ndim == axes + 1 and shape[:1] == (count,) and sized
    elif call.channel_axis == -1:
        wanted = (count, *patch, shown_channels)
        ok = (
            produced.ndim == axes + 2
            and shape[:1] == (count,)
            and sized
            and shape[-1] >= 1
            and (out_channels is None or shape[-1] == out_channels)
        )
    else:
        wanted = (count, shown_channels, *patch)
        ok = (
            produced.ndim == axes + 2
            and shape[:1] == (count,)
            and sized
            and shape[1] >= 1
            and (out_channels is None or shape[1] == out_channels)
        )
    if not ok:
        shown = "(" + ", ".join(str(extent) for extent in wanted) + ")"
        scale = " (its patches at any scale)" if expected is None else ""
        raise ValueError(f"{where} returned shape {shape}; expected {shown}{scale}")
    if expected is not None and dtype.newbyteorder("=") != expected.dtype:
        raise ValueError(f"{where} returned {dtype} elements; the earlier batches returned {expected.dtype}")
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


# --- bands of the result, computed apart (quilt.dask) ---------------------------------------


def _stand_in(
    source: _Source, like: _Source, spatial: tuple[int, ...], batch_shape: tuple[int, ...], images: int
) -> None:
    """Gives a source that holds no image of its own `like`'s sizes, but these."""
    source.given, source.axes, source.channel_axis = None, like.axes, like.channel_axis
    source.batch_shape, source.channels, source.spatial = batch_shape, like.channels, spatial
    source.dtype, source.images, source.first = like.dtype, images, None


class _ScaledSource(_Source):
    """The image as the outputs see it: of `spatial` extents (the image's times the outputs'
    scale). Its sizes only: nothing is read through it."""

    def __init__(self, like: _Source, spatial: tuple[int, ...]) -> None:
        _stand_in(self, like, spatial, like.batch_shape, like.images)

    def image(self, index: int) -> np.ndarray | None:
        return None

    def rows(self, index: int, lo: int, hi: int, rest: tuple[slice, ...] = ()) -> np.ndarray:
        raise RuntimeError("sliding_window: internal error: the outputs' image is never read")


class _BlockSource(_Source):
    """Rows [first_row, first_row + n) of one image, (C, n, *rest) channels first, standing in
    for the whole image: what one band's task reads."""

    def __init__(self, like: _Source, block: np.ndarray | None, first_row: int) -> None:
        _stand_in(self, like, like.spatial, (), 1)
        self.block, self.first_row = block, first_row

    def image(self, index: int) -> np.ndarray | None:
        return None

    def rows(self, index: int, lo: int, hi: int, rest: tuple[slice, ...] = ()) -> np.ndarray:
        if self.block is None or lo < self.first_row or hi - self.first_row > self.block.shape[1]:
            raise RuntimeError(f"sliding_window: internal error: rows {lo} to {hi - 1} are not in the band's block")
        return self.block[(slice(None), slice(lo - self.first_row, hi - self.first_row), *rest)]


def _band_call(call: _SlidingCall) -> _SlidingCall:
    """The call as a band's task takes it: the caller's image replaced by a stand-in of its
    sizes (a task gets its rows apart), no `out`."""
    return dataclasses.replace(call, source=_BlockSource(call.source, None, 0), out=None)


@dataclass(frozen=True, slots=True)
class BandPlan:
    """One band of one image's result: image rows [first_row, stop_row), from the patches of
    grid rows [grid_lo, grid_hi), which the batches holding them cut from image rows
    [read_lo, read_hi)."""

    first_row: int
    stop_row: int
    grid_lo: int
    grid_hi: int
    read_lo: int
    read_hi: int


def rows_read(call: _SlidingCall, grid_lo: int, grid_hi: int) -> tuple[int, int]:
    """The image rows [lo, hi) the patches of grid rows [grid_lo, grid_hi) are cut from: those
    they lie on, and those their padding holds copies of."""
    grid, pad, height = call.grid, call.padding[0], call.spatial[0]
    step, patch_h = grid.core_stride[0], grid.patch[0]
    lines_lo, lines_hi = grid_lo * step - pad, (grid_hi - 1) * step + patch_h - pad
    if call.padding_mode == "constant":
        return max(0, lines_lo), max(max(0, lines_lo), min(height, lines_hi))
    rows = _padded_index(np.arange(lines_lo, lines_hi), height, call.padding_mode)
    return int(rows.min()), int(rows.max()) + 1


def band_plans(call: _SlidingCall, outputs_call: _SlidingCall, band_rows: int) -> list[BandPlan]:
    """The bands of `band_rows` rows an image's result is computed in (rows of the outputs'
    image, which the outputs' scale may make another size than the input's)."""
    grid = outputs_call.grid
    grid_w = math.prod(grid.shape[1:])
    plans = []
    for band in _bands.plan_bands(
        outputs_call.spatial[0], band_rows, grid.shape[0], grid.patch[0], grid.core_stride[0], outputs_call.padding[0]
    ):
        read_lo = read_hi = 0
        if band.grid_lo < band.grid_hi:
            read_lo, read_hi = rows_read(
                call, *_grid_rows_of_batches(call, band.grid_lo * grid_w, band.grid_hi * grid_w)
            )
        plans.append(
            BandPlan(band.first_row, band.stop_row, band.grid_lo, band.grid_hi, read_lo, max(read_lo, read_hi))
        )
    return plans


def probe_outputs(call: _SlidingCall, block: np.ndarray, first_row: int) -> _Outputs:
    """fn's outputs' kind, from fn on the grid's last patch alone (its rows, (C, n, *rest)
    channels first from image row `first_row`, in `block`), checked as the call makes them
    (scaled_call says what does not fit)."""
    task = dataclasses.replace(_band_call(call), batch_size=1)
    task = dataclasses.replace(task, source=_BlockSource(call.source, block, first_row))
    count = call.grid.count
    cutter = _Cutter(task, 0, count - 1)
    outputs, _ = _run_outputs(task, cutter.patches(count - 1, count), count - 1, 0, None)
    for which, kind in enumerate(outputs.kinds):
        scaled_call(outputs_call(call, outputs, which), kind)
    return outputs


def sliding_band(call: _SlidingCall, outputs: _Outputs, block: np.ndarray, plan: BandPlan) -> list[np.ndarray]:
    """One band of one image's result for each of fn's outputs, in the caller's layout ((C, n,
    *rest), (n, *rest, C) or (n, *rest)): fn run on every batch holding a patch that reaches it
    (in the batches of the whole call, so that fn sees each batch as the call in memory gives
    it), those patches folded in the fold's order, the rows divided. `block`: image rows
    [read_lo, read_hi), channels first; `plan`'s rows those of the outputs (of the first
    output's scale, which every output shares)."""
    task = dataclasses.replace(call, source=_BlockSource(call.source, block, plan.read_lo))
    foldings = [
        _Folding(scaled_call(outputs_call(task, outputs, which), kind), kind.channels, kind.dtype)
        for which, kind in enumerate(outputs.kinds)
    ]
    count = plan.stop_row - plan.first_row
    bands = [np.zeros((folding.core.channels, count, *folding.core.rest), folding.dtype) for folding in foldings]
    if plan.grid_lo < plan.grid_hi:
        grid_w = math.prod(call.grid.shape[1:])

        def start(which: int, got_call: _SlidingCall, got_kind: _OutputKind) -> _bands.BandSums:
            return _bands.BandSums(foldings[which], plan.first_row, plan.stop_row, bands[which], None, 0)

        _ImageStream(task, 0, 0, plan.grid_lo * grid_w, plan.grid_hi * grid_w, start, 0, outputs, None).run()
    else:
        for band in bands:
            band[...] = call.fill  # no patch reaches these rows
    return [np.ascontiguousarray(folding.in_caller_layout(band)) for folding, band in zip(foldings, bands)]
