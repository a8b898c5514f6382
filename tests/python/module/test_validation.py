"""Validation of a bound fold_add call (buffer-size overflow, the element type and its error
text) and what a valid call writes: bit-for-bit the fold of the reference implementation."""

import numpy as np
import pytest

import _quilt_native
from conftest import (
    GuardedBuffers,
    address,
    assert_message,
    bits,
    fold_add_arrays,
    grid_shape,
    random_patches,
    reference_fold,
    same_bits,
    sentinel_array,
    untouched,
)

fold_add = _quilt_native.fold_add

DTYPES = [np.float32, np.float64]
DTYPE_IDS = ["f32", "f64"]


class Buffers(GuardedBuffers):
    """A few real buffers whose addresses a rejected call receives; none may change."""

    def __init__(self, rng, dtype=np.float64):
        super().__init__(rng, (4, 1, 2, 2), (1, 3, 3), dtype)

    def arguments(self, window=False, dtype="f64", **sizes):
        values = dict(l=4, c=1, ph=2, pw=2, h=3, w=3, sh=1, sw=1)
        values.update(sizes)
        return dict(
            patches_ptr=address(self.patches),
            out_ptr=address(self.out),
            **values,
            kernel_ptr=address(self.window) if window else None,
            dtype=dtype,
        )

    def value_error(self, **arguments):
        return self.rejected(ValueError, lambda: fold_add(**arguments))


@pytest.fixture
def buffers(rng):
    return Buffers(rng)


# ---- sizes ---------------------------------------------------------------------------------

P32, P63 = 2**32, 2**63
PATCHES, OUTPUT, KERNEL = "patches size overflow", "output size overflow", "kernel size overflow"

OVERFLOWS = [
    ("l*c, before the dtype", dict(l=P32, c=P32, ph=1, pw=1, dtype="bad"), PATCHES),
    ("l*c exactly 2**64", dict(l=P63, c=2, ph=1, pw=1, h=1, w=1), PATCHES),
    ("l*c*ph", dict(l=1, c=P32, ph=P32, pw=1, h=1, w=1), PATCHES),
    ("l*c*ph*pw, before the kernel", dict(l=1, c=1, ph=P32, pw=P32), PATCHES),
    ("l*c overflows although ph is 0", dict(l=P32, c=P32, ph=0, h=1, w=1), PATCHES),
    ("patches before output", dict(l=P32, c=P32, h=P32, ph=1, pw=1), PATCHES),
    ("c*h, before the dtype", dict(l=0, c=P32, h=P32, w=1, dtype="bad"), OUTPUT),
    ("c*h*w", dict(l=0, c=1, h=P32, w=P32), OUTPUT),
    ("c*h overflows although w is 0", dict(l=0, c=P32, h=P32, w=0), OUTPUT),
    ("output before kernel", dict(l=0, c=1, h=P32, w=P32, ph=P32, pw=P32), OUTPUT),
    ("ph*pw without a window", dict(l=0, c=1, h=1, w=1, ph=P32, pw=P32), KERNEL),
    ("ph*pw with a window", dict(l=0, c=1, h=1, w=1, ph=P32, pw=P32, window=True), KERNEL),
    ("ph*pw when c is 0", dict(l=P63, c=0, ph=P63, pw=2), KERNEL),
    ("ph*pw before the dtype", dict(l=0, ph=P32, pw=P32, dtype="bad"), KERNEL),
    ("sizes before a zero stride", dict(l=P32, c=P32, sh=0), PATCHES),
]


@pytest.mark.parametrize("sizes, message", [case[1:] for case in OVERFLOWS], ids=[case[0] for case in OVERFLOWS])
def test_size_overflow(buffers, sizes, message):
    exc = buffers.value_error(**buffers.arguments(**sizes))
    assert_message(exc, message)


# 2**64 - 1 = (2**32 + 1) * (2**32 - 1): the largest sizes still fit, so the dtype is looked at.
FITTING = [
    ("patches 2**64 - 1", dict(l=P32 + 1, c=P32 - 1, ph=1, pw=1, h=1, w=1)),
    ("output 2**64 - 1", dict(l=0, c=1, h=P32 + 1, w=P32 - 1)),
    ("kernel 2**64 - 1", dict(l=0, ph=P32 + 1, pw=P32 - 1)),
    ("every size 0", dict(l=0, c=0, ph=0, pw=0, h=0, w=0)),
]


@pytest.mark.parametrize("sizes", [case[1] for case in FITTING], ids=[case[0] for case in FITTING])
def test_largest_sizes_fit(buffers, sizes):
    exc = buffers.value_error(**buffers.arguments(dtype="bad", **sizes))
    assert_message(exc, 'dtype must be "f32" or "f64", got "bad"')


# ---- dtype ---------------------------------------------------------------------------------

DTYPE_PREFIX = 'dtype must be "f32" or "f64", got '

QUOTED = [
    ("capital", "F32", '"F32"'),
    ("trailing blank", "f32 ", '"f32 "'),
    ("leading blank", " f64", '" f64"'),
    ("empty", "", '""'),
    ("too short", "f6", '"f6"'),
    ("too long", "f644", '"f644"'),
    ("trailing NUL", "f64\0", '"f64\\0"'),
    ("line feed", "f32\n", '"f32\\n"'),
    ("tab and carriage return", "\t\r", '"\\t\\r"'),
    ("double quote", 'a"b', '"a\\"b"'),
    ("backslash", "a\\b", '"a\\\\b"'),
    ("single quote", "a'b", '"a\'b"'),
    ("letter with accent", "é", '"é"'),
    ("other C0 controls", "\x01\x1f", '"\\u{1}\\u{1f}"'),
    ("delete and C1 controls", "\x7f\x85\x9f", '"\\u{7f}\\u{85}\\u{9f}"'),
    ("no-break space", "\xa0", '"\\u{a0}"'),
    ("ideographic space", "\u3000", '"\\u{3000}"'),
    ("line separator", "\u2028", '"\\u{2028}"'),
    ("zero-width space", "\u200b", '"\\u{200b}"'),
    ("soft hyphen", "\xad", '"\\u{ad}"'),
    ("combining mark after a letter", "e\u0301", '"e\\u{301}"'),
    ("private use", "\ue000\U000f0000", '"\\u{e000}\\u{f0000}"'),
    ("unassigned", "\u0378", '"\\u{378}"'),
    ("noncharacter", "\U0010ffff", '"\\u{10ffff}"'),
    ("ideograph and emoji", "中😀", '"中😀"'),
]


@pytest.mark.parametrize("text, quoted", [case[1:] for case in QUOTED], ids=[case[0] for case in QUOTED])
def test_dtype_message_quotes_the_text(buffers, text, quoted):
    exc = buffers.value_error(**buffers.arguments(dtype=text))
    assert_message(exc, DTYPE_PREFIX + quoted)


def test_dtype_message_prefix():
    assert len(DTYPE_PREFIX) == 34


class EqualToEverything(str):
    def __eq__(self, other):
        return True

    __hash__ = str.__hash__


def test_dtype_compares_the_text_not_the_object(buffers):
    exc = buffers.value_error(**buffers.arguments(dtype=EqualToEverything("f33")))
    assert_message(exc, DTYPE_PREFIX + '"f33"')


def test_dtype_checked_before_a_zero_stride(buffers):
    exc = buffers.value_error(**buffers.arguments(sh=0, sw=0, w=0, dtype="float64"))
    assert_message(exc, DTYPE_PREFIX + '"float64"')


# ---- results -------------------------------------------------------------------------------

# c, h, w, ph, pw, sh, sw, patches beyond the grid
GEOMETRIES = [
    ("single channel", (1, 3, 3, 2, 2, 1, 1, 0)),
    ("channels", (3, 8, 7, 3, 2, 2, 1, 0)),
    ("stride beyond patch", (2, 9, 10, 2, 3, 3, 4, 0)),
    ("gap and uncovered last row", (1, 6, 1, 2, 1, 3, 1, 0)),
    ("uncovered borders", (2, 10, 13, 3, 3, 3, 4, 0)),
    ("surplus patches", (2, 5, 6, 2, 2, 1, 2, 5)),
    ("one-row image", (1, 1, 17, 1, 4, 1, 3, 0)),
    ("one-row images", (3, 1, 9, 1, 2, 1, 1, 0)),
    ("one-column image", (2, 7, 1, 3, 1, 2, 1, 0)),
    ("patch as large as the image", (2, 4, 5, 4, 5, 1, 1, 0)),
    ("patch as large as the image, long strides", (2, 4, 5, 4, 5, 7, 9, 0)),
    ("1 x 1 patches", (2, 3, 4, 1, 1, 1, 1, 0)),
    ("heavy overlap", (1, 12, 12, 6, 6, 1, 1, 0)),
    ("many rows", (4, 33, 29, 5, 4, 2, 3, 0)),
]


def patches_for(rng, geometry, dtype):
    c, h, w, ph, pw, sh, sw, surplus = geometry
    grid_h, grid_w = grid_shape(h, w, ph, pw, sh, sw)
    return random_patches(rng, (grid_h * grid_w + surplus, c, ph, pw), dtype)


@pytest.mark.parametrize("geometry", [case[1] for case in GEOMETRIES], ids=[case[0] for case in GEOMETRIES])
@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
@pytest.mark.parametrize("with_window", [False, True], ids=["no window", "window"])
def test_result_matches_reference(rng, geometry, dtype, with_window):
    c, h, w, ph, pw, sh, sw, _ = geometry
    patches = patches_for(rng, geometry, dtype)
    window = random_patches(rng, (ph, pw), dtype) if with_window else None
    out = sentinel_array((c, h, w), dtype)
    fold_add_arrays(patches, out, (sh, sw), window)
    assert same_bits(out, reference_fold(patches, h, w, (sh, sw), window))


@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
@pytest.mark.parametrize("window_value", [None, 1.0, -1.0, -0.0], ids=["no window", "1", "-1", "-0"])
def test_negative_zero_inputs_give_positive_zero(dtype, window_value):
    c, h, w, ph, pw, sh, sw = 2, 5, 6, 3, 2, 1, 2
    grid_h, grid_w = grid_shape(h, w, ph, pw, sh, sw)
    patches = np.full((grid_h * grid_w, c, ph, pw), -0.0, dtype=dtype)
    window = None if window_value is None else np.full((ph, pw), window_value, dtype=dtype)
    out = sentinel_array((c, h, w), dtype)
    fold_add_arrays(patches, out, (sh, sw), window)
    assert same_bits(out, reference_fold(patches, h, w, (sh, sw), window))
    assert np.all(bits(out) == 0)


SIXTEEN = np.arange(1, 17).reshape(4, 1, 2, 2)
KNOWN = [
    ("plain", SIXTEEN, None, 3, 3, (1, 1), [[1, 7, 6], [12, 34, 22], [11, 27, 16]]),
    ("window", SIXTEEN, [[1, 0.5], [0.25, 2]], 3, 3, (1, 1), [[1, 6, 3], [9.75, 27.75, 23], [2.75, 27.75, 32]]),
    (
        "gap and uncovered last row",
        np.array([[[[1], [2]]], [[[3], [4]]]]),
        None,
        6,
        1,
        (3, 1),
        [[1], [2], [0], [3], [4], [0]],
    ),
]


@pytest.mark.parametrize(
    "patches, window, h, w, stride, rows", [case[1:] for case in KNOWN], ids=[case[0] for case in KNOWN]
)
@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_known_results(dtype, patches, window, h, w, stride, rows):
    patches = np.asarray(patches, dtype=dtype)
    window = None if window is None else np.asarray(window, dtype=dtype)
    out = sentinel_array((1, h, w), dtype)
    fold_add_arrays(patches, out, stride, window)
    assert same_bits(out, np.asarray([rows], dtype=dtype))


@pytest.mark.parametrize("dtype, big", [(np.float64, 1e17), (np.float32, 1e8)], ids=DTYPE_IDS[::-1])
def test_terms_are_summed_in_decreasing_patch_number(dtype, big):
    patches = np.zeros((3, 1, 1, 3), dtype=dtype)
    patches[2, 0, 0, 0], patches[1, 0, 0, 1], patches[0, 0, 0, 2] = big, -big, 1
    out = sentinel_array((1, 1, 5), dtype)
    fold_add_arrays(patches, out, (1, 1))
    assert out[0, 0, 2] == 1
    assert same_bits(out, reference_fold(patches, 1, 5, (1, 1)))


@pytest.mark.parametrize("geometry", [GEOMETRIES[1][1], GEOMETRIES[4][1]], ids=[GEOMETRIES[1][0], GEOMETRIES[4][0]])
@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_kernel_ptr_zero_means_no_window(rng, geometry, dtype):
    c, h, w, ph, pw, sh, sw, _ = geometry
    patches = patches_for(rng, geometry, dtype)
    results = []
    for kernel_ptr in (None, 0):
        out = sentinel_array((c, h, w), dtype)
        assert (
            fold_add(
                address(patches),
                address(out),
                len(patches),
                c,
                ph,
                pw,
                h,
                w,
                sh,
                sw,
                kernel_ptr,
                DTYPE_IDS[DTYPES.index(dtype)],
            )
            is None
        )
        results.append(out)
    expected = reference_fold(patches, h, w, (sh, sw))
    assert same_bits(results[0], expected)
    assert same_bits(results[1], expected)


# ---- zero sizes ----------------------------------------------------------------------------

# Sizes that leave nothing to read: the output becomes +0.0 (or, with no rows, stays as it was)
# although the patches and window buffers hold NaN.
ZERO_SIZES = [
    ("ph = 0", dict(c=2, h=3, w=4, ph=0, pw=2, l=12), "zeros"),
    ("pw = 0", dict(c=2, h=3, w=4, ph=2, pw=0, l=10), "zeros"),
    ("l = 0 and ph = 0", dict(c=2, h=3, w=4, ph=0, pw=2, l=0), "zeros"),
    ("ph = pw = 0", dict(c=1, h=2, w=2, ph=0, pw=0, l=9), "zeros"),
    ("c = 0", dict(c=0, h=3, w=4, ph=2, pw=2, l=6), "untouched"),
    ("h = 0", dict(c=2, h=0, w=4, ph=2, pw=2, l=6), "untouched"),
    ("c = 0 and l = 0", dict(c=0, h=3, w=4, ph=2, pw=2, l=0), "untouched"),
]


@pytest.mark.parametrize("sizes, outcome", [case[1:] for case in ZERO_SIZES], ids=[case[0] for case in ZERO_SIZES])
@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
@pytest.mark.parametrize("with_window", [False, True], ids=["no window", "window"])
def test_zero_sizes(sizes, outcome, dtype, with_window):
    c, h, w = sizes["c"], sizes["h"], sizes["w"]
    # Buffers large enough for the call's views (and more); their NaNs must never be read.
    nan_patches = np.full(max(1, sizes["l"] * max(c, 1) * 4 * 4), np.nan, dtype=dtype)
    nan_window = np.full(16, np.nan, dtype=dtype)
    out = sentinel_array((max(c, 1), max(h, 1), w), dtype)
    result = fold_add(
        address(nan_patches),
        address(out),
        sizes["l"],
        c,
        sizes["ph"],
        sizes["pw"],
        h,
        w,
        1,
        1,
        address(nan_window) if with_window else None,
        DTYPE_IDS[DTYPES.index(dtype)],
    )
    assert result is None
    if outcome == "untouched":
        assert untouched(out)
    else:
        patches = np.zeros((sizes["l"], c, sizes["ph"], sizes["pw"]), dtype=dtype)
        assert same_bits(out, reference_fold(patches, h, w, (1, 1)))
        assert np.all(bits(out) == 0)


# ---- internal failures ---------------------------------------------------------------------

# c, h, w, ph, pw, sh, sw, l, message, whether the output must be untouched
INTERNAL_FAILURES = [
    ("zero vertical stride", (1, 3, 3, 2, 2, 0, 1, 4), "attempt to divide by zero", True),
    ("zero vertical stride and width", (1, 3, 0, 2, 2, 0, 0, 4), "attempt to divide by zero", True),
    ("zero horizontal stride", (1, 3, 3, 2, 2, 1, 0, 4), "attempt to divide by zero", True),
    ("zero width", (1, 3, 0, 2, 0, 1, 1, 4), "chunk_size must not be zero", True),
    ("zero width without channels", (0, 3, 0, 2, 0, 1, 1, 4), "chunk_size must not be zero", True),
    ("too few patches", (2, 4, 5, 2, 2, 1, 2, 5), "index out of bounds: the len is 40 but the index is 40", False),
    ("no patches", (2, 4, 5, 2, 2, 1, 2, 0), "index out of bounds: the len is 0 but the index is 0", False),
]


@pytest.mark.parametrize(
    "geometry, message, output_untouched",
    [case[1:] for case in INTERNAL_FAILURES],
    ids=[case[0] for case in INTERNAL_FAILURES],
)
@pytest.mark.parametrize("dtype", DTYPES, ids=DTYPE_IDS)
def test_internal_failures_raise_native_panic(rng, geometry, message, output_untouched, dtype):
    c, h, w, ph, pw, sh, sw, l = geometry
    patches = random_patches(rng, (max(l, 1), max(c, 1), ph, pw), dtype)
    out = sentinel_array((max(c, 1), h, max(w, 1)), dtype)
    with pytest.raises(BaseException) as info:
        fold_add(address(patches), address(out), l, c, ph, pw, h, w, sh, sw, None, DTYPE_IDS[DTYPES.index(dtype)])
    exc = info.value
    assert type(exc).__name__ == "NativePanic"
    assert type(exc).__bases__ == (BaseException,)
    assert not isinstance(exc, Exception)
    assert_message(exc, message)
    if output_untouched:
        assert untouched(out)
