"""The common calls of fold, reconstruct, unfold and coverage, decided in a few attribute reads.

A loop over many small images spends its time in the argument checks, not in the native call,
which for a small image takes less time than the full checks. Each function here takes one call
of the usual kind, one image of float32 or float64 in native byte order, C-contiguous and
aligned, channels first, sizes as ints or pairs of ints, no padding, and `out` either absent or
exactly right (for coverage: sizes, a float32 or float64 map, a window of its dtype or none), and
runs it. Anything else, including every call that is an error, gives None and the caller takes
the full checks of ``quilt._calls``: they alone produce messages and warnings, so what a caller
sees for an unusual or wrong call does not depend on this module. What each accepts is a subset
of what those checks accept, and it computes the same native call with the same arguments, so the
result is the same array.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from quilt import _core
from quilt._validate import CHANNELS_FIRST_BY_DEFAULT, MAX_BYTES

_NATIVE_FLOATS = {np.dtype(np.float32): "f32", np.dtype(np.float64): "f64"}
_NDARRAY = np.ndarray


def _pair(value: Any) -> tuple[int, int] | None:
    """A positive int or a tuple or list of two, as a pair; None for anything else (bools,
    NumPy integers and sizes below 1 included: the full check decides those)."""
    if type(value) is int:
        return (value, value) if value >= 1 else None
    if type(value) in (tuple, list) and len(value) == 2:
        first, second = value
        if type(first) is int and type(second) is int and first >= 1 and second >= 1:
            return first, second
    return None


def _plain_array(value: Any) -> str | None:
    """The core's dtype name when `value` is a base-class ndarray the core reads as it is."""
    if type(value) is not _NDARRAY:
        return None
    flags = value.flags
    if not (flags.c_contiguous and flags.aligned):
        return None
    return _NATIVE_FLOATS.get(value.dtype)


def _overlaps(address: int, nbytes: int, other: np.ndarray) -> bool:
    # Both arrays are C-contiguous, so each occupies exactly [address, address + nbytes): the
    # interval test is the exact answer numpy.shares_memory would give.
    start = _core.address(other)
    return address < start + other.nbytes and start < address + nbytes


def _fold_arrays(
    patches: Any, image_size: Any, stride: Any, window: Any, out: Any, channel_axis: Any, padding: Any
) -> tuple | None:
    """The checked arrays and sizes of a common fold or reconstruct call, or None."""
    name = _plain_array(patches)
    if (
        name is None
        or patches.ndim != 4
        or type(padding) is not int
        or padding != 0
        or not (channel_axis is CHANNELS_FIRST_BY_DEFAULT or (type(channel_axis) is int and channel_axis == 0))
    ):
        return None
    image, steps = _pair(image_size), _pair(stride)
    if image is None or steps is None:
        return None
    count, channels, patch_h, patch_w = patches.shape
    height, width = image
    if not (channels >= 1 and 1 <= patch_h <= height and 1 <= patch_w <= width):
        return None
    if channel_axis is CHANNELS_FIRST_BY_DEFAULT and 1 <= patch_w <= 4 < channels == patch_h:
        return None  # looks channels-last: the full checks warn about it
    if count != ((height - patch_h) // steps[0] + 1) * ((width - patch_w) // steps[1] + 1):
        return None
    itemsize = patches.itemsize
    if channels * height * width * itemsize > MAX_BYTES:
        return None
    if window is not None and (_plain_array(window) != name or window.shape != (patch_h, patch_w)):
        return None
    if out is not None:
        if type(out) is not _NDARRAY or out.shape != (channels, height, width) or out.dtype != patches.dtype:
            return None
        flags = out.flags
        if not (flags.c_contiguous and flags.aligned and flags.writeable):
            return None
        out_address = _core.address(out)
        if _overlaps(out_address, out.nbytes, patches) or (
            window is not None and _overlaps(out_address, out.nbytes, window)
        ):
            return None
    else:
        out = np.empty((channels, height, width), patches.dtype)
    # The core takes strides below 2**64: along an axis of one grid position any stride beyond
    # the extent moves nothing (as Grid.core_stride caps it).
    core_stride = (min(steps[0], height), min(steps[1], width))
    return out, image, core_stride


def fold(
    patches: Any, image_size: Any, stride: Any, window: Any, out: Any, channel_axis: Any, padding: Any
) -> np.ndarray | None:
    """quilt.fold of a common call, or None when the call needs the full checks."""
    checked = _fold_arrays(patches, image_size, stride, window, out, channel_axis, padding)
    if checked is None:
        return None
    result, image, core_stride = checked
    _core.fold_image(patches, result, image, core_stride, window)
    return result


def reconstruct(
    patches: Any, image_size: Any, stride: Any, window: Any, out: Any, fill: Any, channel_axis: Any, padding: Any
) -> np.ndarray | None:
    """quilt.reconstruct of a common call, or None when the call needs the full checks."""
    # A float or an int well inside float64's range converts as the full check converts it.
    if not (type(fill) is float or (type(fill) is int and -(2**1000) < fill < 2**1000)):
        return None
    checked = _fold_arrays(patches, image_size, stride, window, out, channel_axis, padding)
    if checked is None:
        return None
    result, image, core_stride = checked
    _core.reconstruct_image(patches, result, image, core_stride, window, float(fill))
    return result


def unfold(
    image: Any, patch_size: Any, stride: Any, channel_axis: Any, padding: Any, out: Any = None
) -> np.ndarray | None:
    """quilt.unfold of a common call, or None when the call needs the full checks."""
    if _plain_array(image) is None or image.ndim != 3 or type(padding) is not int or padding != 0:
        return None
    channels, height, width = image.shape
    if channel_axis is CHANNELS_FIRST_BY_DEFAULT:
        # The image the full check would warn about as probably channels-last.
        if 1 <= width <= 4 < channels:
            return None
    elif not (type(channel_axis) is int and channel_axis == 0):
        return None
    patch, steps = _pair(patch_size), _pair(stride)
    if patch is None or steps is None:
        return None
    patch_h, patch_w = patch
    if not (channels >= 1 and patch_h <= height and patch_w <= width):
        return None
    count = ((height - patch_h) // steps[0] + 1) * ((width - patch_w) // steps[1] + 1)
    if count * channels * patch_h * patch_w * image.itemsize > MAX_BYTES:
        return None
    shape = (count, channels, patch_h, patch_w)
    if out is not None:
        if type(out) is not _NDARRAY or out.shape != shape or out.dtype != image.dtype:
            return None
        flags = out.flags
        if not (flags.c_contiguous and flags.aligned and flags.writeable):
            return None
        if _overlaps(_core.address(out), out.nbytes, image):
            return None
        patches = out
    else:
        patches = np.empty(shape, image.dtype)
    _core.unfold_image(image, patches, (min(steps[0], height), min(steps[1], width)))
    return patches


def coverage(image_size: Any, patch_size: Any, stride: Any, window: Any, dtype: Any, padding: Any) -> np.ndarray | None:
    """quilt.coverage of a common call, or None when the call needs the full checks."""
    if dtype is np.float64 or dtype is np.float32:
        element = np.dtype(dtype)
    elif isinstance(dtype, np.dtype) and dtype in _NATIVE_FLOATS:
        element = dtype
    else:
        return None
    if type(padding) is not int or padding != 0:
        return None
    image, patch, steps = _pair(image_size), _pair(patch_size), _pair(stride)
    if image is None or patch is None or steps is None:
        return None
    if patch[0] > image[0] or patch[1] > image[1]:
        return None
    if image[0] * image[1] * element.itemsize > MAX_BYTES:
        return None
    if window is not None and (_plain_array(window) != _NATIVE_FLOATS[element] or window.shape != patch):
        return None
    weights = np.empty(image, element)
    _core.coverage_map(weights, patch, (min(steps[0], image[0]), min(steps[1], image[1])), window)
    return weights


def _padding(value: Any) -> tuple[int, int] | None:
    """An int or a tuple or list of two, each from 0 to below 2**32, as a pair; None otherwise."""
    if type(value) is int:
        return (value, value) if 0 <= value < 2**32 else None
    if type(value) in (tuple, list) and len(value) == 2:
        first, second = value
        if type(first) is int and type(second) is int and 0 <= first < 2**32 and 0 <= second < 2**32:
            return first, second
    return None


def fold_columns(
    columns: Any, output_size: Any, kernel_size: Any, stride: Any, padding: Any, out: Any
) -> np.ndarray | None:
    """quilt.fold_columns of a common call (an ndarray the core reads as it is, a new result),
    or None when the call needs the full checks."""
    name = _plain_array(columns)
    if name is None or out is not None or columns.ndim not in (2, 3):
        return None
    image, kernel, steps, pads = (_pair(output_size), _pair(kernel_size), _pair(stride), _padding(padding))
    if image is None or kernel is None or steps is None or pads is None:
        return None
    rows, count = columns.shape[-2:]
    per_channel = kernel[0] * kernel[1]
    images = columns.shape[0] if columns.ndim == 3 else 1
    if rows == 0 or rows % per_channel or images == 0:
        return None
    channels = rows // per_channel
    # _geometry.padded_size and Grid's arithmetic, written out for two axes: this path is taken
    # where the full checks' tuples and generators would cost more than the native call.
    padded_h, padded_w = image[0] + 2 * pads[0], image[1] + 2 * pads[1]
    if (
        kernel[0] > padded_h
        or kernel[1] > padded_w
        or count != (((padded_h - kernel[0]) // steps[0] + 1) * ((padded_w - kernel[1]) // steps[1] + 1))
    ):
        return None
    if images * channels * image[0] * image[1] * columns.itemsize > MAX_BYTES:
        return None
    result = np.empty((images, channels, *image) if columns.ndim == 3 else (channels, *image), columns.dtype)
    # As Grid.core_stride caps it: along an axis of one grid position the stride moves nothing.
    core_stride = (min(steps[0], padded_h), min(steps[1], padded_w))
    _core.fold_columns(columns, result, images, channels, image, kernel, core_stride, pads)
    return result
