"""Argument checking for the quilt functions.

Everything a caller passes is checked here and turned into normalised values: sizes as pairs of
Python ints, arrays in the layout the native core reads (C-contiguous, aligned, native byte
order), the output as a view the core can write. All checks of a call come before its first
allocation (a copy into that layout, when one is needed), so a rejected call costs no memory and
leaves every array as it was.
The public functions in ``quilt._fold`` only compose these results; ``quilt._core`` trusts them.
(``quilt._fast`` runs the most common calls before they get here, taking only calls these checks
would pass unchanged; everything else, every error included, comes here.)

Every message names the argument, what was expected and what came.
"""

from __future__ import annotations

import math
import numbers
import operator
import os
import sys
import warnings
from dataclasses import dataclass
from typing import Any

import numpy as np

# The element types the native core computes in.
FLOAT_DTYPES = (np.dtype(np.float32), np.dtype(np.float64))

# Half-precision patches are widened exactly and summed in float32: their sums, windows and
# results are float32. bfloat16 is ml_dtypes' dtype (known by name, so nothing is imported) or a
# torch tensor's, whose bits the core reads from an array of uint16 (see patch_array).
SUMMED_IN = np.dtype(np.float32)
BFLOAT16_BITS = np.dtype(np.uint16)


def _half_dtype(dtype: np.dtype) -> bool:
    """Whether a caller's array of `dtype` holds half-precision values: float16 or bfloat16."""
    return dtype.itemsize == 2 and (dtype.kind == "f" or dtype.name == "bfloat16")


def half_precision(dtype: np.dtype) -> bool:
    """Whether patches of `dtype`, as patch_array gives them, are half precision: float16,
    bfloat16, or the uint16 bits of a torch bfloat16 tensor."""
    return _half_dtype(dtype) or dtype == BFLOAT16_BITS


def result_dtype(dtype: np.dtype) -> np.dtype:
    """The dtype of the sums of patches of `dtype`: their own, float32 for half precision."""
    return SUMMED_IN if half_precision(dtype) else dtype.newbyteorder("=")


# NumPy cannot address more bytes than its index type holds; checking against this before
# allocating turns an absurd size into a clear ValueError instead of a MemoryError or a
# wrapped product.
MAX_BYTES = 2**63 - 1

# Where the package's own frames are: a warning names the first frame outside it.
_PACKAGE_DIRECTORY = os.path.dirname(os.path.abspath(__file__)) + os.sep


def _dims(sizes: tuple[int, ...]) -> str:
    return " x ".join(str(size) for size in sizes)


def _stride_text(stride: tuple[int, ...]) -> str:
    return str(stride[0]) if len(set(stride)) == 1 else _dims(stride)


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


def positive_pair(value: Any, name: str, *, allow_int: bool = True) -> tuple[int, int]:
    """A pair of ints >= 1; a single int stands for the same value both ways when `allow_int`."""
    first, second = spatial_sizes(value, name, 2, allow_int=allow_int)
    return first, second


def checked_bytes(shape: tuple[int, ...], dtype: np.dtype, name: str, *,
                  what: str = "the result") -> None:
    """Raises ValueError when an array of `shape` and `dtype` (`what`, in the message) would not
    fit in NumPy's index range.

    Python ints do not wrap, so the product is exact; the check only has to happen before the
    array is made.
    """
    if math.prod(shape) * dtype.itemsize > MAX_BYTES:
        dims = " x ".join(str(extent) for extent in shape)
        raise ValueError(f"{name}: {what} ({dims} elements of {dtype.itemsize} bytes) "
                         f"would exceed 2**63 - 1 bytes")


def _physical_memory() -> int | None:
    """The machine's memory in bytes, where the system says."""
    try:
        return os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        return None


def checked_memory(shape: tuple[int, ...], dtype: np.dtype, name: str, what: str) -> None:
    """Raises MemoryError, naming `name` and `what` the array is, when an array of `shape` would
    take more than the machine's whole memory: refused before anything is allocated, where
    NumPy's own MemoryError would name neither."""
    size = math.prod(shape) * dtype.itemsize
    memory = _physical_memory()
    if memory is not None and size > memory:
        dims = " x ".join(str(extent) for extent in shape)
        raise MemoryError(f"{name}: {what} ({dims} elements of {dtype.itemsize} bytes, "
                          f"{size / 2**30:.1f} GiB) would not fit in this machine's memory "
                          f"({memory / 2**30:.1f} GiB)")


# --- spatial sizes ---------------------------------------------------------------------------

# Folds have one, two or three spatial axes (signals, images, volumes).
MAX_SPATIAL_AXES = 3


def _is_int(value: Any) -> bool:
    if isinstance(value, (bool, np.bool_)):
        return False
    try:
        operator.index(value)
    except TypeError:
        return False
    return True


def spatial_axes(given: list[tuple[str, Any]], *, default: int = 2) -> int:
    """How many spatial axes a call has: the length of every argument given per axis (a tuple of
    sizes, or a window by its number of axes), which must agree; `default` when each is an int
    (the same on every axis) or absent."""
    seen: list[tuple[str, int]] = []
    for name, value in given:
        if value is None or _is_int(value) or isinstance(value, (str, bytes)):
            continue
        if name == "window":
            count = window_dims(value)
        else:
            try:
                count = len(value)
            except TypeError:
                continue  # not a sequence: the size check names it
        if not 1 <= count <= MAX_SPATIAL_AXES:
            if name == "window":
                raise ValueError(f"window: expected an array of the patch's shape, with 1 to "
                                 f"{MAX_SPATIAL_AXES} axes, got {count} axes")
            raise ValueError(f"{name}: expected an int or 1 to {MAX_SPATIAL_AXES} values (one "
                             f"per spatial axis), got {count}")
        seen.append((name, count))
    counts = {count for _, count in seen}
    if len(counts) > 1:
        shown = ", ".join(f"{name} {count}" for name, count in seen)
        raise ValueError(f"{seen[0][0]}: the arguments give different numbers of spatial axes "
                         f"({shown}); give each one value per axis, or an int for all")
    return counts.pop() if counts else default


def window_dims(value: Any) -> int:
    """The number of axes of a window given as any array-like; a ragged nesting is refused in
    words of the window, not NumPy's."""
    try:
        return int(np.ndim(value))
    except ValueError:
        raise ValueError("window: expected an array of the patch's shape, got a ragged "
                         "sequence (its rows differ in length)") from None


def _axes_text(axes: int) -> str:
    return "a pair of ints" if axes == 2 else ("one int" if axes == 1 else f"{axes} ints")


def spatial_sizes(value: Any, name: str, axes: int, *, allow_int: bool = True,
                  minimum: int = 1) -> tuple[int, ...]:
    """`axes` ints >= `minimum`, one per spatial axis; an int stands for all of them when
    `allow_int`."""
    if axes == 1:
        expected = "an int or a sequence of one int" if allow_int else "a sequence of one int"
    else:
        expected = f"an int or {_axes_text(axes)}" if allow_int else _axes_text(axes)
    kind = "positive" if minimum == 1 else "non-negative"
    if allow_int and _is_int(value):
        single = operator.index(value)
        if single < minimum:
            raise ValueError(f"{name}: expected a {kind} int, got {single}")
        return (single,) * axes
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name}: expected {expected}, got {value!r}")
    try:
        items = tuple(value)
    except TypeError:
        raise TypeError(f"{name}: expected {expected}, got {value!r}") from None
    if len(items) != axes:
        raise ValueError(f"{name}: expected {expected}, got {len(items)} values {items!r}")
    numbers_given = tuple(_integer(item, name, expected) for item in items)
    if any(number < minimum for number in numbers_given):
        raise ValueError(f"{name}: expected {kind} sizes, got {numbers_given}")
    return numbers_given


# --- the patch grid -------------------------------------------------------------------------


@dataclass(frozen=True, slots=True)
class Grid:
    """Where patches lie on an image of one to three spatial axes: patch p's grid position is p
    counted in C order over the grid's shape (last axis fastest), its first element at that
    position times the stride, axis by axis."""

    image: tuple[int, ...]
    patch: tuple[int, ...]
    stride: tuple[int, ...]

    @property
    def axes(self) -> int:
        return len(self.image)

    @property
    def shape(self) -> tuple[int, ...]:
        """The number of patch positions along each axis, e.g. (grid_h, grid_w)."""
        return tuple((extent - size) // step + 1
                     for extent, size, step in zip(self.image, self.patch, self.stride))

    @property
    def core_stride(self) -> tuple[int, ...]:
        """The stride as passed to the core, which takes it as an unsigned 64-bit integer.

        Along an axis with one grid position the stride moves nothing, and any stride above the
        image extent gives one position; capping it there keeps an arbitrary Python int (2**70)
        in range without changing the result.
        """
        return tuple(min(step, extent) for step, extent in zip(self.stride, self.image))

    @property
    def count(self) -> int:
        return math.prod(self.shape)

    def interleaved(self, channels: int) -> Grid:
        """The grid of channels-last images read as one channel: each pixel's `channels`
        elements side by side in the last axis, whose extent, patch and stride are that many
        times longer. Its patches are the caller's channels-last patches byte for byte."""
        return Grid((*self.image[:-1], self.image[-1] * channels),
                    (*self.patch[:-1], self.patch[-1] * channels),
                    (*self.stride[:-1], self.stride[-1] * channels))

    def describe(self) -> str:
        """The grid in words, e.g. "7 x 7 grid (image 64 x 64, patch 16 x 16, stride 8)"."""
        return (f"{_dims(self.shape)} grid (image {_dims(self.image)}, patch {_dims(self.patch)}, "
                f"stride {_stride_text(self.stride)})")


def grid(image: tuple[int, ...], patch: tuple[int, ...], stride: tuple[int, ...],
         *, patch_name: str, hint: str = "") -> Grid:
    """The grid of already normalised sizes; a patch larger than the image is a ValueError."""
    if any(size > extent for size, extent in zip(patch, image)):
        raise ValueError(f"{patch_name}: the patch ({_dims(patch)}) is larger than the image "
                         f"({_dims(image)}){hint}")
    return Grid(image, patch, stride)


def check_patch_count(count: int, layout: Grid, hint: str = "") -> None:
    # The core needs at least grid_h * grid_w patches; more would be silently ignored, which
    # is never what a caller meant.
    if count != layout.count:
        raise ValueError(f"patches: expected {layout.count} patches for a {layout.describe()}, "
                         f"got {count}{hint}")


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


def refuse_masked(value: Any, name: str) -> None:
    """A masked array's mask would be dropped by numpy.asarray, its masked elements computed
    with as if they were data: refused, naming the way to say what they should be."""
    if isinstance(value, np.ma.MaskedArray):
        raise TypeError(f"{name}: a masked array's mask would be ignored; pass "
                        f"{name}.filled(value) with the value its masked elements should have")


def refuse_masked_output(out: Any) -> None:
    """An output that is a masked array would have its data written and its mask kept."""
    if isinstance(out, np.ma.MaskedArray):
        raise TypeError("out: a masked array's mask would be kept as it is while its data is "
                        "written; pass a plain numpy.ndarray (mask the result afterwards)")


def patch_array(value: Any, name: str) -> np.ndarray:
    """`value` as an ndarray of float32, float64, float16 or bfloat16 elements, without copying
    (numpy.asarray). A torch bfloat16 tensor, which NumPy has no dtype for, comes as the uint16
    array of its bits (on the CPU, shared with the tensor), which the core reads as bfloat16."""
    refuse_masked(value, name)
    if str(getattr(value, "dtype", "")) == "torch.bfloat16" and hasattr(value, "view"):
        # torch itself, from the tensor's own module (whoever made the tensor imported it).
        torch = sys.modules[type(value).__module__.partition(".")[0]]
        return np.asarray(value.detach().cpu().view(torch.int16)).view(BFLOAT16_BITS)
    array = np.asarray(value)
    if not _half_dtype(array.dtype):
        float_elements(array.dtype, name)
    return array


def float_array(value: Any, name: str) -> np.ndarray:
    """`value` as an ndarray of float32 or float64 elements, without copying (numpy.asarray)."""
    refuse_masked(value, name)
    array = np.asarray(value)
    float_elements(array.dtype, name)
    return array


def numeric_array(value: Any, name: str) -> np.ndarray:
    """`value` as an ndarray of numbers (bool, integer, float or complex), without copying."""
    refuse_masked(value, name)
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
    refuse_masked(value, "window")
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
                 inputs: tuple[np.ndarray | None, ...],
                 names: tuple[str, ...] = ("patches", "window"), *,
                 owner: str | None = None) -> np.ndarray | None:
    """Checks a caller's `out` against the result it must hold; returns it unchanged (or None).

    `inputs` are the arrays the call reads, named by `names`; the first is the one whose dtype
    the result has, unless `owner` says where the dtype comes from instead.

    Every problem with `out` is a ValueError, a wrong dtype included, so that one except clause
    covers an unsuitable output; only something that is not an array at all is a TypeError.
    """
    if out is None:
        return None
    refuse_masked_output(out)
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out: expected a numpy.ndarray, got {type(out).__name__}")
    if out.shape != shape:
        raise ValueError(f"out: expected shape {shape}, got {out.shape}")
    if out.dtype != dtype:
        if owner is None:
            owner = "the " + names[0] + ("'" if names[0].endswith("s") else "'s") + " dtype"
        raise ValueError(f"out: expected dtype {dtype} ({owner}), got {out.dtype}")
    if not out.flags.c_contiguous:
        raise ValueError("out: expected a C-contiguous array, got one with strides "
                         f"{out.strides}")
    if not out.flags.aligned:
        raise ValueError("out: expected an aligned array, got a misaligned one")
    if not out.flags.writeable:
        raise ValueError("out: expected a writeable array, got a read-only one")
    for source, source_name in zip(inputs, names):
        if source is not None and np.shares_memory(out, source):
            raise ValueError(f"out: must not share memory with {source_name}")
    return out


def _result_owner(dtype: np.dtype) -> str | None:
    """Where a fold's result dtype comes from, for a message: None for the inputs' own dtype."""
    return "the sums of half-precision elements" if half_precision(dtype) else None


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


# --- channel axes ----------------------------------------------------------------------------


class _ChannelsFirstByDefault(int):
    """channel_axis's default, 0, told apart from a 0 the caller passed (which silences the
    channels-last warning)."""

    def __repr__(self) -> str:
        return "0"


CHANNELS_FIRST_BY_DEFAULT: int = _ChannelsFirstByDefault(0)


def channel_axis_value(value: Any) -> int | None:
    """0 (channels first), -1 (channels last) or None (no channel axis)."""
    if value is not None and (isinstance(value, (bool, np.bool_)) or not _is_int(value)):
        raise TypeError(f"channel_axis: expected 0, -1 or None, got {value!r}")
    if value is not None and operator.index(value) not in (0, -1):
        raise ValueError(f"channel_axis: expected 0 (channels first), -1 (channels last) or "
                         f"None (no channel axis), got {value!r}")
    return None if value is None else operator.index(value)


def channels_first(array: np.ndarray, axes: int, channel_axis: int | None) -> np.ndarray:
    """A view of `array` (..., C, *spatial), (..., *spatial, C) or (..., *spatial) as
    (..., C, *spatial); no copy."""
    if channel_axis is None:
        return array.reshape(*array.shape[:array.ndim - axes], 1, *array.shape[array.ndim - axes:])
    if channel_axis == -1:
        return np.moveaxis(array, -1, -(axes + 1))
    return array


def in_caller_layout(shape: tuple[int, ...], axes: int, channel_axis: int | None
                     ) -> tuple[int, ...]:
    """The shape (..., C, *spatial) as the caller lays it out."""
    *lead, channels = shape[:len(shape) - axes]
    spatial = shape[len(shape) - axes:]
    if channel_axis is None:
        return (*lead, *spatial)
    if channel_axis == -1:
        return (*lead, *spatial, channels)
    return shape


def _layout_words(kind: str, axes: int, channel_axis: int | None) -> str:
    """E.g. "..., L, C, ph, pw" for the patches of a 2-D fold, channels first."""
    names = {1: ["n"], 2: ["h", "w"], 3: ["d", "h", "w"]}[axes]
    if kind == "patches":
        names = ["p" + name for name in names]
    lead = ["...", "L"] if kind == "patches" else ["..."]
    channels = [] if channel_axis is None else ["C"]
    if channel_axis == -1:
        return ", ".join(lead + names + channels)
    return ", ".join(lead + channels + names)


def channels_last_hint(shape: tuple[int, ...], axes: int, channel_axis: Any,
                       kind: str = "image") -> str:
    """Words for a message when an image (or patches, `kind`) of `shape` read channels first
    looks channels last."""
    if not isinstance(channel_axis, _ChannelsFirstByDefault) or len(shape) < axes + 1:
        return ""
    last, channels = shape[-1], shape[-(axes + 1)]
    # A channels-last image read channels first has a short "width" (its channels) beside a
    # "channel" axis as long as an image side; a short image of few channels does not warn.
    if kind != "image" and (axes == 1 or shape[-axes] != channels):
        # Patches of few elements and many channels are common (feature maps); what marks
        # channels-last patches is their square shape: (L, p, p, C) read as C = p, patch p x C.
        return ""
    if 1 <= last <= 4 < channels:
        layout = "(..., h, w, C), as Pillow, scikit-image and scikit-learn give images" \
            if kind == "image" else "(..., L, ph, pw, C), as patches of such images are"
        return (f"; its last axis has length {last} and its channel axis {channels}: if it is "
                f"channels-last {layout}, pass channel_axis=-1")
    return ""


def warn_if_channels_last(shape: tuple[int, ...], axes: int, channel_axis: Any,
                          name: str) -> None:
    hint = channels_last_hint(shape, axes, channel_axis, "image" if name == "image" else
                              "patches")
    if hint:
        # Attributed to the first caller outside the package, however deep the call that
        # checks it: that is the line a user can change.
        warnings.warn(f"{name}: read with its channels first (channel_axis=0){hint} "
                      f"(channel_axis=0 silences this warning)", UserWarning,
                      skip_file_prefixes=(_PACKAGE_DIRECTORY,))


# --- whole calls ----------------------------------------------------------------------------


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
            inside: tuple[Any, ...] = (Ellipsis, *(slice(pad, extent - pad)
                                                   for pad, extent in zip(pads, self.grid.image)))
            canvas = canvas[inside]
        if self.interleaved:
            return canvas.reshape(*canvas.shape[:-(axes + 1)], *canvas.shape[-axes:-1],
                                  canvas.shape[-1] // channels, channels)
        if self.channel_axis is None:
            return canvas.reshape(*canvas.shape[:-(axes + 1)], *canvas.shape[-axes:])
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


def fold_shape(shape: tuple[int, ...], dtype: np.dtype, image_size: Any, stride: Any,
               window: Any = None, *, channel_axis: Any = 0, padding: Any = 0) -> FoldShape:
    """Checks the sizes of quilt.fold's arguments: patches of `shape` (..., L, C, *patch) and
    float `dtype` (already checked with float_elements), the image size, the stride, the
    padding, and the window's number of axes. Needs no patch data, so a lazy array is checked
    without computing it."""
    axis = channel_axis_value(channel_axis)
    axes = spatial_axes([("image_size", image_size), ("stride", stride), ("padding", padding),
                         ("window", window)])
    layout = _layout_words("patches", axes, axis)
    minimum = axes + (2 if axis is not None else 1)
    if len(shape) == minimum - 1 and axes >= 2 and not _is_int(image_size):
        # One axis too many in image_size: most often the image's own shape, channels included.
        names = "h, w" if axes == 3 else "n"
        raise ValueError(f"image_size: expected the spatial size only ({names}), got "
                         f"{tuple(image_size)}, one axis more than patches of shape "
                         f"{tuple(shape)} have; if it is the image's shape, pass "
                         f"image.shape[-{axes - 1}:] (image.shape[-{axes}:-1] with channels "
                         f"last); for {axes} spatial axes the patches need shape ({layout})")
    require_shape_dims(shape, "patches", layout, minimum)
    patches_shape = tuple(shape)
    if axis is None:
        patches_shape = (*shape[:len(shape) - axes], 1, *shape[len(shape) - axes:])
    elif axis == -1:
        patches_shape = (*shape[:len(shape) - axes - 1], shape[-1],
                         *shape[len(shape) - axes - 1:-1])
    *batch, count, channels = patches_shape[:len(patches_shape) - axes]
    patch = patches_shape[len(patches_shape) - axes:]
    image = spatial_sizes(image_size, "image_size", axes)
    steps = spatial_sizes(stride, "stride", axes)
    pads = spatial_sizes(padding, "padding", axes, minimum=0)
    if channels < 1 or min(patch) < 1:
        raise ValueError(f"patches: expected patches with at least one channel and one element "
                         f"along each axis, got shape {tuple(shape)}")
    padded = tuple(extent + 2 * pad for extent, pad in zip(image, pads))
    if any(pads):
        # The sums are computed on the padded canvas: it is the array that must fit.
        checked_bytes((*batch, channels, *padded), dtype, "padding",
                      what="the padded canvas")
    hint = channels_last_hint(tuple(shape), axes, channel_axis, "patches")
    layout_grid = grid(padded, patch, steps, patch_name="patches", hint=hint)
    check_patch_count(count, layout_grid, hint)
    warn_if_channels_last(tuple(shape), axes, channel_axis, "patches")
    native = dtype.newbyteorder("=")
    result_shape = in_caller_layout((*batch, channels, *image), axes, axis)
    checked_bytes((*batch, channels, *padded), native, "image_size")
    return FoldShape(layout_grid, result_shape, native, patches_shape, pads)


def fold_call(patches: Any, image_size: Any, stride: Any, window: Any, out: Any, *,
              channel_axis: Any = 0, padding: Any = 0) -> FoldCall:
    """Checks the arguments of quilt.fold and quilt.reconstruct."""
    given = patch_array(patches, "patches")
    sizes = fold_shape(given.shape, result_dtype(given.dtype), image_size, stride, window,
                       channel_axis=channel_axis, padding=padding)
    axis = channel_axis_value(channel_axis)
    axes = sizes.grid.axes
    dtype, result_shape = sizes.dtype, sizes.result_shape
    window_given, window_core = window_array(window, sizes.grid.patch, dtype)
    checked_out = output_array(out, result_shape, dtype, (given, window_given),
                               owner=_result_owner(given.dtype))

    *batch, count, channels = sizes.patches_shape[:-axes]
    images = math.prod(batch)
    if axis == -1:
        interleaved = sizes.grid.interleaved(channels)
        core_patches = core_layout(given).reshape(images, count, 1, *interleaved.patch)
        core_window = None if window_core is None else np.repeat(window_core, channels, axis=-1)
        return FoldCall(core_patches, core_window, checked_out, interleaved, result_shape, axis,
                        sizes.padding, interleaved=True)
    first = channels_first(given, axes, axis)
    core_patches = core_layout(first).reshape(images, count, channels, *sizes.grid.patch)
    return FoldCall(core_patches, window_core, checked_out, sizes.grid, result_shape, axis,
                    sizes.padding)


@dataclass(frozen=True, slots=True)
class TransposedFramesCall:
    """A checked overlap-add of frames (..., frame_length, n_frames): frames (signals,
    frame_length, n_frames) and window (frame_length,) or None in the core's layout; out as for
    FoldCall."""

    frames: np.ndarray
    window: np.ndarray | None
    out: np.ndarray | None
    hop: int
    result_shape: tuple[int, ...]

    @property
    def dtype(self) -> np.dtype:
        return self.frames.dtype


@dataclass(frozen=True, slots=True)
class StridedFramesCall:
    """A checked overlap-add of frames the core reads where they lie: `frames`, the caller's
    view as (..., n_frames, frame_length), holds signal s's frame j's sample k `steps` =
    (signal, frame, sample) elements on from its first element; window and out as for
    TransposedFramesCall."""

    frames: np.ndarray
    steps: tuple[int, int, int]
    window: np.ndarray | None
    out: np.ndarray | None
    hop: int
    result_shape: tuple[int, ...]

    @property
    def dtype(self) -> np.dtype:
        return self.frames.dtype

    @property
    def signals(self) -> int:
        return math.prod(self.frames.shape[:-2])


def _frame_steps(frames: np.ndarray) -> tuple[int, int, int] | None:
    """For frames (..., n_frames, frame_length) that the core can read in place, the steps in
    elements from one signal, frame and sample to the next; None for those it cannot: another
    byte order, misaligned, a negative stride or one that is not a whole number of elements, or
    batch axes that do not lie one signal step apart."""
    itemsize = frames.itemsize
    if frames.dtype != frames.dtype.newbyteorder("=") or not frames.flags.aligned or \
            any(stride < 0 or stride % itemsize for stride in frames.strides):
        return None
    # The batch axes of more than one signal must be one run of equally spaced signals.
    batch = [(extent, stride // itemsize) for extent, stride
             in zip(frames.shape[:-2], frames.strides[:-2]) if extent > 1]
    for (_, outer), (extent, inner) in zip(batch, batch[1:]):
        if outer != extent * inner:
            return None
    signal_step = batch[-1][1] if batch else 0
    frame_step, sample_step = (stride // itemsize for stride in frames.strides[-2:])
    return signal_step, frame_step, sample_step


def overlap_add_call(frames: Any, hop: Any, window: Any, out: Any, frame_axis: Any = -2
                     ) -> FoldCall | TransposedFramesCall | StridedFramesCall:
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
        raise ValueError(f"frame_axis: expected -2 (frames (..., n_frames, frame_length)) or -1 "
                         f"(frames (..., frame_length, n_frames), as librosa.util.frame gives), "
                         f"got {frame_axis!r}")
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
        raise ValueError(f"frames: expected at least one frame of at least one sample, "
                         f"got shape {given.shape}")
    length = (count - 1) * step + frame_length
    dtype = result_dtype(given.dtype)
    result_shape = (*batch, length)
    checked_bytes(result_shape, dtype, "hop")
    window_given, window_core = window_array(window, (frame_length,), dtype, matches="frames")
    checked_out = output_array(out, result_shape, dtype, (given, window_given),
                               owner=_result_owner(given.dtype))

    signals = math.prod(batch)
    in_place = as_given if transposed else given
    if not (in_place.flags.c_contiguous and in_place.flags.aligned and
            in_place.dtype == dtype) and signals > 0 and not half_precision(given.dtype):
        # Any other layout the core can read (librosa's frames, a transposed array, frames
        # sliced with steps) is summed where it lies, without a copy. Half-precision frames
        # are widened by the fold, which reads them frame by frame from one run.
        steps = _frame_steps(given)
        if steps is not None:
            return StridedFramesCall(given, steps, window_core, checked_out, step, result_shape)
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
        inside = tuple(slice(pad, extent - pad)
                       for pad, extent in zip(self.padding, self.grid.image))
        return weights[inside].copy()


def coverage_call(image_size: Any, patch_size: Any, stride: Any, window: Any,
                  dtype: Any, padding: Any = 0) -> CoverageCall:
    """Checks the arguments of quilt.coverage."""
    axes = spatial_axes([("image_size", image_size), ("patch_size", patch_size),
                         ("stride", stride), ("padding", padding),
                         ("window", window)])
    image = spatial_sizes(image_size, "image_size", axes)
    patch = spatial_sizes(patch_size, "patch_size", axes)
    steps = spatial_sizes(stride, "stride", axes)
    pads = spatial_sizes(padding, "padding", axes, minimum=0)
    element = float_dtype(dtype, "dtype")
    padded = tuple(extent + 2 * pad for extent, pad in zip(image, pads))
    layout = grid(padded, patch, steps, patch_name="patch_size")
    checked_bytes(padded, element, "image_size")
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


def unfold_call(image: Any, patch_size: Any, stride: Any, *, channel_axis: Any = 0,
                padding: Any = 0, out: Any = None) -> UnfoldCall:
    """Checks the arguments of quilt.unfold."""
    given = numeric_array(image, "image")
    axis = channel_axis_value(channel_axis)
    axes = spatial_axes([("patch_size", patch_size), ("stride", stride), ("padding", padding)])
    require_dims(given, "image", _layout_words("image", axes, axis),
                 axes + (1 if axis is not None else 0))
    first = channels_first(given, axes, axis)
    *batch, channels = first.shape[:-axes]
    spatial = first.shape[-axes:]
    if channels < 1 or min(spatial) < 1:
        raise ValueError(f"image: expected at least one channel and one element along each "
                         f"axis, got shape {given.shape}")
    patch = spatial_sizes(patch_size, "patch_size", axes)
    steps = spatial_sizes(stride, "stride", axes)
    pads = spatial_sizes(padding, "padding", axes, minimum=0)
    padded = tuple(extent + 2 * pad for extent, pad in zip(spatial, pads))
    layout = grid(padded, patch, steps, patch_name="patch_size",
                  hint=channels_last_hint(given.shape, axes, channel_axis))
    warn_if_channels_last(given.shape, axes, channel_axis, "image")
    result_shape = (*batch, layout.count,
                    *in_caller_layout((channels, *patch), axes, axis))
    checked_bytes(result_shape, given.dtype, "patch_size")
    # The patches are the image's elements copied as bytes: out has its dtype, byte order too.
    checked_out = output_array(out, result_shape, given.dtype, (given,), ("image",))
    if any(pads):
        # The patches are cut from a zero-padded copy of the image, made before them.
        padded_copy = (*batch, channels, *padded)
        checked_bytes(padded_copy, given.dtype, "padding", what="the zero-padded image")
        checked_memory(padded_copy, given.dtype, "padding", "the zero-padded image")
    if checked_out is None:
        checked_memory(result_shape, given.dtype, "patch_size", "the patches")
    return UnfoldCall(first, layout, pads, axis, result_shape, checked_out)
