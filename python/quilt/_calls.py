"""The plans of whole calls: each public function's arguments checked and stated as what the native
core runs.

Each ``*_call`` function takes a public function's arguments as the caller gave them, checks
them with ``quilt._validate`` in an order that puts every check before the call's first
allocation, and returns a frozen plan: the arrays in the layout the core reads, the grid the core
computes (on the padded image), the result's shape as the caller lays it out and the caller's
checked ``out``. ``quilt._fold`` runs the plans.
"""

from __future__ import annotations

import itertools
import math
from dataclasses import dataclass
from typing import Any

import numpy as np

from quilt._geometry import Grid, grid, padded_grid, padded_size, unpadded
from quilt._validate import (
    channel_axis_value,
    channels_first,
    channels_last_hint,
    check_patch_count,
    checked_bytes,
    checked_memory,
    core_layout,
    float_dtype,
    half_precision,
    in_caller_layout,
    is_int,
    layout_words,
    numeric_array,
    output_array,
    patch_array,
    positive_int,
    require_dims,
    require_shape_dims,
    result_dtype,
    result_owner,
    spatial_axes,
    spatial_sizes,
    warn_if_channels_last,
    window_array,
)


@dataclass(frozen=True, slots=True)
class FoldCall:
    """A checked fold: every array in the layout the core reads, batch dimensions flattened.

    patches: (images, L, C, *patch); window: (*patch) or None; out: the caller's checked array
    of the result's shape, or None when the result is still to be allocated; grid: on the
    padded image, the canvas the core computes; result_shape: as the caller lays it out.

    Channels last are interleaved into the last axis instead of moved: patches (images, L, 1,
    *patch[:-1], patch[-1]·C) on a grid whose last image extent, patch and stride are C times
    the caller's, with the window's last axis repeated C times. Each element (…, x, c) is then
    element x·C + c of one channel, covered by the same patches in the same order, so the sums
    are the same, and no array is transposed.
    """

    patches: np.ndarray
    window: np.ndarray | None
    out: np.ndarray | None
    grid: Grid
    result_shape: tuple[int, ...]
    channel_axis: int | None = 0
    padding: tuple[int, ...] = ()
    interleaved: bool = False

    @property
    def dtype(self) -> np.dtype:
        """The result's dtype: the patches', float32 for half-precision ones."""
        return result_dtype(self.patches.dtype)

    @property
    def core_out_shape(self) -> tuple[int, ...]:
        return (self.patches.shape[0], self.patches.shape[2], *self.grid.image)

    @property
    def writes_in_place(self) -> bool:
        """Whether the core can write the caller's result as it is laid out: channels first (or
        none) and no padding to crop."""
        return (self.channel_axis != -1 or self.interleaved) and not any(self.padding)

    def cropped(self, canvas: np.ndarray) -> np.ndarray:
        """The part of a (..., C, *padded) canvas that is the image, in the caller's layout: a
        view."""
        axes = self.grid.axes
        channels = self.result_shape[-1] if self.interleaved else 1
        if any(self.padding):
            # Interleaved, the last axis holds C elements per pixel, its padding too.
            pads = (*self.padding[:-1], self.padding[-1] * channels)
            inside: tuple[Any, ...] = (Ellipsis, *unpadded(self.grid.image, pads))
            canvas = canvas[inside]
        if self.interleaved:
            return canvas.reshape(
                *canvas.shape[: -(axes + 1)], *canvas.shape[-axes:-1], canvas.shape[-1] // channels, channels
            )
        if self.channel_axis is None:
            return canvas.reshape(*canvas.shape[: -(axes + 1)], *canvas.shape[-axes:])
        if self.channel_axis == -1:
            return np.moveaxis(canvas, -(axes + 1), -1)
        return canvas


@dataclass(frozen=True, slots=True)
class FoldShape:
    """The checked sizes of a fold: its grid (on the padded image), the result's shape (as the
    caller lays it out) and dtype (native byte order), the patches' shape channels first."""

    grid: Grid
    result_shape: tuple[int, ...]
    dtype: np.dtype
    patches_shape: tuple[int, ...] = ()
    padding: tuple[int, ...] = ()


def fold_shape(
    shape: tuple[int, ...],
    dtype: np.dtype,
    image_size: Any,
    stride: Any,
    window: Any = None,
    *,
    channel_axis: Any = 0,
    padding: Any = 0,
) -> FoldShape:
    """Checks the sizes of quilt.fold's arguments: patches of `shape` (..., L, C, *patch) and
    float `dtype` (already checked with float_elements), the image size, the stride, the
    padding, and the window's number of axes. Needs no patch data, so a lazy array is checked
    without computing it."""
    axis = channel_axis_value(channel_axis)
    axes = spatial_axes([("image_size", image_size), ("stride", stride), ("padding", padding), ("window", window)])
    layout = layout_words("patches", axes, axis)
    minimum = axes + (2 if axis is not None else 1)
    if len(shape) == minimum - 1 and axes >= 2 and not is_int(image_size):
        # One axis too many in image_size: most often the image's own shape, channels included.
        names = "h, w" if axes == 3 else "n"
        raise ValueError(
            f"image_size: expected the spatial size only ({names}), got "
            f"{tuple(image_size)}, one axis more than patches of shape "
            f"{tuple(shape)} have; if it is the image's shape, pass "
            f"image.shape[-{axes - 1}:] (image.shape[-{axes}:-1] with channels "
            f"last); for {axes} spatial axes the patches need shape ({layout})"
        )
    require_shape_dims(shape, "patches", layout, minimum)
    patches_shape = tuple(shape)
    if axis is None:
        patches_shape = (*shape[: len(shape) - axes], 1, *shape[len(shape) - axes :])
    elif axis == -1:
        patches_shape = (*shape[: len(shape) - axes - 1], shape[-1], *shape[len(shape) - axes - 1 : -1])
    *batch, count, channels = patches_shape[: len(patches_shape) - axes]
    patch = patches_shape[len(patches_shape) - axes :]
    image = spatial_sizes(image_size, "image_size", axes)
    steps = spatial_sizes(stride, "stride", axes)
    pads = spatial_sizes(padding, "padding", axes, minimum=0)
    if channels < 1 or min(patch) < 1:
        raise ValueError(
            f"patches: expected patches with at least one channel and one element "
            f"along each axis, got shape {tuple(shape)}"
        )
    padded = padded_size(image, pads)
    # The sums are computed on the padded canvas: it is the array that must fit.
    canvas = (*batch, channels, *padded)
    if any(pads):
        checked_bytes(canvas, dtype, "padding", what="the padded canvas")
    hint = channels_last_hint(tuple(shape), axes, channel_axis, "patches")
    layout_grid = grid(padded, patch, steps, patch_name="patches", hint=hint)
    check_patch_count(count, layout_grid, hint)
    warn_if_channels_last(tuple(shape), axes, channel_axis, "patches")
    native = dtype.newbyteorder("=")
    result_shape = in_caller_layout((*batch, channels, *image), axes, axis)
    checked_bytes(canvas, native, "image_size")
    return FoldShape(layout_grid, result_shape, native, patches_shape, pads)


def fold_call(
    patches: Any, image_size: Any, stride: Any, window: Any, out: Any, *, channel_axis: Any = 0, padding: Any = 0
) -> FoldCall:
    """Checks the arguments of quilt.fold and quilt.reconstruct."""
    given = patch_array(patches, "patches")
    sizes = fold_shape(
        given.shape, result_dtype(given.dtype), image_size, stride, window, channel_axis=channel_axis, padding=padding
    )
    axis = channel_axis_value(channel_axis)
    axes = sizes.grid.axes
    dtype, result_shape = sizes.dtype, sizes.result_shape
    window_given, window_core = window_array(window, sizes.grid.patch, dtype)
    checked_out = output_array(out, result_shape, dtype, (given, window_given), owner=result_owner(given.dtype))

    *batch, count, channels = sizes.patches_shape[:-axes]
    images = math.prod(batch)
    if axis == -1:
        interleaved = sizes.grid.interleaved(channels)
        core_patches = core_layout(given).reshape(images, count, 1, *interleaved.patch)
        core_window = None if window_core is None else np.repeat(window_core, channels, axis=-1)
        return FoldCall(
            core_patches, core_window, checked_out, interleaved, result_shape, axis, sizes.padding, interleaved=True
        )
    first = channels_first(given, axes, axis)
    core_patches = core_layout(first).reshape(images, count, channels, *sizes.grid.patch)
    return FoldCall(core_patches, window_core, checked_out, sizes.grid, result_shape, axis, sizes.padding)


@dataclass(frozen=True, slots=True)
class FramesCall:
    """A checked overlap-add the core sums from the frames as they lie, not as a fold of
    patches: window (frame_length,) or None in the result's dtype; out as for FoldCall, the
    result (..., length) being `signals` signals one after another."""

    frames: np.ndarray
    window: np.ndarray | None
    out: np.ndarray | None
    hop: int
    result_shape: tuple[int, ...]

    @property
    def dtype(self) -> np.dtype:
        return self.frames.dtype

    @property
    def signals(self) -> int:
        # The frames' batch axes: the caller's (a strided view) or the one flattened axis.
        return math.prod(self.frames.shape[:-2])


@dataclass(frozen=True, slots=True)
class TransposedFramesCall(FramesCall):
    """Frames given (..., frame_length, n_frames): `frames` (signals, frame_length, n_frames)
    C-contiguous, in the core's layout."""


@dataclass(frozen=True, slots=True)
class StridedFramesCall(FramesCall):
    """Frames the core reads where they lie: `frames`, the caller's view as (..., n_frames,
    frame_length), holds signal s's frame j's sample k `steps` = (signal, frame, sample)
    elements on from its first element."""

    steps: tuple[int, int, int]


def _frame_steps(frames: np.ndarray) -> tuple[int, int, int] | None:
    """For frames (..., n_frames, frame_length) that the core can read in place, the steps in
    elements from one signal, frame and sample to the next; None for those it cannot: another
    byte order, misaligned, a negative stride or one that is not a whole number of elements, or
    batch axes that do not lie one signal step apart."""
    itemsize = frames.itemsize
    if (
        frames.dtype != frames.dtype.newbyteorder("=")
        or not frames.flags.aligned
        or any(stride < 0 or stride % itemsize for stride in frames.strides)
    ):
        return None
    # The batch axes of more than one signal must be one run of equally spaced signals.
    batch = [
        (extent, stride // itemsize) for extent, stride in zip(frames.shape[:-2], frames.strides[:-2]) if extent > 1
    ]
    for (_, outer), (extent, inner) in itertools.pairwise(batch):
        if outer != extent * inner:
            return None
    signal_step = batch[-1][1] if batch else 0
    frame_step, sample_step = (stride // itemsize for stride in frames.strides[-2:])
    return signal_step, frame_step, sample_step


def overlap_add_call(frames: Any, hop: Any, window: Any, out: Any, frame_axis: Any = -2) -> FoldCall | FramesCall:
    """Checks the arguments of quilt.overlap_add and states them as a fold of one-row patches.

    Frames (..., n, frame_length) are, byte for byte, n patches of 1 channel x 1 row x
    frame_length columns on a 1 x length image with stride (1, hop). With frame_axis -1 they
    come as (..., frame_length, n), as librosa and scipy lay them out, and the core sums them
    as they lie (TransposedFramesCall), in the same order. Frames in any other layout the core
    can read with steps (StridedFramesCall) are summed where they lie too; only the others
    are copied.
    """
    given = patch_array(frames, "frames")
    if isinstance(frame_axis, (bool, np.bool_)) or frame_axis not in (-2, -1):
        raise ValueError(
            f"frame_axis: expected -2 (frames (..., n_frames, frame_length)) or -1 "
            f"(frames (..., frame_length, n_frames), as librosa.util.frame gives), "
            f"got {frame_axis!r}"
        )
    transposed = frame_axis == -1
    as_given = given
    if transposed:
        require_dims(given, "frames", "..., frame_length, n_frames", 2)
        given = np.swapaxes(given, -1, -2)
        # Half-precision frames are widened by the fold, which reads frame by frame: laid out so
        # once, in their own precision.
        transposed = not half_precision(given.dtype)
    require_dims(given, "frames", "..., n_frames, frame_length", 2)
    *batch, count, frame_length = given.shape
    step = positive_int(hop, "hop")
    if count < 1 or frame_length < 1:
        raise ValueError(f"frames: expected at least one frame of at least one sample, got shape {given.shape}")
    length = (count - 1) * step + frame_length
    dtype = result_dtype(given.dtype)
    result_shape = (*batch, length)
    checked_bytes(result_shape, dtype, "hop")
    window_given, window_core = window_array(window, (frame_length,), dtype, matches="frames")
    checked_out = output_array(out, result_shape, dtype, (given, window_given), owner=result_owner(given.dtype))

    signals = math.prod(batch)
    in_place = as_given if transposed else given
    if (
        not (in_place.flags.c_contiguous and in_place.flags.aligned and in_place.dtype == dtype)
        and signals > 0
        and not half_precision(given.dtype)
    ):
        # Any other layout the core can read (librosa's frames, a transposed array, frames
        # sliced with steps) is summed where it lies, without a copy. Half-precision frames
        # are widened by the fold, which reads them frame by frame from one run.
        steps = _frame_steps(given)
        if steps is not None:
            return StridedFramesCall(given, window_core, checked_out, step, result_shape, steps)
    if transposed:
        core_frames = core_layout(as_given).reshape(signals, frame_length, count)
        return TransposedFramesCall(core_frames, window_core, checked_out, step, result_shape)
    layout = Grid((1, length), (1, frame_length), (1, step))
    core_patches = core_layout(given).reshape(signals, count, 1, 1, frame_length)
    core_window = None if window_core is None else window_core.reshape(1, frame_length)
    return FoldCall(core_patches, core_window, checked_out, layout, result_shape)


@dataclass(frozen=True, slots=True)
class CoverageCall:
    grid: Grid  # on the padded image
    window: np.ndarray | None  # (*patch) in dtype, or None
    dtype: np.dtype
    padding: tuple[int, ...]

    def cropped(self, weights: np.ndarray) -> np.ndarray:
        if not any(self.padding):
            return weights
        return weights[unpadded(self.grid.image, self.padding)].copy()


def coverage_call(
    image_size: Any, patch_size: Any, stride: Any, window: Any, dtype: Any, padding: Any = 0
) -> CoverageCall:
    """Checks the arguments of quilt.coverage."""
    axes = spatial_axes(
        [
            ("image_size", image_size),
            ("patch_size", patch_size),
            ("stride", stride),
            ("padding", padding),
            ("window", window),
        ]
    )
    image = spatial_sizes(image_size, "image_size", axes)
    patch = spatial_sizes(patch_size, "patch_size", axes)
    steps = spatial_sizes(stride, "stride", axes)
    pads = spatial_sizes(padding, "padding", axes, minimum=0)
    element = float_dtype(dtype, "dtype")
    layout = padded_grid(image, patch, steps, pads, patch_name="patch_size")
    checked_bytes(layout.image, element, "image_size")
    _, window_core = window_array(window, patch, element, matches="patch size")
    return CoverageCall(layout, window_core, element, pads)


@dataclass(frozen=True, slots=True)
class UnfoldCall:
    image: np.ndarray  # (..., C, *spatial): a view of the caller's array, channels first
    grid: Grid  # on the padded image
    padding: tuple[int, ...]
    channel_axis: int | None
    result_shape: tuple[int, ...]  # (..., L, C, *patch) as the caller lays it out
    out: np.ndarray | None  # the caller's checked array, of result_shape and the image's dtype


def unfold_call(
    image: Any, patch_size: Any, stride: Any, *, channel_axis: Any = 0, padding: Any = 0, out: Any = None
) -> UnfoldCall:
    """Checks the arguments of quilt.unfold."""
    given = numeric_array(image, "image")
    axis = channel_axis_value(channel_axis)
    axes = spatial_axes([("patch_size", patch_size), ("stride", stride), ("padding", padding)])
    require_dims(given, "image", layout_words("image", axes, axis), axes + (1 if axis is not None else 0))
    first = channels_first(given, axes, axis)
    *batch, channels = first.shape[:-axes]
    spatial = first.shape[-axes:]
    if channels < 1 or min(spatial) < 1:
        raise ValueError(
            f"image: expected at least one channel and one element along each axis, got shape {given.shape}"
        )
    patch = spatial_sizes(patch_size, "patch_size", axes)
    steps = spatial_sizes(stride, "stride", axes)
    pads = spatial_sizes(padding, "padding", axes, minimum=0)
    layout = padded_grid(
        spatial, patch, steps, pads, patch_name="patch_size", hint=channels_last_hint(given.shape, axes, channel_axis)
    )
    warn_if_channels_last(given.shape, axes, channel_axis, "image")
    result_shape = (*batch, layout.count, *in_caller_layout((channels, *patch), axes, axis))
    checked_bytes(result_shape, given.dtype, "patch_size")
    # The patches are the image's elements copied as bytes: out has its dtype, byte order too.
    checked_out = output_array(out, result_shape, given.dtype, (given,), ("image",))
    if any(pads):
        # The patches are cut from a zero-padded copy of the image, made before them.
        padded_copy = (*batch, channels, *layout.image)
        checked_bytes(padded_copy, given.dtype, "padding", what="the zero-padded image")
        checked_memory(padded_copy, given.dtype, "padding", "the zero-padded image")
    if checked_out is None:
        checked_memory(result_shape, given.dtype, "patch_size", "the patches")
    return UnfoldCall(first, layout, pads, axis, result_shape, checked_out)
