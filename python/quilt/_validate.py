"""Argument checking for the quilt functions.

Everything a caller passes is checked here and turned into normalised values: sizes as tuples of
Python ints, arrays in the layout the native core reads (C-contiguous, aligned, native byte
order), windows, channel layouts, the output as a view the core can write. ``quilt._calls``
composes these checks into the plan of a whole call, in an order that puts all checks of a call
before its first allocation (a copy into that layout, when one is needed), so a rejected call
costs no memory and leaves every array as it was; ``quilt._core`` trusts what they give.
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
from typing import Any

import numpy as np

from quilt._geometry import Grid, dims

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


def checked_bytes(shape: tuple[int, ...], dtype: np.dtype, name: str, *, what: str = "the result") -> None:
    """Raises ValueError when an array of `shape` and `dtype` (`what`, in the message) would not
    fit in NumPy's index range.

    Python ints do not wrap, so the product is exact; the check only has to happen before the
    array is made.
    """
    if math.prod(shape) * dtype.itemsize > MAX_BYTES:
        raise ValueError(
            f"{name}: {what} ({dims(shape)} elements of {dtype.itemsize} bytes) would exceed 2**63 - 1 bytes"
        )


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
        raise MemoryError(
            f"{name}: {what} ({dims(shape)} elements of {dtype.itemsize} bytes, "
            f"{size / 2**30:.1f} GiB) would not fit in this machine's memory "
            f"({memory / 2**30:.1f} GiB)"
        )


# --- spatial sizes ---------------------------------------------------------------------------

# Folds have one, two or three spatial axes (signals, images, volumes).
MAX_SPATIAL_AXES = 3


def is_int(value: Any) -> bool:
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
        if value is None or is_int(value) or isinstance(value, (str, bytes)):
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
                raise ValueError(
                    f"window: expected an array of the patch's shape, with 1 to "
                    f"{MAX_SPATIAL_AXES} axes, got {count} axes"
                )
            raise ValueError(
                f"{name}: expected an int or 1 to {MAX_SPATIAL_AXES} values (one per spatial axis), got {count}"
            )
        seen.append((name, count))
    counts = {count for _, count in seen}
    if len(counts) > 1:
        shown = ", ".join(f"{name} {count}" for name, count in seen)
        raise ValueError(
            f"{seen[0][0]}: the arguments give different numbers of spatial axes "
            f"({shown}); give each one value per axis, or an int for all"
        )
    return counts.pop() if counts else default


def window_dims(value: Any) -> int:
    """The number of axes of a window given as any array-like; a ragged nesting is refused in
    words of the window, not NumPy's."""
    try:
        return int(np.ndim(value))
    except ValueError:
        raise ValueError(
            "window: expected an array of the patch's shape, got a ragged sequence (its rows differ in length)"
        ) from None


def _axes_text(axes: int) -> str:
    return "a pair of ints" if axes == 2 else ("one int" if axes == 1 else f"{axes} ints")


def spatial_sizes(value: Any, name: str, axes: int, *, allow_int: bool = True, minimum: int = 1) -> tuple[int, ...]:
    """`axes` ints >= `minimum`, one per spatial axis; an int stands for all of them when
    `allow_int`."""
    if axes == 1:
        expected = "an int or a sequence of one int" if allow_int else "a sequence of one int"
    else:
        expected = f"an int or {_axes_text(axes)}" if allow_int else _axes_text(axes)
    kind = "positive" if minimum == 1 else "non-negative"
    if allow_int and is_int(value):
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


def check_patch_count(count: int, layout: Grid, hint: str = "") -> None:
    # The core needs at least grid_h * grid_w patches; more would be silently ignored, which
    # is never what a caller meant.
    if count != layout.count:
        raise ValueError(f"patches: expected {layout.count} patches for a {layout.describe()}, got {count}{hint}")


# --- arrays ---------------------------------------------------------------------------------


def _conversion_hint(name: str, dtype: np.dtype) -> str:
    if dtype.kind == "c":
        # astype would drop the imaginary part, with only a warning; the fold is linear, so the
        # two parts can be folded apart and put together again.
        return (
            f"fold its real and imaginary parts apart ({name}.real, {name}.imag) and combine "
            f"the results as real + 1j * imag (astype would drop the imaginary part)"
        )
    # float16 and small ints fit float32 exactly; wider types need float64 to lose nothing.
    target = "float32" if dtype.kind in "biuf" and dtype.itemsize <= 2 else "float64"
    return f"convert it first, e.g. {name}.astype(numpy.{target})"


def float_elements(dtype: np.dtype, name: str) -> None:
    """Raises TypeError unless `dtype`, the elements of the array `name`, is float32 or float64
    (in either byte order). For arrays that must not be converted to check them (dask)."""
    if dtype.kind != "f" or dtype.itemsize not in (4, 8):
        raise TypeError(f"{name}: expected float32 or float64 elements, got {dtype}; {_conversion_hint(name, dtype)}")


def refuse_masked(value: Any, name: str) -> None:
    """A masked array's mask would be dropped by numpy.asarray, its masked elements computed
    with as if they were data: refused, naming the way to say what they should be."""
    if isinstance(value, np.ma.MaskedArray):
        raise TypeError(
            f"{name}: a masked array's mask would be ignored; pass "
            f"{name}.filled(value) with the value its masked elements should have"
        )


def refuse_masked_output(out: Any) -> None:
    """An output that is a masked array would have its data written and its mask kept."""
    if isinstance(out, np.ma.MaskedArray):
        raise TypeError(
            "out: a masked array's mask would be kept as it is while its data is "
            "written; pass a plain numpy.ndarray (mask the result afterwards)"
        )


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
        raise ValueError(
            f"{name}: expected an array of shape ({layout}) with at least {minimum} dimensions, got shape {shape}"
        )


def window_array(
    value: Any, shape: tuple[int, ...], dtype: np.dtype, *, matches: str = "patches"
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
        raise ValueError(f"window: expected shape {shape} to match the {matches}, got {given.shape}")
    if given.dtype != dtype:
        return given, np.ascontiguousarray(given, dtype=dtype)
    return given, core_layout(given)


def output_array(
    out: Any,
    shape: tuple[int, ...],
    dtype: np.dtype,
    inputs: tuple[np.ndarray | None, ...],
    names: tuple[str, ...] = ("patches", "window"),
    *,
    owner: str | None = None,
) -> np.ndarray | None:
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
        raise ValueError(f"out: expected a C-contiguous array, got one with strides {out.strides}")
    if not out.flags.aligned:
        raise ValueError("out: expected an aligned array, got a misaligned one")
    if not out.flags.writeable:
        raise ValueError("out: expected a writeable array, got a read-only one")
    for source, source_name in zip(inputs, names):
        if source is not None and np.shares_memory(out, source):
            raise ValueError(f"out: must not share memory with {source_name}")
    return out


def result_owner(dtype: np.dtype) -> str | None:
    """Where a fold's result dtype comes from, for a message: None for the inputs' own dtype."""
    return "the sums of half-precision elements" if half_precision(dtype) else None


def fill_value(value: Any) -> float:
    if not isinstance(value, numbers.Real):
        raise TypeError(f"fill: expected a real number, got {value!r}")
    try:
        return float(value)
    except OverflowError:  # an int beyond float64's range, e.g. 10**400
        # (Not shown: its digits can run to thousands.)
        raise OverflowError(
            "fill: the value is too large for a float (beyond +-1.8e308); use fill=numpy.inf or -numpy.inf"
        ) from None


# --- channel axes ----------------------------------------------------------------------------


class _ChannelsFirstByDefault(int):
    """channel_axis's default, 0, told apart from a 0 the caller passed (which silences the
    channels-last warning)."""

    def __repr__(self) -> str:
        return "0"


CHANNELS_FIRST_BY_DEFAULT: int = _ChannelsFirstByDefault(0)


def channel_axis_value(value: Any) -> int | None:
    """0 (channels first), -1 (channels last) or None (no channel axis)."""
    if value is not None and (isinstance(value, (bool, np.bool_)) or not is_int(value)):
        raise TypeError(f"channel_axis: expected 0, -1 or None, got {value!r}")
    if value is not None and operator.index(value) not in (0, -1):
        raise ValueError(
            f"channel_axis: expected 0 (channels first), -1 (channels last) or None (no channel axis), got {value!r}"
        )
    return None if value is None else operator.index(value)


def channels_first(array: np.ndarray, axes: int, channel_axis: int | None) -> np.ndarray:
    """A view of `array` (..., C, *spatial), (..., *spatial, C) or (..., *spatial) as
    (..., C, *spatial); no copy."""
    if channel_axis is None:
        return array.reshape(*array.shape[: array.ndim - axes], 1, *array.shape[array.ndim - axes :])
    if channel_axis == -1:
        return np.moveaxis(array, -1, -(axes + 1))
    return array


def in_caller_layout(shape: tuple[int, ...], axes: int, channel_axis: int | None) -> tuple[int, ...]:
    """The shape (..., C, *spatial) as the caller lays it out."""
    *lead, channels = shape[: len(shape) - axes]
    spatial = shape[len(shape) - axes :]
    if channel_axis is None:
        return (*lead, *spatial)
    if channel_axis == -1:
        return (*lead, *spatial, channels)
    return shape


def layout_words(kind: str, axes: int, channel_axis: int | None) -> str:
    """E.g. "..., L, C, ph, pw" for the patches of a 2-D fold, channels first."""
    names = {1: ["n"], 2: ["h", "w"], 3: ["d", "h", "w"]}[axes]
    if kind == "patches":
        names = ["p" + name for name in names]
    lead = ["...", "L"] if kind == "patches" else ["..."]
    channels = [] if channel_axis is None else ["C"]
    if channel_axis == -1:
        return ", ".join(lead + names + channels)
    return ", ".join(lead + channels + names)


def channels_last_hint(shape: tuple[int, ...], axes: int, channel_axis: Any, kind: str = "image") -> str:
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
        layout = (
            "(..., h, w, C), as Pillow, scikit-image and scikit-learn give images"
            if kind == "image"
            else "(..., L, ph, pw, C), as patches of such images are"
        )
        return (
            f"; its last axis has length {last} and its channel axis {channels}: if it is "
            f"channels-last {layout}, pass channel_axis=-1"
        )
    return ""


def warn_if_channels_last(shape: tuple[int, ...], axes: int, channel_axis: Any, name: str) -> None:
    hint = channels_last_hint(shape, axes, channel_axis, "image" if name == "image" else "patches")
    if hint:
        # Attributed to the first caller outside the package, however deep the call that
        # checks it: that is the line a user can change.
        warnings.warn(
            f"{name}: read with its channels first (channel_axis=0){hint} (channel_axis=0 silences this warning)",
            UserWarning,
            skip_file_prefixes=(_PACKAGE_DIRECTORY,),
        )
