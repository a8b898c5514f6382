"""Argument checking for the quilt functions.

Everything a caller passes is checked here and turned into normalised values: sizes as pairs of
Python ints, arrays in the layout the native core reads (C-contiguous, aligned, native byte
order), the output as a view the core can write. All checks of a call come before its first
allocation (a copy into that layout, when one is needed), so a rejected call costs no memory and
leaves every array as it was.
The public functions in ``quilt._fold`` only compose these results; ``quilt._core`` trusts them.

Every message names the argument, what was expected and what came.
"""

from __future__ import annotations

import math
import numbers
import operator
from dataclasses import dataclass
from typing import Any

import numpy as np

# The element types the native core computes in.
FLOAT_DTYPES = (np.dtype(np.float32), np.dtype(np.float64))

# NumPy cannot address more bytes than its index type holds; checking against this before
# allocating turns an absurd size into a clear ValueError instead of a MemoryError or a
# wrapped product.
MAX_BYTES = 2**63 - 1


def _dims(pair: tuple[int, int]) -> str:
    return f"{pair[0]} x {pair[1]}"


def _stride_text(stride: tuple[int, int]) -> str:
    return str(stride[0]) if stride[0] == stride[1] else _dims(stride)


# --- integers and sizes ---------------------------------------------------------------------


def _integer(value: Any, name: str, expected: str) -> int:
    # bool is an int to Python, but True as a size or stride is almost certainly a mistake.
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name}: expected {expected}, got {value!r}")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name}: expected {expected}, got {value!r}") from None


def positive_int(value: Any, name: str) -> int:
    """An int >= 1."""
    number = _integer(value, name, "an int")
    if number < 1:
        raise ValueError(f"{name}: expected a positive int, got {number}")
    return number


def non_negative_int(value: Any, name: str) -> int:
    """An int >= 0."""
    number = _integer(value, name, "an int")
    if number < 0:
        raise ValueError(f"{name}: expected a non-negative int, got {number}")
    return number


def positive_pair(value: Any, name: str, *, allow_int: bool = True) -> tuple[int, int]:
    """A pair of ints >= 1; a single int stands for the same value both ways when `allow_int`."""
    expected = "an int or a pair of ints" if allow_int else "a pair of ints (height, width)"
    if allow_int and not isinstance(value, (bool, np.bool_)):
        try:
            single = operator.index(value)
        except TypeError:
            pass
        else:
            if single < 1:
                raise ValueError(f"{name}: expected a positive int, got {single}")
            return single, single
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name}: expected {expected}, got {value!r}")
    try:
        items = tuple(value)
    except TypeError:
        raise TypeError(f"{name}: expected {expected}, got {value!r}") from None
    if len(items) != 2:
        raise ValueError(f"{name}: expected {expected}, got {len(items)} values {items!r}")
    first, second = (_integer(item, name, expected) for item in items)
    if first < 1 or second < 1:
        raise ValueError(f"{name}: expected positive sizes, got ({first}, {second})")
    return first, second


def checked_bytes(shape: tuple[int, ...], dtype: np.dtype, name: str) -> None:
    """Raises ValueError when an array of `shape` and `dtype` would not fit in NumPy's index range.

    Python ints do not wrap, so the product is exact; the check only has to happen before the
    array is made.
    """
    if math.prod(shape) * dtype.itemsize > MAX_BYTES:
        dims = " x ".join(str(extent) for extent in shape)
        raise ValueError(f"{name}: the result ({dims} elements of {dtype.itemsize} bytes) "
                         f"would exceed 2**63 - 1 bytes")


# --- the patch grid -------------------------------------------------------------------------


@dataclass(frozen=True, slots=True)
class Grid:
    """Where patches lie on an image: patch p's top-left corner is at
    ((p // grid_w) * stride_h, (p % grid_w) * stride_w)."""

    image: tuple[int, int]
    patch: tuple[int, int]
    stride: tuple[int, int]

    @property
    def shape(self) -> tuple[int, int]:
        """(grid_h, grid_w)."""
        return ((self.image[0] - self.patch[0]) // self.stride[0] + 1,
                (self.image[1] - self.patch[1]) // self.stride[1] + 1)

    @property
    def core_stride(self) -> tuple[int, int]:
        """The stride as passed to the core, which takes it as an unsigned 64-bit integer.

        Along an axis with one grid position the stride moves nothing, and any stride above the
        image extent gives one position; capping it there keeps an arbitrary Python int (2**70)
        in range without changing the result.
        """
        return min(self.stride[0], self.image[0]), min(self.stride[1], self.image[1])

    @property
    def count(self) -> int:
        grid_h, grid_w = self.shape
        return grid_h * grid_w

    def describe(self) -> str:
        """The grid in words, e.g. "7 x 7 grid (image 64 x 64, patch 16 x 16, stride 8)"."""
        return (f"{_dims(self.shape)} grid (image {_dims(self.image)}, patch {_dims(self.patch)}, "
                f"stride {_stride_text(self.stride)})")


def grid(image: tuple[int, int], patch: tuple[int, int], stride: tuple[int, int],
         *, patch_name: str) -> Grid:
    """The grid of already normalised sizes; a patch larger than the image is a ValueError."""
    if patch[0] > image[0] or patch[1] > image[1]:
        raise ValueError(f"{patch_name}: the patch ({_dims(patch)}) is larger than the image "
                         f"({_dims(image)})")
    return Grid(image, patch, stride)


def check_patch_count(count: int, layout: Grid) -> None:
    # The core needs at least grid_h * grid_w patches; more would be silently ignored, which
    # is never what a caller meant.
    if count != layout.count:
        raise ValueError(f"patches: expected {layout.count} patches for a {layout.describe()}, "
                         f"got {count}")


# --- arrays ---------------------------------------------------------------------------------


def _conversion_hint(name: str, dtype: np.dtype) -> str:
    if dtype.kind == "c":
        # astype would drop the imaginary part, with only a warning; the fold is linear, so the
        # two parts can be folded apart and put together again.
        return (f"fold its real and imaginary parts apart ({name}.real, {name}.imag) and combine "
                f"the results as real + 1j * imag (astype would drop the imaginary part)")
    # float16 and small ints fit float32 exactly; wider types need float64 to lose nothing.
    target = "float32" if dtype.kind in "biuf" and dtype.itemsize <= 2 else "float64"
    return f"convert it first, e.g. {name}.astype(numpy.{target})"


def float_elements(dtype: np.dtype, name: str) -> None:
    """Raises TypeError unless `dtype`, the elements of the array `name`, is float32 or float64
    (in either byte order). For arrays that must not be converted to check them (dask)."""
    if dtype.kind != "f" or dtype.itemsize not in (4, 8):
        raise TypeError(f"{name}: expected float32 or float64 elements, got {dtype}; "
                        f"{_conversion_hint(name, dtype)}")


def float_array(value: Any, name: str) -> np.ndarray:
    """`value` as an ndarray of float32 or float64 elements, without copying (numpy.asarray)."""
    array = np.asarray(value)
    float_elements(array.dtype, name)
    return array


def numeric_array(value: Any, name: str) -> np.ndarray:
    """`value` as an ndarray of numbers (bool, integer, float or complex), without copying."""
    array = np.asarray(value)
    if array.dtype.kind not in "biufc":
        raise TypeError(f"{name}: expected an array of numbers, got dtype {array.dtype}")
    return array


def float_dtype(value: Any, name: str) -> np.dtype:
    """A dtype argument that must name float32 or float64."""
    try:
        dtype = np.dtype(value)
    except TypeError:
        raise TypeError(f"{name}: expected numpy.float32 or numpy.float64, got {value!r}") from None
    if dtype not in FLOAT_DTYPES:
        raise TypeError(f"{name}: expected numpy.float32 or numpy.float64, got {dtype}")
    return dtype


def core_layout(array: np.ndarray) -> np.ndarray:
    """The array as the native core reads it: C-contiguous, aligned, native byte order.

    An array already like that is returned as it is (never copied); any other is copied once.
    """
    native = array.dtype.newbyteorder("=")
    if array.dtype == native and array.flags.c_contiguous and array.flags.aligned:
        return array
    return np.array(array, dtype=native, order="C", copy=True)


def require_dims(array: np.ndarray, name: str, layout: str, minimum: int) -> None:
    """`layout` describes the expected shape in words, e.g. "..., L, C, ph, pw"."""
    require_shape_dims(array.shape, name, layout, minimum)


def require_shape_dims(shape: tuple[Any, ...], name: str, layout: str, minimum: int) -> None:
    """require_dims for an array known only by its shape."""
    if len(shape) < minimum:
        raise ValueError(f"{name}: expected an array of shape ({layout}) with at least {minimum} "
                         f"dimensions, got shape {shape}")


def window_array(value: Any, shape: tuple[int, ...], dtype: np.dtype, *, matches: str = "patches"
                 ) -> tuple[np.ndarray | None, np.ndarray | None]:
    """The window checked against the patch shape, as (the caller's array, the array for the core
    in `dtype`). A window of another real dtype is converted; that copy is small."""
    if value is None:
        return None, None
    given = np.asarray(value)
    if given.dtype.kind not in "iuf":
        raise TypeError(f"window: expected an array of real numbers, got dtype {given.dtype}")
    if given.shape != shape:
        raise ValueError(f"window: expected shape {shape} to match the {matches}, "
                         f"got {given.shape}")
    if given.dtype != dtype:
        return given, np.ascontiguousarray(given, dtype=dtype)
    return given, core_layout(given)


def output_array(out: Any, shape: tuple[int, ...], dtype: np.dtype,
                 inputs: tuple[np.ndarray | None, ...]) -> np.ndarray | None:
    """Checks a caller's `out` against the result it must hold; returns it unchanged (or None).

    Every problem with `out` is a ValueError, a wrong dtype included, so that one except clause
    covers an unsuitable output; only something that is not an array at all is a TypeError.
    """
    if out is None:
        return None
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out: expected a numpy.ndarray, got {type(out).__name__}")
    if out.shape != shape:
        raise ValueError(f"out: expected shape {shape}, got {out.shape}")
    if out.dtype != dtype:
        raise ValueError(f"out: expected dtype {dtype} (the patches' dtype), got {out.dtype}")
    if not out.flags.c_contiguous:
        raise ValueError("out: expected a C-contiguous array, got one with strides "
                         f"{out.strides}")
    if not out.flags.aligned:
        raise ValueError("out: expected an aligned array, got a misaligned one")
    if not out.flags.writeable:
        raise ValueError("out: expected a writeable array, got a read-only one")
    for source, source_name in zip(inputs, ("patches", "window")):
        if source is not None and np.shares_memory(out, source):
            raise ValueError(f"out: must not share memory with {source_name}")
    return out


def fill_value(value: Any) -> float:
    if not isinstance(value, numbers.Real):
        raise TypeError(f"fill: expected a real number, got {value!r}")
    try:
        return float(value)
    except OverflowError:  # an int beyond float64's range, e.g. 10**400
        # (Not shown: its digits can run to thousands.)
        raise OverflowError("fill: the value is too large for a float (beyond +-1.8e308); "
                            "use fill=numpy.inf or -numpy.inf") from None


# --- whole calls ----------------------------------------------------------------------------


@dataclass(frozen=True, slots=True)
class FoldCall:
    """A checked fold: every array in the layout the core reads, batch dimensions flattened.

    patches: (images, L, C, ph, pw); window: (ph, pw) or None; out: the caller's checked array
    of the result's shape, or None when the result is still to be allocated.
    """

    patches: np.ndarray
    window: np.ndarray | None
    out: np.ndarray | None
    grid: Grid
    result_shape: tuple[int, ...]

    @property
    def dtype(self) -> np.dtype:
        return self.patches.dtype

    @property
    def core_out_shape(self) -> tuple[int, int, int, int]:
        return (self.patches.shape[0], self.patches.shape[2], *self.grid.image)


@dataclass(frozen=True, slots=True)
class FoldShape:
    """The checked sizes of a fold: its grid, the result's shape and dtype (native byte order)."""

    grid: Grid
    result_shape: tuple[int, ...]
    dtype: np.dtype


def fold_shape(shape: tuple[int, ...], dtype: np.dtype, image_size: Any, stride: Any
               ) -> FoldShape:
    """Checks the sizes of quilt.fold's arguments: patches of `shape` (..., L, C, ph, pw) and
    float `dtype` (already checked with float_elements), the image size and the stride.
    Needs no patch data, so a lazy array is checked without computing it."""
    require_shape_dims(shape, "patches", "..., L, C, ph, pw", 4)
    *batch, count, channels, patch_h, patch_w = shape
    image = positive_pair(image_size, "image_size", allow_int=False)
    steps = positive_pair(stride, "stride")
    if channels < 1 or patch_h < 1 or patch_w < 1:
        raise ValueError(f"patches: expected patches with at least one channel, row and column, "
                         f"got shape {shape}")
    layout = grid(image, (patch_h, patch_w), steps, patch_name="patches")
    check_patch_count(count, layout)
    native = dtype.newbyteorder("=")
    result_shape = (*batch, channels, *image)
    checked_bytes(result_shape, native, "image_size")
    return FoldShape(layout, result_shape, native)


def fold_call(patches: Any, image_size: Any, stride: Any, window: Any, out: Any) -> FoldCall:
    """Checks the arguments of quilt.fold and quilt.reconstruct."""
    given = float_array(patches, "patches")
    sizes = fold_shape(given.shape, given.dtype, image_size, stride)
    *batch, count, channels, patch_h, patch_w = given.shape
    dtype, result_shape = sizes.dtype, sizes.result_shape
    window_given, window_core = window_array(window, (patch_h, patch_w), dtype)
    checked_out = output_array(out, result_shape, dtype, (given, window_given))

    images = math.prod(batch)
    core_patches = core_layout(given).reshape(images, count, channels, patch_h, patch_w)
    return FoldCall(core_patches, window_core, checked_out, sizes.grid, result_shape)


def overlap_add_call(frames: Any, hop: Any, window: Any, out: Any, frame_axis: Any = -2
                     ) -> FoldCall:
    """Checks the arguments of quilt.overlap_add and states them as a fold of one-row patches.

    Frames (..., n, frame_length) are, byte for byte, n patches of 1 channel x 1 row x
    frame_length columns on a 1 x length image with stride (1, hop). With frame_axis -1 they
    come as (..., frame_length, n), as librosa and scipy lay them out, and are read through a
    transposed view (copied once into the core's layout).
    """
    given = float_array(frames, "frames")
    if isinstance(frame_axis, (bool, np.bool_)) or frame_axis not in (-2, -1):
        raise ValueError(f"frame_axis: expected -2 (frames (..., n_frames, frame_length)) or -1 "
                         f"(frames (..., frame_length, n_frames), as librosa.util.frame gives), "
                         f"got {frame_axis!r}")
    if frame_axis == -1:
        require_dims(given, "frames", "..., frame_length, n_frames", 2)
        given = np.swapaxes(given, -1, -2)
    require_dims(given, "frames", "..., n_frames, frame_length", 2)
    *batch, count, frame_length = given.shape
    step = positive_int(hop, "hop")
    if count < 1 or frame_length < 1:
        raise ValueError(f"frames: expected at least one frame of at least one sample, "
                         f"got shape {given.shape}")
    length = (count - 1) * step + frame_length
    dtype = given.dtype.newbyteorder("=")
    result_shape = (*batch, length)
    checked_bytes(result_shape, dtype, "hop")
    window_given, window_core = window_array(window, (frame_length,), dtype, matches="frames")
    checked_out = output_array(out, result_shape, dtype, (given, window_given))

    signals = math.prod(batch)
    layout = Grid((1, length), (1, frame_length), (1, step))
    core_patches = core_layout(given).reshape(signals, count, 1, 1, frame_length)
    core_window = None if window_core is None else window_core.reshape(1, frame_length)
    return FoldCall(core_patches, core_window, checked_out, layout, result_shape)


@dataclass(frozen=True, slots=True)
class CoverageCall:
    grid: Grid
    window: np.ndarray | None  # (ph, pw) in dtype, or None
    dtype: np.dtype


def coverage_call(image_size: Any, patch_size: Any, stride: Any, window: Any,
                  dtype: Any) -> CoverageCall:
    """Checks the arguments of quilt.coverage."""
    image = positive_pair(image_size, "image_size", allow_int=False)
    patch = positive_pair(patch_size, "patch_size")
    steps = positive_pair(stride, "stride")
    element = float_dtype(dtype, "dtype")
    layout = grid(image, patch, steps, patch_name="patch_size")
    checked_bytes(image, element, "image_size")
    _, window_core = window_array(window, patch, element, matches="patch size")
    return CoverageCall(layout, window_core, element)


@dataclass(frozen=True, slots=True)
class UnfoldCall:
    image: np.ndarray  # (..., C, h, w), the caller's array as numpy.asarray gives it
    grid: Grid
    result_shape: tuple[int, ...]


def unfold_call(image: Any, patch_size: Any, stride: Any) -> UnfoldCall:
    """Checks the arguments of quilt.unfold."""
    given = numeric_array(image, "image")
    require_dims(given, "image", "..., C, h, w", 3)
    *batch, channels, height, width = given.shape
    if channels < 1 or height < 1 or width < 1:
        raise ValueError(f"image: expected at least one channel, row and column, "
                         f"got shape {given.shape}")
    patch = positive_pair(patch_size, "patch_size")
    steps = positive_pair(stride, "stride")
    layout = grid((height, width), patch, steps, patch_name="patch_size")
    result_shape = (*batch, layout.count, channels, *patch)
    checked_bytes(result_shape, given.dtype, "patch_size")
    return UnfoldCall(given, layout, result_shape)
