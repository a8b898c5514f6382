"""The module's private entries _fold and _reconstruct: bit for bit a NumPy fold in decreasing
patch number (and its division by the weights) for one, two and three spatial axes, ranges of the
first axis, the same for every thread count, and every bad argument rejected before any buffer is
touched."""

import json

import numpy as np
import pytest

import _quilt_native
from conftest import (
    DTYPE_NAMES,
    GuardedBuffers,
    address,
    assert_message,
    grid_count,
    reference_fold_nd,
    run_python,
    same_bits,
    sentinel_array,
    untouched,
)
from test_module import module_env

DTYPES = [np.float32, np.float64]


def reference_reconstruct(patches, image, stride, window, fill):
    """quilt.reconstruct's definition: the fold divided by the fold of the window (of ones
    without one) where that is not 0, `fill` elsewhere."""
    total = reference_fold_nd(patches, image, stride, window)
    ones = np.ones((patches.shape[0], 1, *patches.shape[2:]), patches.dtype)
    weights = reference_fold_nd(ones, image, stride, window)
    covered = np.broadcast_to(weights != 0, total.shape)
    np.divide(total, np.broadcast_to(weights, total.shape), out=total, where=covered)
    np.copyto(total, patches.dtype.type(fill), where=~covered)
    return total


# (image, patch, stride): strides below, at and above the patch, borders no patch covers.
GEOMETRIES = [
    ((37,), (6,), (2,)),
    ((30,), (5,), (5,)),
    ((33,), (4,), (7,)),
    ((5000,), (32,), (8,)),
    ((13, 11), (4, 3), (2, 2)),
    ((17, 19), (3, 5), (5, 6)),
    ((8, 9), (8, 9), (1, 1)),
    ((70, 260), (8, 16), (4, 8)),
    ((9, 10, 12), (4, 3, 5), (2, 2, 3)),
    ((11, 9, 13), (2, 3, 4), (4, 3, 5)),
    ((12, 8, 10), (3, 4, 5), (3, 4, 5)),
    ((24, 28, 40), (8, 8, 8), (4, 4, 4)),
]


def geometry_id(geometry):
    return (
        "x".join(map(str, geometry[0])) + "/" + "x".join(map(str, geometry[1])) + "/s" + "x".join(map(str, geometry[2]))
    )


def problem(rng, geometry, channels, dtype, windowed):
    image, patch, stride = geometry
    count = grid_count(image, patch, stride)
    patches = rng.standard_normal((count, channels, *patch)).astype(dtype)
    # Signed zeros and cancelling magnitudes expose any other order of the sums.
    patches.flat[::7] = -0.0
    patches.flat[3::11] *= 1e7
    window = None
    if windowed:
        window = rng.uniform(0.05, 1.0, patch).astype(dtype)
        window.flat[::9] = 0.0  # covered elements of no weight take the fill
    return patches, window


def call(entry, patches, out, image, stride, window, *more, rows=None):
    entry(
        address(patches),
        address(out),
        patches.shape[0],
        patches.shape[1],
        tuple(image),
        tuple(patches.shape[2:]),
        tuple(stride),
        address(window),
        DTYPE_NAMES[patches.dtype],
        *more,
        rows,
    )
    return out


def first_axis_ranges(extent):
    return [None, (0, extent), (extent // 3, extent - extent // 4), (extent - 1, extent), (extent // 2, extent // 2)]


@pytest.mark.parametrize("dtype", DTYPES, ids=["f32", "f64"])
@pytest.mark.parametrize("windowed", [False, True], ids=["no window", "window"])
@pytest.mark.parametrize("geometry", GEOMETRIES, ids=geometry_id)
def test_fold_and_reconstruct_are_the_decreasing_order_reference(rng, geometry, windowed, dtype):
    image, _, stride = geometry
    channels = 2
    patches, window = problem(rng, geometry, channels, dtype, windowed)
    expected_fold = reference_fold_nd(patches, image, stride, window)
    expected_average = reference_reconstruct(patches, image, stride, window, -2.5)
    for rows in first_axis_ranges(image[0]):
        first, stop = (0, image[0]) if rows is None else rows
        shape = (channels, stop - first, *image[1:])
        folded = call(_quilt_native._fold, patches, sentinel_array(shape, dtype), image, stride, window, rows=rows)
        assert same_bits(folded, expected_fold[:, first:stop]), rows
        averaged = call(
            _quilt_native._reconstruct, patches, sentinel_array(shape, dtype), image, stride, window, -2.5, rows=rows
        )
        assert same_bits(averaged, expected_average[:, first:stop]), rows


@pytest.mark.parametrize("dtype", DTYPES, ids=["f32", "f64"])
def test_a_planar_fold_is_fold_add(rng, dtype):
    image, patch, stride = (41, 67), (6, 9), (3, 4)
    patches, window = problem(rng, (image, patch, stride), 3, dtype, True)
    for weighting in (None, window):
        mine = call(_quilt_native._fold, patches, sentinel_array((3, *image), dtype), image, stride, weighting)
        theirs = sentinel_array((3, *image), dtype)
        _quilt_native.fold_add(
            address(patches),
            address(theirs),
            patches.shape[0],
            3,
            *patch,
            *image,
            *stride,
            address(weighting),
            DTYPE_NAMES[patches.dtype],
        )
        assert same_bits(mine, theirs)


@pytest.mark.parametrize("fill", [0.0, -0.0, float("nan"), float("inf"), 1e300, -3.4028235677973366e38])
def test_fill_is_rounded_to_the_element_type_like_numpy(rng, fill):
    # Two patches at stride 3 leave column 2 and columns 5 on uncovered.
    patches = rng.standard_normal((2, 1, 2)).astype(np.float32)
    out = call(_quilt_native._reconstruct, patches, sentinel_array((1, 7), np.float32), (7,), (3,), None, fill)
    with np.errstate(over="ignore"):
        expected = np.float32(fill)
    assert same_bits(out[:, [2, 5, 6]], np.full((1, 3), expected, np.float32))


def test_the_same_bits_for_every_thread_count():
    code = """
import hashlib, numpy as np, _quilt_native
rng = np.random.default_rng(5)
image, patch, stride = (40, 36, 44), (8, 6, 8), (4, 3, 4)
grid = [(n - p) // s + 1 for n, p, s in zip(image, patch, stride)]
patches = rng.standard_normal((int(np.prod(grid)), 2, *patch)).astype(np.float32)
window = rng.uniform(0.1, 1, patch).astype(np.float32)
digest = hashlib.sha256()
for entry, more in ((_quilt_native._fold, ()), (_quilt_native._reconstruct, (0.0,))):
    for rows in (None, (7, 33)):
        first, stop = rows or (0, image[0])
        out = np.empty((2, stop - first, *image[1:]), np.float32)
        entry(patches.ctypes.data, out.ctypes.data, len(patches), 2, image, patch, stride,
              window.ctypes.data, "f32", *more, rows)
        digest.update(out.tobytes())
print(digest.hexdigest())
"""
    digests = set()
    for threads in ("1", "2", "5", "16"):
        done = run_python(code, env={**module_env(), "QUILT_NUM_THREADS": threads})
        assert done.returncode == 0, done.stderr
        digests.add(done.stdout.split()[-1])
    assert len(digests) == 1


class NdBuffers(GuardedBuffers):
    """GuardedBuffers for patches of any number of axes: the window has the patches' shape."""

    def __init__(self, rng, patches_shape, out_shape, dtype=np.float64):
        super().__init__(rng, patches_shape, out_shape, dtype)
        self.window = rng.standard_normal(patches_shape[2:]).astype(dtype)
        self.window_before = self.window.copy()


# A valid call's arguments for 2 channels of a 6 x 7 x 8 volume, 3 x 2 x 4 patches at stride
# 3 x 1 x 2 (grid 2 x 6 x 3, 36 patches), with the changes each bad call makes.
VALID = dict(l=36, c=2, image=(6, 7, 8), patch=(3, 2, 4), stride=(3, 1, 2), dtype="f64", rows=None)
BIG = 2**64 - 1
BAD_CALLS = [
    ("image not a tuple", dict(image=[6, 7, 8]), TypeError, None),
    ("patch not a tuple", dict(patch=3), TypeError, None),
    ("stride element not an int", dict(stride=(3, 1.0, 2)), TypeError, None),
    ("no axes", dict(image=(), patch=(), stride=()), ValueError, None),
    ("four axes", dict(image=(6, 7, 8, 9), patch=(3, 2, 4, 1), stride=(3, 1, 2, 1)), ValueError, None),
    (
        "patch of fewer axes",
        dict(patch=(3, 2)),
        ValueError,
        "image, patch and stride must have the same number of axes, 1 to 3",
    ),
    ("stride of more axes", dict(stride=(3, 1, 2, 1)), ValueError, None),
    ("negative size", dict(image=(6, -7, 8)), OverflowError, None),
    ("zero stride", dict(stride=(3, 0, 2)), ValueError, "stride: every axis must be at least 1"),
    ("empty patch", dict(patch=(3, 2, 0)), ValueError, "patch: every axis must be at least 1"),
    ("patch larger than the image", dict(patch=(3, 8, 4)), ValueError, "patch: larger than the image along an axis"),
    ("too few patches", dict(l=35), ValueError, "l: not the number of patches of the grid"),
    ("too many patches", dict(l=37), ValueError, "l: not the number of patches of the grid"),
    ("patches size overflow", dict(c=2**62), ValueError, "patches size overflow"),
    (
        "output size overflow",
        dict(image=(6, 2**40, 2**40), stride=(3, 2**40, 2**40)),
        ValueError,
        "output size overflow",
    ),
    (
        "window size overflow",
        dict(image=(2**22, 2**22, 2**22), patch=(2**22, 2**22, 2**22), l=1, c=0),
        ValueError,
        "window size overflow",
    ),
    (
        "grid size overflow",
        dict(image=(2**22, 2**22, 2**22), patch=(1, 1, 1), stride=(1, 1, 1), c=0, l=BIG),
        ValueError,
        "grid size overflow",
    ),
    (
        "rows past the image",
        dict(rows=(2, 7)),
        ValueError,
        "rows: expected 0 <= first <= stop <= the image's first extent",
    ),
    ("rows reversed", dict(rows=(4, 3)), ValueError, "rows: expected 0 <= first <= stop <= the image's first extent"),
    ("rows not a pair", dict(rows=(1, 2, 3)), ValueError, "rows: expected a pair (first, stop)"),
    ("rows a list", dict(rows=[1, 2]), TypeError, None),
    ("dtype unknown", dict(dtype="f8"), ValueError, 'dtype must be "f32", "f64", "f16" or "bf16", got "f8"'),
    ("dtype not a str", dict(dtype=b"f64"), TypeError, None),
]


@pytest.mark.parametrize("entry_name", ["_fold", "_reconstruct"])
@pytest.mark.parametrize("name, change, error, message", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_bad_arguments_touch_no_memory(rng, entry_name, name, change, error, message):
    buffers = NdBuffers(rng, (36, 2, 3, 2, 4), (2, 6, 7, 8))
    arguments = {**VALID, **change}
    entry = getattr(_quilt_native, entry_name)
    more = (1.0,) if entry_name == "_reconstruct" else ()
    raised = buffers.rejected(
        error,
        lambda: entry(
            address(buffers.patches),
            address(buffers.out),
            arguments["l"],
            arguments["c"],
            arguments["image"],
            arguments["patch"],
            arguments["stride"],
            address(buffers.window),
            arguments["dtype"],
            *more,
            arguments["rows"],
        ),
    )
    if message is not None:
        assert_message(raised, message)


def test_fill_must_be_a_real_number(rng):
    buffers = NdBuffers(rng, (36, 2, 3, 2, 4), (2, 6, 7, 8))
    buffers.rejected(
        TypeError,
        lambda: _quilt_native._reconstruct(
            address(buffers.patches), address(buffers.out), 36, 2, (6, 7, 8), (3, 2, 4), (3, 1, 2), None, "f64", "0.0"
        ),
    )


@pytest.mark.parametrize("entry_name, count", [("_fold", 9), ("_reconstruct", 10)])
def test_arguments_bind_by_position_and_keyword(rng, entry_name, count):
    patches = rng.standard_normal((4, 1, 2)).astype(np.float64)
    expected = reference_fold_nd(patches, (5,), (1,), None)
    keywords = ["patches_ptr", "out_ptr", "l", "c", "image", "patch", "stride", "window_ptr", "dtype", "fill"][:count]
    values = [address(patches), None, 4, 1, (5,), (2,), (1,), None, "f64", 0.0][:count]
    entry = getattr(_quilt_native, entry_name)
    for positional in (0, 3, count):
        out = sentinel_array((1, 5), np.float64)
        values[1] = address(out)
        entry(
            *values[:positional],
            **dict(zip(keywords[positional:], values[positional:])),
            rows=(1, 5) if positional == 3 else None,
        )
        if positional == 3:
            assert untouched(out[:, 4:])
            out = out[:, :4]
            assert same_bits(
                out,
                (expected if entry_name == "_fold" else reference_reconstruct(patches, (5,), (1,), None, 0.0))[:, 1:5],
            )
        elif entry_name == "_fold":
            assert same_bits(out, expected)
    with pytest.raises(TypeError):
        entry(*values[: count - 1])
    with pytest.raises(TypeError):
        entry(*values, None, "surplus")


def test_a_small_call_still_reports_a_pool_that_cannot_start():
    # A stack far beyond the address space: no pool thread can start. Calls small enough for the
    # calling thread ask for the pool first, and fail as every call does, writing nothing.
    code = """
import json, numpy as np, _quilt_native
patches = np.ones((4, 1, 2)); window = np.ones(2)
outcomes = []
for entry, more in ((_quilt_native._fold, ()), (_quilt_native._reconstruct, (0.0,)),
                    (_quilt_native._fold, ())):
    out = np.full((1, 5), 7.0)
    try:
        entry(patches.ctypes.data, out.ctypes.data, 4, 1, (5,), (2,), (1,), window.ctypes.data,
              "f64", *more)
        outcomes.append(["returned"])
    except BaseException as error:
        outcomes.append([type(error).__name__, str(error), bool((out == 7.0).all())])
print(json.dumps(outcomes))
"""
    done = run_python(code, env={**module_env(), "QUILT_NUM_THREADS": "2", "QUILT_MIN_STACK": str(2**50)})
    assert done.returncode == 0, done.stderr
    first, second, third = json.loads(done.stdout.splitlines()[-1])
    assert (
        first[0] == "NativePanic"
        and first[1].startswith("The global thread pool has not been initialized.: ")
        and first[2]
    )
    assert second[0] == third[0] == "NativePanic" and second[1] == third[1]
    assert second[1].startswith(
        "The global thread pool has not been initialized.: the global "
        "thread pool was already initialized in this process, and that "
        "attempt failed: "
    )
    assert second[2] and third[2]
