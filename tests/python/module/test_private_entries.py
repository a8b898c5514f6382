"""The module's private helpers for the quilt package, _coverage and _unfold, on 1, 2 and 3
spatial axes: bit for bit a NumPy reference that follows their definitions, and every argument
error raised before any memory is read or written."""

import itertools

import numpy as np
import pytest

import _quilt_native
from conftest import DTYPE_NAMES, assert_message, bits, grid_of, random_patches, same_bits, sentinel_array, untouched

# (image, patch, stride): strides below, at and above the patch, borders no patch reaches.
GEOMETRIES = [
    ((17,), (4,), (3,)),
    ((13,), (3,), (5,)),
    ((10,), (10,), (1,)),
    ((2000,), (256,), (64,)),
    ((12, 11), (3, 4), (2, 5)),
    ((16, 16), (4, 4), (4, 4)),
    ((9, 20), (9, 7), (1, 3)),
    ((30, 33), (8, 8), (1, 1)),
    ((7, 7), (2, 3), (3, 2)),
    ((6, 7, 8), (2, 3, 4), (1, 2, 3)),
    ((9, 9, 9), (4, 4, 4), (5, 2, 4)),
    ((5, 6, 40), (5, 2, 9), (1, 2, 7)),
]


def corners(image, patch, stride):
    """Every patch's first pixel, in patch number order (C order over the grid)."""
    ranges = [range(0, g * s, s) for g, s in zip(grid_of(image, patch, stride), stride)]
    return list(itertools.product(*ranges))


def reference_coverage(image, patch, stride, window, dtype):
    """From +0.0, in decreasing patch number, each patch adds its window (or ones)."""
    weights = np.ones(patch, dtype) if window is None else window
    out = np.zeros(image, dtype)
    for corner in reversed(corners(image, patch, stride)):
        region = tuple(slice(c, c + k) for c, k in zip(corner, patch))
        out[region] += weights
    return out


def reference_unfold(image, patch, stride):
    """Patch p: the block at the p-th corner, all channels."""
    blocks = [
        image[(slice(None), *(slice(c, c + k) for c, k in zip(corner, patch)))]
        for corner in corners(image.shape[1:], patch, stride)
    ]
    return np.array(blocks, dtype=image.dtype)


def spread_window(rng, patch, dtype):
    """Magnitudes far apart: another summation order rounds differently."""
    return (rng.uniform(1, 2, patch) * 2.0 ** rng.integers(-20, 21, patch)).astype(dtype)


@pytest.mark.parametrize("image, patch, stride", GEOMETRIES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("weighted", [False, True])
def test_coverage_is_the_decreasing_order_sum(rng, image, patch, stride, dtype, weighted):
    window = spread_window(rng, patch, dtype) if weighted else None
    out = sentinel_array(image, dtype)
    _quilt_native._coverage(
        out.ctypes.data,
        image,
        patch,
        stride,
        None if window is None else window.ctypes.data,
        DTYPE_NAMES[np.dtype(dtype)],
    )
    assert same_bits(out, reference_coverage(image, patch, stride, window, dtype))


def test_coverage_window_address_zero_means_no_window():
    out = sentinel_array((9, 8), np.float64)
    _quilt_native._coverage(out.ctypes.data, (9, 8), (3, 2), (2, 2), 0, "f64")
    assert same_bits(out, reference_coverage((9, 8), (3, 2), (2, 2), None, np.float64))


@pytest.mark.parametrize("image, patch, stride", GEOMETRIES)
@pytest.mark.parametrize("dtype", [np.bool_, np.int8, np.int16, np.float32, np.float64, np.complex128])
def test_unfold_copies_every_patch(rng, image, patch, stride, dtype):
    channels = 2
    source = (rng.standard_normal((channels, *image)) * 100).astype(dtype)
    expected = reference_unfold(source, patch, stride)
    out = np.zeros(expected.nbytes, np.uint8).view(dtype).reshape(expected.shape)
    _quilt_native._unfold(
        source.ctypes.data, out.ctypes.data, len(expected), channels, image, patch, stride, source.dtype.itemsize
    )
    assert out.tobytes() == expected.tobytes()


# ---- argument errors: nothing read or written --------------------------------------------


def deferred_call(entry, arguments, changes):
    """A call of `entry` to make later, by keyword: `arguments`, a valid call's, with those in
    `changes` replaced or added."""
    given = {**arguments, **changes}
    return lambda: entry(**given)


def coverage_call(out, window, **changes):
    arguments = dict(
        out_ptr=out.ctypes.data, image=(6, 5), patch=(2, 3), stride=(2, 1), window_ptr=window.ctypes.data, dtype="f64"
    )
    return deferred_call(_quilt_native._coverage, arguments, changes)


COVERAGE_ERRORS = [
    (dict(image=(6,)), ValueError, "image, patch and stride must have the same number of axes, got 1, 2 and 2"),
    (dict(stride=(1, 1, 1)), ValueError, "image, patch and stride must have the same number of axes, got 2, 2 and 3"),
    (dict(image=(), patch=(), stride=()), ValueError, "image: expected 1 to 3 axes, got 0"),
    (dict(patch=(1, 1, 1, 1)), ValueError, "patch: expected 1 to 3 axes, got 4"),
    (dict(image=[6, 5]), TypeError, "argument 'image': 'list' object cannot be converted to 'tuple'"),
    (dict(stride=(1, "2")), TypeError, "argument 'stride': 'str' object cannot be interpreted as an integer"),
    (dict(image=(2**32, 2**32)), ValueError, "output size overflow"),
    (dict(image=(2**63, 2**62, 2), patch=(1, 1, 1), stride=(1, 1, 1)), ValueError, "output size overflow"),
    (dict(patch=(2**32, 2**32)), ValueError, "window size overflow"),
    (dict(dtype="f16"), ValueError, 'dtype must be "f32" or "f64", got "f16"'),
    (dict(dtype=32), TypeError, "argument 'dtype': 'int' object cannot be converted to 'str'"),
    (dict(stride=(0, 1)), ValueError, "stride must be at least 1 on every axis"),
    (dict(patch=(2, 0)), ValueError, "patch must be at least 1 and at most the image on every axis"),
    (dict(patch=(7, 3)), ValueError, "patch must be at least 1 and at most the image on every axis"),
]


def assert_rejected(call, error, message, written, read):
    """`call` raises exactly `error` with `message` (any text where it is None, the
    interpreter's own), writes nothing to the sentinel-filled `written` and leaves `read` as it
    was."""
    read_before = read.copy()
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is error
    if message is not None:
        assert_message(info.value, message)
    assert untouched(written)
    assert same_bits(read, read_before)


@pytest.mark.parametrize("changes, error, message", COVERAGE_ERRORS)
def test_coverage_argument_errors_touch_nothing(rng, changes, error, message):
    out = sentinel_array((6, 5), np.float64)
    window = random_patches(rng, (2, 3), np.float64)
    assert_rejected(coverage_call(out, window, **changes), error, message, out, window)


def test_coverage_overflowing_integer_is_an_overflow_error(rng):
    out = sentinel_array((6, 5), np.float64)
    window = random_patches(rng, (2, 3), np.float64)
    assert_rejected(coverage_call(out, window, image=(2**64, 5)), OverflowError, None, out, window)


def unfold_call(source, patches, entry="_unfold", **changes):
    arguments = dict(
        image_ptr=source.ctypes.data,
        patches_ptr=patches.ctypes.data,
        l=9,
        c=2,
        image=(6, 5),
        patch=(2, 3),
        stride=(2, 1),
        itemsize=8,
    )
    return deferred_call(getattr(_quilt_native, entry), arguments, changes)


UNFOLD_ERRORS = [
    (dict(patch=(2,)), ValueError, "image, patch and stride must have the same number of axes, got 2, 1 and 2"),
    (dict(itemsize=3), ValueError, "itemsize must be 1, 2, 4, 8 or 16, got 3"),
    (dict(itemsize=32), ValueError, "itemsize must be 1, 2, 4, 8 or 16, got 32"),
    (dict(image=(2**31, 2**31)), ValueError, "image size overflow"),
    (dict(c=2**61), ValueError, "image size overflow"),
    (dict(l=2**60), ValueError, "patches size overflow"),
    (dict(stride=(2, 0)), ValueError, "stride must be at least 1 on every axis"),
    (dict(patch=(2, 6)), ValueError, "patch must be at least 1 and at most the image on every axis"),
    (dict(l=8), ValueError, "l must be the grid's patch count 9, got 8"),
    (dict(l=10), ValueError, "l must be the grid's patch count 9, got 10"),
    # The grid's patches would be past 64 bits: a wrong l is still told so, the right one refused.
    (
        dict(l=1, c=1, image=(2**33,), patch=(2**32,), stride=(1,), itemsize=1),
        ValueError,
        "l must be the grid's patch count 4294967297, got 1",
    ),
    (
        dict(l=2**32 + 1, c=1, image=(2**33,), patch=(2**32,), stride=(1,), itemsize=1),
        ValueError,
        "patches size overflow",
    ),
    (
        dict(image=(6, 5, 1, 1), patch=(2, 3, 1, 1), stride=(2, 1, 1, 1)),
        ValueError,
        "image: expected 1 to 3 axes, got 4",
    ),
    (dict(itemsize=None), TypeError, "argument 'itemsize': 'NoneType' object cannot be interpreted as an integer"),
]


@pytest.mark.parametrize("changes, error, message", UNFOLD_ERRORS)
def test_unfold_argument_errors_touch_nothing(rng, changes, error, message):
    image = random_patches(rng, (2, 6, 5), np.float64)
    patches = sentinel_array((9, 2, 2, 3), np.float64)
    assert_rejected(unfold_call(image, patches, **changes), error, message, patches, image)


def test_binding_errors_name_the_private_function():
    with pytest.raises(TypeError) as info:
        _quilt_native._unfold(0, 0, 1)
    assert_message(
        info.value, "_unfold() missing 5 required positional arguments: 'c', 'image', 'patch', 'stride', and 'itemsize'"
    )
    with pytest.raises(TypeError) as info:
        _quilt_native._coverage(0, (1,), (1,), (1,), None, "f64", window=None)
    assert_message(info.value, "_coverage() got an unexpected keyword argument 'window'")


# Every private entry binds its arguments as the others do and says so in the same words; a bool
# is no size there (where fold_add, for its callers' sake, takes one). Each bool below, taken as
# 0 or 1, would make a call that fails a later check instead: a binder that lets it through fails
# the test, and no call touches memory.
_FOLD_1D = (0, 0, 4, 1, (5,), (2,), (1,), None, "f64")
BINDING_ERRORS = [
    (
        "missing",
        _quilt_native._fold,
        (0, 0, 1),
        {},
        "_fold() missing 6 required positional arguments: 'c', 'image', 'patch', 'stride', 'window_ptr', and 'dtype'",
    ),
    (
        "missing, the optional one given",
        _quilt_native._reconstruct,
        _FOLD_1D[:8],
        {"rows": None},
        "_reconstruct() missing 2 required positional arguments: 'dtype' and 'fill'",
    ),
    (
        "surplus beside an optional",
        _quilt_native._reconstruct,
        (*_FOLD_1D, 0.0, None, None),
        {},
        "_reconstruct() takes from 10 to 11 positional arguments but 12 were given",
    ),
    (
        "surplus",
        _quilt_native._fold_onto,
        (*_FOLD_1D, (0, 5), (5,), None),
        {},
        "_fold_onto() takes 11 positional arguments but 12 were given",
    ),
    ("twice", _quilt_native._fold, _FOLD_1D[:3], {"l": 4}, "_fold() got multiple values for argument 'l'"),
    (
        "unknown keyword",
        _quilt_native._fold,
        _FOLD_1D,
        {"row": None},
        "_fold() got an unexpected keyword argument 'row'",
    ),
    (
        "bool count",
        _quilt_native._fold,
        (0, 0, True, *_FOLD_1D[3:]),
        {},
        "argument 'l': 'bool' object cannot be interpreted as an integer",
    ),
    (
        "bool extent",
        _quilt_native._fold,
        (*_FOLD_1D[:4], (True,), *_FOLD_1D[5:]),
        {},
        "argument 'image': 'bool' object cannot be interpreted as an integer",
    ),
    (
        "bool row",
        _quilt_native._reconstruct,
        (*_FOLD_1D, 0.0),
        {"rows": (True, 0)},
        "argument 'rows': 'bool' object cannot be interpreted as an integer",
    ),
    (
        "bool stride",
        _quilt_native._coverage,
        (0, (4,), (2,), (False,), None, "f64"),
        {},
        "argument 'stride': 'bool' object cannot be interpreted as an integer",
    ),
    (
        "bool channels",
        _quilt_native._divide,
        (0, True, 5, 4, 0, "f64", 0.0),
        {},
        "argument 'c': 'bool' object cannot be interpreted as an integer",
    ),
    (
        "bool byte count",
        _quilt_native._zero_fill,
        (2**64 - 1, True),
        {},
        "argument 'nbytes': 'bool' object cannot be interpreted as an integer",
    ),
    (
        "bool frame length",
        _quilt_native._overlap_add_frames,
        (0, 0, 1, False, 3, 1, 0, "f64"),
        {},
        "argument 'frame_length': 'bool' object cannot be interpreted as an integer",
    ),
]


@pytest.mark.parametrize(
    "entry, args, kwargs, message", [case[1:] for case in BINDING_ERRORS], ids=[case[0] for case in BINDING_ERRORS]
)
def test_private_entries_bind_and_convert_alike(entry, args, kwargs, message):
    with pytest.raises(BaseException) as info:
        entry(*args, **kwargs)
    assert type(info.value) is TypeError
    assert_message(info.value, message)


# ---- _address: where a contiguous buffer starts -------------------------------------------------

_WIDE = np.arange(24, dtype=np.float64).reshape(4, 6)
_READ_ONLY = np.arange(5, dtype=np.float32)
_READ_ONLY.flags.writeable = False


@pytest.mark.parametrize(
    "array",
    [_WIDE, _WIDE[1:3], _WIDE[2], _READ_ONLY, np.zeros(0, np.int8), _WIDE.astype(">f4")],
    ids=["2-d", "row slice", "one row", "read-only", "empty", "big-endian"],
)
def test_address_is_that_of_the_first_element(array):
    assert _quilt_native._address(array) == array.ctypes.data


@pytest.mark.parametrize(
    "value, error, message",
    [
        (_WIDE[:, 1:], ValueError, "ndarray is not C-contiguous"),
        (_WIDE.T, ValueError, "ndarray is not C-contiguous"),
        (7, TypeError, "a bytes-like object is required, not 'int'"),
    ],
)
def test_address_refuses_what_is_not_one_c_ordered_block(value, error, message):
    with pytest.raises(error) as info:
        _quilt_native._address(value)
    assert_message(info.value, message)


# ---- quilt.unfold through _unfold: every layout and element size the package takes -------------


def package_unfold_inputs(rng):
    base = (rng.standard_normal((2, 3, 9, 10)) * 50).astype(np.float64)
    return {
        "complex256 (two 16-byte units per element)": base.astype(np.clongdouble) * (1 + 2j),
        "big-endian int32": base.astype(">i4"),
        "transposed float32": base.astype(np.float32).transpose(0, 1, 3, 2),
        "stepped uint16": base.astype(np.uint16)[:, :, ::2, 1:],
        "no images in the batch": base[:0].astype(np.float32),
        "float16": base.astype(np.float16),
    }


@pytest.mark.parametrize("case", list(package_unfold_inputs(np.random.default_rng(0))))
def test_package_unfold_keeps_dtype_and_bits(rng, case):
    import quilt
    import quilt_reference

    image = package_unfold_inputs(rng)[case]
    patches = quilt.unfold(image, (3, 2), stride=(2, 3))
    expected = quilt_reference.unfold(image, (3, 2), (2, 3))
    assert patches.dtype == image.dtype
    assert patches.flags.c_contiguous
    assert patches.shape == expected.shape
    assert patches.tobytes() == np.ascontiguousarray(expected).tobytes()


# ---- _unfold_streamed: the same copies, written past the caches --------------------------------

# Runs of 64 bytes and more, multiples of 16, into 16-aligned patches: what streaming takes.
STREAMED_CASES = [
    ((40, 64), (4, 16), (2, 8), np.float32),
    ((3, 24, 40), (2, 4, 8), (1, 3, 4), np.float64),
    ((300,), (64,), (5,), np.float32),
    ((20, 33), (5, 32), (3, 1), np.float32),
]


@pytest.mark.parametrize("image, patch, stride, dtype", STREAMED_CASES)
def test_unfold_streamed_copies_every_patch(rng, image, patch, stride, dtype):
    source = rng.standard_normal((2, *image)).astype(dtype)
    expected = reference_unfold(source, patch, stride)
    out = sentinel_array(expected.shape, dtype)
    _quilt_native._unfold_streamed(
        source.ctypes.data, out.ctypes.data, len(expected), 2, image, patch, stride, source.dtype.itemsize
    )
    assert out.tobytes() == expected.tobytes()


def test_unfold_streamed_checks_its_arguments_as_unfold_does(rng):
    image = random_patches(rng, (2, 6, 5), np.float64)
    patches = sentinel_array((9, 2, 2, 3), np.float64)
    call = unfold_call(image, patches, "_unfold_streamed", l=8)
    assert_rejected(call, ValueError, "l must be the grid's patch count 9, got 8", patches, image)


@pytest.mark.parametrize("image, patch, stride, dtype", STREAMED_CASES[:2])
@pytest.mark.parametrize("entry", ["_unfold", "_unfold_streamed"])
def test_unfold_into_two_runs_splits_the_patches_where_asked(rng, entry, image, patch, stride, dtype):
    source = rng.standard_normal((2, *image)).astype(dtype)
    expected = reference_unfold(source, patch, stride)
    for split in (0, 1, len(expected) // 2, len(expected)):
        head = sentinel_array((split, *expected.shape[1:]), dtype)
        tail = sentinel_array((len(expected) - split, *expected.shape[1:]), dtype)
        getattr(_quilt_native, entry)(
            source.ctypes.data,
            (head.ctypes.data, tail.ctypes.data, split),
            len(expected),
            2,
            image,
            patch,
            stride,
            source.dtype.itemsize,
        )
        assert head.tobytes() + tail.tobytes() == expected.tobytes(), split


@pytest.mark.parametrize(
    "runs, error, message",
    [
        ((1, 2), ValueError, "patches_ptr: expected an address or (head_ptr, tail_ptr, split)"),
        ((1, 2, 10), ValueError, "split must be at most l (9), got 10"),
        ((1, -2, 3), OverflowError, None),
    ],
)
def test_unfold_into_two_runs_checks_the_split_before_writing(rng, runs, error, message):
    image = random_patches(rng, (2, 6, 5), np.float64)
    patches = sentinel_array((9, 2, 2, 3), np.float64)
    address = patches.ctypes.data
    given = tuple(address if value == 1 else value for value in runs)
    call = unfold_call(image, patches, "_unfold_streamed", patches_ptr=given)
    assert_rejected(call, error, message, patches, image)


# ---- _fold_band: a band from grid rows in two runs, divided by the weights given -------------

# (canvas, patch, stride, rows, channels): the first grid row split off from the rest, a band
# inside, at either end, gaps between grid rows, signals and volumes.
BAND_CASES = [
    ((30, 11), (6, 4), (2, 3), (0, 30), 1),
    ((30, 11), (6, 4), (2, 3), (7, 19), 2),
    ((31, 9), (4, 3), (6, 2), (3, 31), 1),
    ((12, 40), (12, 8), (1, 8), (0, 12), 1),
    ((45,), (7,), (3,), (4, 40), 2),
    ((23,), (4,), (5,), (0, 23), 1),
    ((14, 6, 7), (4, 3, 3), (2, 2, 2), (3, 12), 2),
    ((11, 5, 9), (3, 5, 4), (4, 1, 5), (0, 11), 1),
]


def band_reference(patches, canvas, stride, window, rows, weights, fill):
    """The fold of all the patches in one run (quilt's own row fold), divided as NumPy divides."""
    dtype = patches.dtype
    channels = patches.shape[1]
    sums = np.empty((channels, rows[1] - rows[0], *canvas[1:]), dtype)
    _quilt_native._fold(
        patches.ctypes.data,
        sums.ctypes.data,
        len(patches),
        channels,
        canvas,
        patches.shape[2:],
        stride,
        None if window is None else window.ctypes.data,
        DTYPE_NAMES[dtype],
        rows,
    )
    if weights is None:
        return sums
    lines = weights[np.arange(rows[1] - rows[0]) % len(weights)]
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(lines != 0, sums / np.where(lines != 0, lines, 1), dtype.type(fill))


@pytest.mark.parametrize("canvas, patch, stride, rows, channels", BAND_CASES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("divided", [False, True])
def test_fold_band_is_the_fold_of_its_rows_in_one_run(rng, canvas, patch, stride, rows, channels, dtype, divided):
    shape = grid_of(canvas, patch, stride)
    row_patches = int(np.prod(shape[1:]))
    patches = random_patches(rng, (int(np.prod(shape)), channels, *patch), dtype)
    window = rng.random(patch).astype(dtype)
    weights = None
    if divided:
        # A period of three lines, with zeros where fill must come instead of a quotient.
        weights = rng.random((3, *canvas[1:])).astype(dtype) * (rng.random((3, *canvas[1:])) > 0.2)
    expected = band_reference(patches, canvas, stride, window, rows, weights, -7.5)
    for split in sorted({0, 1, shape[0] // 2, shape[0]}):
        # Each run in memory of its own, the tail before the head: nothing between them is read.
        tail = patches[split * row_patches :].copy()
        head = patches[: split * row_patches].copy()
        out = sentinel_array(expected.shape, dtype)
        _quilt_native._fold_band(
            (head.ctypes.data, tail.ctypes.data, split),
            out.ctypes.data,
            channels,
            canvas,
            patch,
            stride,
            window.ctypes.data,
            DTYPE_NAMES[np.dtype(dtype)],
            rows,
            (0, 0) if weights is None else (weights.ctypes.data, len(weights)),
            -7.5,
        )
        assert same_bits(out, expected), split


def band_call(source, out, **changes):
    arguments = dict(
        patches=(source.ctypes.data, source.ctypes.data, 2),
        out_ptr=out.ctypes.data,
        c=1,
        image=(8, 5),
        patch=(4, 3),
        stride=(2, 1),
        window_ptr=0,
        dtype="f64",
        rows=(1, 7),
        weights=(0, 0),
        fill=0.0,
    )
    return deferred_call(_quilt_native._fold_band, arguments, changes)


BAND_ERRORS = [
    (dict(rows=(1, 9)), ValueError, "rows: expected 0 <= first <= stop <= the canvas's first extent"),
    (dict(rows=(1, 7, 8)), ValueError, "patches, rows or weights: a tuple of the wrong length"),
    (dict(patches=(0, 0, 4)), ValueError, "patches: split beyond the grid's rows"),
    (dict(weights=(8, 0)), ValueError, "weights: a period of at least 1"),
    (dict(patch=(9, 3)), ValueError, "patch must be at least 1 and at most the image on every axis"),
    (
        dict(image=(8, 5, 1, 1), patch=(4, 3, 1, 1), stride=(2, 1, 1, 1)),
        ValueError,
        "image: expected 1 to 3 axes, got 4",
    ),
    (dict(dtype="f16"), ValueError, 'dtype must be "f32" or "f64", got "f16"'),
    (dict(fill="0"), TypeError, "argument 'fill': must be real number, not str"),
]


@pytest.mark.parametrize("changes, error, message", BAND_ERRORS)
def test_fold_band_argument_errors_touch_nothing(rng, changes, error, message):
    patches = random_patches(rng, (9, 1, 4, 3), np.float64)
    out = sentinel_array((1, 6, 5), np.float64)
    assert_rejected(band_call(patches, out, **changes), error, message, out, patches)


# ---- _fold_onto: a fold's terms added onto sums that hold the earlier ones ---------------------

# (image, patch, stride, channels): overlap, gaps, a patch as tall as the image, signals, volumes.
ONTO_CASES = [
    ((20, 17), (5, 4), (2, 3), 2),
    ((12, 12), (4, 4), (5, 5), 1),
    ((16, 16), (16, 16), (1, 1), 1),
    ((30,), (7,), (3,), 2),
    ((9, 8, 7), (3, 2, 4), (2, 3, 1), 3),
]


def element_strides(shape):
    """The strides, in elements, of a C-contiguous array of `shape`."""
    return tuple(int(np.prod(shape[axis + 1 :])) for axis in range(len(shape)))


@pytest.mark.parametrize("image, patch, stride, channels", ONTO_CASES)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("windowed", [False, True])
def test_fold_onto_each_patch_alone_from_the_last_gives_the_folds_bits(
    rng, image, patch, stride, channels, dtype, windowed
):
    shape = grid_of(image, patch, stride)
    count = int(np.prod(shape))
    patches = random_patches(rng, (count, channels, *patch), dtype)
    window = rng.random(patch).astype(dtype) if windowed else None
    expected = np.empty((channels, *image), dtype)
    _quilt_native._fold(
        patches.ctypes.data,
        expected.ctypes.data,
        count,
        channels,
        image,
        patch,
        stride,
        None if window is None else window.ctypes.data,
        DTYPE_NAMES[np.dtype(dtype)],
    )
    # The sums start at +0.0 inside a larger array (two more lines, planes and elements around
    # each axis); each patch is a canvas of its own, its lines split in two calls, the lower
    # first, folded at its place with the larger array's strides. Nothing outside is touched.
    sums = sentinel_array((channels, *(extent + 4 for extent in image)), dtype)
    inside = (slice(None), *(slice(2, 2 + extent) for extent in image))
    sums[inside] = 0.0
    strides = element_strides(sums.shape)
    for number, corner in reversed(list(enumerate(corners(image, patch, stride)))):
        one = np.ascontiguousarray(patches[number : number + 1])
        origin = sum((2 + at) * step for at, step in zip(corner, strides[1:]))
        middle = patch[0] // 2
        for lo, hi in ((middle, patch[0]), (0, middle)):
            if lo < hi:
                _quilt_native._fold_onto(
                    one.ctypes.data,
                    sums.ctypes.data + (origin + lo * strides[1]) * sums.itemsize,
                    1,
                    channels,
                    patch,
                    patch,
                    stride,
                    None if window is None else window.ctypes.data,
                    DTYPE_NAMES[np.dtype(dtype)],
                    (lo, hi),
                    strides[: len(image)],
                )
    assert same_bits(sums[inside], expected)
    around = np.ones(sums.shape, bool)
    around[inside] = False
    assert untouched(sums[around])


def test_fold_onto_leaves_lines_no_patch_reaches_as_they_are():
    # Stride 5, patch 2: lines 2, 3, 4 and 7, 8 lie in gaps between the grid rows.
    sums = np.full((1, 9, 3), 4.0)
    patches = np.ones((2, 1, 2, 3))
    _quilt_native._fold_onto(
        patches.ctypes.data, sums.ctypes.data, 2, 1, (9, 3), (2, 3), (5, 1), None, "f64", (0, 9), (27, 3)
    )
    assert (sums[0, [0, 1, 5, 6]] == 5.0).all() and (sums[0, [2, 3, 4, 7, 8]] == 4.0).all()


def onto_call(source, out, **changes):
    arguments = dict(
        patches_ptr=source.ctypes.data,
        out_ptr=out.ctypes.data,
        l=3,
        c=2,
        image=(8, 5),
        patch=(4, 5),
        stride=(2, 1),
        window_ptr=None,
        dtype="f64",
        rows=(1, 7),
        out_strides=(40, 5),
    )
    return deferred_call(_quilt_native._fold_onto, arguments, changes)


ONTO_ERRORS = [
    (
        dict(out_strides=(29, 5)),
        ValueError,
        "out_strides: two elements of the output would share a place, or it would pass 2^64",
    ),
    (
        dict(out_strides=(40, 4)),
        ValueError,
        "out_strides: two elements of the output would share a place, or it would pass 2^64",
    ),
    (
        dict(out_strides=(2**64 - 1, 5)),
        ValueError,
        "out_strides: two elements of the output would share a place, or it would pass 2^64",
    ),
    # Elements that fit in 64 bits, but whose bytes would run past the end of the address space.
    (dict(out_strides=(2**62, 5)), ValueError, "output size overflow"),
    (
        dict(out_strides=(40,)),
        ValueError,
        "out_strides: expected one for the channels and one for each spatial axis but the last",
    ),
    (dict(rows=(1, 9)), ValueError, "rows: expected 0 <= first <= stop <= the image's first extent"),
    (dict(rows=(1, 7, 8)), ValueError, "rows: expected a pair (first, stop)"),
    (dict(l=4), ValueError, "l: not the number of patches of the grid"),
    (dict(patch=(9, 5)), ValueError, "patch: larger than the image along an axis"),
    (dict(dtype="f16"), ValueError, 'dtype must be "f32" or "f64", got "f16"'),
    (dict(out_strides=(-1, 5)), OverflowError, None),
]


@pytest.mark.parametrize("changes, error, message", ONTO_ERRORS)
def test_fold_onto_argument_errors_touch_nothing(rng, changes, error, message):
    patches = random_patches(rng, (3, 2, 4, 5), np.float64)
    out = sentinel_array((2, 8, 5), np.float64)
    assert_rejected(onto_call(patches, out, **changes), error, message, out, patches)


# ---- _divide: runs of sums divided by one run of weights ------------------------------------


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("channels, length, gap", [(1, 5, 0), (3, 40_000, 7), (2, 1, 3)])
def test_divide_is_the_division_of_each_channel_and_touches_nothing_between(rng, dtype, channels, length, gap):
    sums = sentinel_array((channels, length + gap), dtype)
    values = random_patches(rng, (channels, length), dtype)
    sums[:, :length] = values
    weights = rng.random(length).astype(dtype) * (rng.random(length) > 0.1)
    weights[0] = -0.0
    _quilt_native._divide(
        sums.ctypes.data, channels, length, length + gap, weights.ctypes.data, DTYPE_NAMES[np.dtype(dtype)], -3.5
    )
    with np.errstate(divide="ignore", invalid="ignore"):
        expected = np.where(weights != 0, values / np.where(weights != 0, weights, 1), dtype(-3.5))
    assert same_bits(sums[:, :length], expected)
    assert untouched(sums[:, length:])


def divide_call(out, weights, **changes):
    arguments = dict(
        out_ptr=out.ctypes.data, c=2, n=5, channel_stride=6, weights_ptr=weights.ctypes.data, dtype="f64", fill=0.0
    )
    return deferred_call(_quilt_native._divide, arguments, changes)


@pytest.mark.parametrize(
    "changes, error, message",
    [
        (dict(channel_stride=4), ValueError, "channel_stride: below n, the runs would share elements"),
        (dict(channel_stride=2**63), ValueError, "output size overflow"),
        (dict(dtype="f16"), ValueError, 'dtype must be "f32" or "f64", got "f16"'),
        (dict(fill="0"), TypeError, "argument 'fill': must be real number, not str"),
    ],
)
def test_divide_argument_errors_touch_nothing(changes, error, message):
    out = sentinel_array((2, 6), np.float64)
    weights = np.ones(5)
    assert_rejected(divide_call(out, weights, **changes), error, message, out, weights)


# ---- _overlap_add_frames and _overlap_add_transposed: frames stored [frame][signal][offset]
# and [signal][offset][frame] ------------------------------------------------------------------


def overlap_add_call(entry, source, out, **changes):
    arguments = dict(
        frames_ptr=source.ctypes.data,
        out_ptr=out.ctypes.data,
        signals=2,
        frame_length=4,
        frames=5,
        hop=3,
        window_ptr=0,
        dtype="f64",
    )
    return deferred_call(getattr(_quilt_native, entry), arguments, changes)


def transposed_call(source, out, **changes):
    return overlap_add_call("_overlap_add_transposed", source, out, **changes)


TRANSPOSED_ERRORS = [
    (dict(hop=0), ValueError, "hop must be at least 1"),
    (dict(frames=0), ValueError, "frame_length and frames must be at least 1"),
    (dict(frame_length=0), ValueError, "frame_length and frames must be at least 1"),
    (dict(frames=2**40, hop=2**40), ValueError, "output size overflow"),
    (dict(signals=2**50, frame_length=4, frames=2**12, hop=4), ValueError, "output size overflow"),
    (dict(signals=2**30, frame_length=2**20, frames=2**20, hop=1), ValueError, "frames size overflow"),
    (dict(dtype="f16"), ValueError, 'dtype must be "f32" or "f64", got "f16"'),
    (dict(hop=-1), OverflowError, None),
]


@pytest.mark.parametrize("entry", ["_overlap_add_frames", "_overlap_add_transposed"])
@pytest.mark.parametrize("changes, error, message", TRANSPOSED_ERRORS)
def test_overlap_add_argument_errors_touch_nothing(rng, entry, changes, error, message):
    frames = random_patches(rng, (2, 4, 5), np.float64)
    out = sentinel_array((2, 16), np.float64)
    assert_rejected(overlap_add_call(entry, frames, out, **changes), error, message, out, frames)


# No signals: the output is empty whatever the frames' sizes, so the call writes nothing and
# succeeds, even where frame_length · frames is past 64 bits (the kernel and the caller work out
# the frames' length alike, signals first); a signal length past 64 bits is refused all the same.
@pytest.mark.parametrize("entry", ["_overlap_add_frames", "_overlap_add_transposed"])
@pytest.mark.parametrize(
    "frame_length, frames, hop",
    [
        (2**33, 2**33, 1),  # frame_length · frames = 2**66
        (2**63, 2, 1),  # 2**64, one past the largest product
        (2**32 + 1, 2**32 - 1, 1),  # 2**64 - 1, the largest that fits
        (4, 5, 3),
    ],
)
def test_overlap_add_of_no_signals_writes_nothing(rng, entry, frame_length, frames, hop):
    source = random_patches(rng, (2, 4, 5), np.float64)
    out = sentinel_array((2, 16), np.float64)
    call = overlap_add_call(entry, source, out, signals=0, frame_length=frame_length, frames=frames, hop=hop)
    assert call() is None
    assert untouched(out)


@pytest.mark.parametrize("entry", ["_overlap_add_frames", "_overlap_add_transposed"])
def test_overlap_add_of_no_signals_refuses_a_signal_past_64_bits(rng, entry):
    source = random_patches(rng, (2, 4, 5), np.float64)
    out = sentinel_array((2, 16), np.float64)
    call = overlap_add_call(entry, source, out, signals=0, frame_length=2**33, frames=2**40, hop=2**40)
    assert_rejected(call, ValueError, "output size overflow", out, source)


def test_overlap_add_transposed_is_the_fold_of_the_frames_one_by_one(rng):
    import quilt

    frames = random_patches(rng, (2, 4, 5), np.float64)  # [signal][offset][frame]
    window = random_patches(rng, (4,), np.float64)
    out = sentinel_array((2, 16), np.float64)
    transposed_call(frames, out, window_ptr=window.ctypes.data)()
    expected = quilt.overlap_add(np.ascontiguousarray(np.swapaxes(frames, 1, 2)), 3, window=window)
    assert same_bits(out, expected)


# Small: folded as patches; large: in chunks of output, where the pool has three threads or more.
@pytest.mark.parametrize("frames", [5, 40_000])
def test_overlap_add_frames_sums_each_signal_as_its_fold(rng, frames):
    signals, frame_length, hop = 2, 8, 3  # up to three terms a sample: their order shows
    patches = random_patches(rng, (frames, signals, frame_length), np.float64)
    window = random_patches(rng, (frame_length,), np.float64)
    length = (frames - 1) * hop + frame_length
    out = sentinel_array((signals, length), np.float64)
    overlap_add_call(
        "_overlap_add_frames",
        patches,
        out,
        signals=signals,
        frame_length=frame_length,
        frames=frames,
        hop=hop,
        window_ptr=window.ctypes.data,
    )()
    # The definition: each sample's terms from +0.0 in decreasing frame number.
    expected = np.zeros((signals, length))
    for j in reversed(range(frames)):
        expected[:, j * hop : j * hop + frame_length] += patches[j] * window
    assert same_bits(out, expected)


# ---- _overlap_add_strided: frames anywhere in memory, at steps (signal, frame, sample) --------


def strided_call(source, out, **changes):
    return overlap_add_call("_overlap_add_strided", source, out, **{"steps": (20, 4, 1), **changes})


# The frames' own size overflow is not theirs: strided frames span what their steps say.
STRIDED_ERRORS = [case for case in TRANSPOSED_ERRORS if case[2] != "frames size overflow"] + [
    (dict(steps=(1, 1)), ValueError, "steps: expected (signal, frame, sample), the steps in elements"),
    (dict(steps=(0, 2**62, 1)), ValueError, "frames size overflow"),
    (dict(signals=0), ValueError, "signals must be at least 1"),
    (dict(steps=(0, -1, 1)), OverflowError, None),
]


@pytest.mark.parametrize("changes, error, message", STRIDED_ERRORS)
def test_overlap_add_strided_argument_errors_touch_nothing(rng, changes, error, message):
    frames = random_patches(rng, (2, 5, 4), np.float64)
    out = sentinel_array((2, 16), np.float64)
    assert_rejected(strided_call(frames, out, **changes), error, message, out, frames)


# (steps in elements, frames): samples contiguous (summed in chunks), neighbouring frames
# neighbours in memory (in squares), neither, frames overlapping in memory as librosa's do, one
# frame for every signal; few frames, and enough for the pool's threads.
STRIDED_LAYOUTS = [
    ((60, 12, 1), 5),
    ((3, 1, 7), 5),
    ((2, 15, 3), 5),
    ((0, 3, 1), 5),
    ((0, 0, 1), 5),
    ((9, 1, 2), 40_000),
    ((40_000 * 3, 3, 1), 40_000),
]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("steps, frames", STRIDED_LAYOUTS, ids=str)
def test_overlap_add_strided_sums_each_signal_in_the_folds_order(rng, steps, frames, dtype):
    signals, frame_length, hop = 2, 8, 3  # up to three terms a sample: their order shows
    span = 1 + sum((count - 1) * step for count, step in zip((signals, frames, frame_length), steps))
    memory = random_patches(rng, (span,), dtype)
    itemsize = memory.itemsize
    view = np.lib.stride_tricks.as_strided(
        memory, (signals, frames, frame_length), tuple(step * itemsize for step in steps)
    )
    window = random_patches(rng, (frame_length,), dtype)
    length = (frames - 1) * hop + frame_length
    out = sentinel_array((signals, length), dtype)
    strided_call(
        memory,
        out,
        signals=signals,
        frame_length=frame_length,
        frames=frames,
        hop=hop,
        window_ptr=window.ctypes.data,
        steps=steps,
        dtype="f32" if dtype == np.float32 else "f64",
    )()
    # The definition: each sample's terms from +0.0 in decreasing frame number.
    expected = np.zeros((signals, length), dtype)
    for j in reversed(range(frames)):
        expected[:, j * hop : j * hop + frame_length] += view[:, j] * window
    assert same_bits(out, expected)


# ---- _fold_columns: columns stored [image][channel][ki][kj][patch], torch's layout -----------


def columns_call(source, out, **changes):
    arguments = dict(
        columns_ptr=source.ctypes.data,
        out_ptr=out.ctypes.data,
        images=2,
        channels=3,
        image=(5, 6),
        kernel=(2, 3),
        stride=(1, 2),
        padding=(1, 0),
        dtype="f64",
    )
    return deferred_call(_quilt_native._fold_columns, arguments, changes)


COLUMNS_ERRORS = [
    (dict(images=0), ValueError, "images, channels and image must be at least 1"),
    (dict(image=(0, 6)), ValueError, "images, channels and image must be at least 1"),
    (dict(kernel=(2, 0)), ValueError, "kernel and stride must be at least 1"),
    (dict(stride=(0, 1)), ValueError, "kernel and stride must be at least 1"),
    (dict(kernel=(8, 3)), ValueError, "kernel must be at most the padded image"),
    (dict(padding=(1,)), ValueError, "image, kernel, stride and padding: expected pairs"),
    (dict(images=2**40, channels=2**30), ValueError, "columns size overflow"),
    (dict(padding=(2**63, 0)), ValueError, "columns size overflow"),
    (dict(dtype="f16"), ValueError, 'dtype must be "f32" or "f64", got "f16"'),
    (dict(channels=-1), OverflowError, None),
]


@pytest.mark.parametrize("changes, error, message", COLUMNS_ERRORS)
def test_fold_columns_argument_errors_touch_nothing(rng, changes, error, message):
    columns = random_patches(rng, (2, 18, 12), np.float64)  # 6 x 2 patches on the padded image
    out = sentinel_array((2, 3, 5, 6), np.float64)
    assert_rejected(columns_call(columns, out, **changes), error, message, out, columns)


def test_fold_columns_is_the_fold_of_each_images_patches(rng):
    import quilt

    columns = random_patches(rng, (2, 18, 12), np.float64)
    out = sentinel_array((2, 3, 5, 6), np.float64)
    columns_call(columns, out)()
    patches = columns.reshape(2, 3, 2, 3, 12).transpose(0, 4, 1, 2, 3)
    for image in range(2):
        expected = quilt.fold(np.ascontiguousarray(patches[image]), (5, 6), (1, 2), padding=(1, 0))
        assert same_bits(out[image], expected)


# ---- _zero_fill: a buffer zeroed on the pool's threads ---------------------------------------


def test_zero_fill_zeroes_its_bytes_and_no_others():
    buffer = sentinel_array(800_000, np.float64)  # 6.4 MB: pieces of 2 MiB on several threads
    first, stop = 1_001, 700_003
    _quilt_native._zero_fill(buffer[first:].ctypes.data, (stop - first) * buffer.itemsize)
    assert not np.any(bits(buffer[first:stop]))
    assert untouched(buffer[:first]) and untouched(buffer[stop:])


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ((2**64 - 8, 16), ValueError, "buffer size overflow"),
        ((0, None), TypeError, "argument 'nbytes': 'NoneType' object cannot be interpreted as an integer"),
        ((0, -1), OverflowError, None),
        ((0,), TypeError, "_zero_fill() missing 1 required positional argument: 'nbytes'"),
    ],
)
def test_zero_fill_argument_errors(arguments, error, message):
    with pytest.raises(BaseException) as info:
        _quilt_native._zero_fill(*arguments)
    assert type(info.value) is error
    if message is not None:
        assert_message(info.value, message)
