"""quilt.window (separable windows with no zeros) and quilt.overlap_add (1-D overlap-add of
frames) against NumPy."""

import re
import tracemalloc

import numpy as np
import pytest

import quilt
import quilt_reference as ref
from conftest import random_patches, same_bits, sentinel_array

NAMES = ["hann", "hamming", "blackman", "bartlett", "gaussian"]
DTYPES = [np.float32, np.float64]

# (size as passed, the window's shape)
SIZES = [
    (1, (1, 1)),
    (2, (2, 2)),
    (7, (7, 7)),
    ((4, 9), (4, 9)),
    ((1, 6), (1, 6)),
    ((8,), (8,)),
    ((1,), (1,)),
    (np.int64(5), (5, 5)),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("size, shape", SIZES, ids=[str(case[0]) for case in SIZES])
@pytest.mark.parametrize("name", NAMES)
def test_window_shape_and_values(name, size, shape, dtype):
    result = quilt.window(name, size, dtype)
    assert result.shape == shape and result.dtype == dtype
    assert np.all(result > 0)
    for axis in range(result.ndim):
        assert np.array_equal(result, np.flip(result, axis))
    if name != "gaussian":
        factors = [ref.factor(name, n) for n in shape]
        expected = factors[0] if len(factors) == 1 else np.outer(*factors)
        assert np.allclose(result, expected, rtol=1e-6 if dtype == np.float32 else 1e-12, atol=0)


def test_window_default_dtype():
    assert quilt.window("hann", 4).dtype == np.float64


@pytest.mark.parametrize("name", NAMES)
def test_size_one_is_one(name):
    assert quilt.window(name, (1,)).tolist() == [1.0]
    assert quilt.window(name, 1).tolist() == [[1.0]]


@pytest.mark.parametrize("size, sigma", [((9,), 2.0), ((6,), 0.75), ((5, 8), 3.0)])
def test_gaussian_sigma(size, sigma):
    result = quilt.window("gaussian", size, sigma=sigma)
    factors = [ref.factor("gaussian", n, sigma) for n in size]
    expected = factors[0] if len(factors) == 1 else np.outer(*factors)
    assert np.allclose(result, expected, rtol=1e-12, atol=0)


def test_gaussian_default_sigma_is_one_gaussian():
    # Whatever sigma the default is, every value must belong to the same one.
    result = quilt.window("gaussian", (9,))
    offsets = np.arange(9) - 4.0
    sigma_squared = -0.5 * offsets[:4] ** 2 / np.log(result[:4] / result[4])
    assert result[4] == 1.0
    assert np.allclose(sigma_squared, sigma_squared[0], rtol=1e-9)
    assert not np.allclose(quilt.window("gaussian", (9,), sigma=0.5), result)


@pytest.mark.parametrize(
    "call, facts",
    [
        (lambda: quilt.window("hanning", 4), ["hanning", *NAMES]),
        (lambda: quilt.window("", 4), NAMES),
    ],
)
def test_unknown_window_lists_the_names(call, facts):
    ref.raises(ValueError, call, *facts)


@pytest.mark.parametrize(
    "call",
    [
        lambda: quilt.window("hann", 0),
        lambda: quilt.window("hann", (3, 0)),
        lambda: quilt.window("hann", (-2,)),
        lambda: quilt.window("hann", (2, 2, 2, 2)),
        lambda: quilt.window("gaussian", 5, sigma=0.0),
        lambda: quilt.window("gaussian", 5, sigma=-1.0),
    ],
    ids=["size 0", "pair with 0", "negative", "four axes", "sigma 0", "negative sigma"],
)
def test_bad_window_arguments(call):
    ref.raises(ValueError, call)


@pytest.mark.parametrize("sigma", ["a", "2", b"2", [2.0, "x"]])
def test_sigma_of_the_wrong_type_says_what_sigma_must_be(sigma):
    error = ref.raises(TypeError, lambda: quilt.window("gaussian", 5, sigma=sigma), "sigma")
    assert "values" not in str(error)  # not a complaint about how many were given


@pytest.mark.parametrize("dtype", [np.int32, np.float16, np.complex128])
def test_window_dtype_must_be_float(dtype):
    ref.raises((TypeError, ValueError), lambda: quilt.window("hann", 4, dtype))


# ---- overlap_add ----------------------------------------------------------------------------

# (n_frames, frame_length, hop)
FRAMINGS = [(1, 5, 2), (6, 8, 4), (5, 4, 4), (4, 3, 7), (9, 16, 1), (3, 1, 1), (2, 6, 5)]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("with_window", [False, True], ids=["no window", "window"])
@pytest.mark.parametrize("n, length, hop", FRAMINGS, ids=[str(case) for case in FRAMINGS])
def test_overlap_add_is_bit_exact(rng, n, length, hop, with_window, dtype):
    frames = random_patches(rng, (n, length), dtype)
    window = quilt.window("hann", (length,), dtype) if with_window else None
    result = quilt.overlap_add(frames, hop, window=window)
    assert result.shape == ((n - 1) * hop + length,)
    assert same_bits(result, ref.overlap_add(frames, hop, window))


@pytest.mark.parametrize("batch", [(2,), (2, 3)], ids=str)
def test_overlap_add_batch_and_out(rng, batch):
    frames = random_patches(rng, (*batch, 5, 6), np.float32)
    window = rng.uniform(0.5, 1.5, 6)  # float64, converted
    out = sentinel_array((*batch, 4 * 3 + 6), np.float32)
    result = quilt.overlap_add(frames, 3, window=window, out=out)
    assert result is out
    assert same_bits(out, ref.overlap_add(frames, 3, window))


def test_overlap_add_strided_frames(rng):
    frames = random_patches(rng, (7, 10), np.float64)
    assert same_bits(quilt.overlap_add(frames[:, ::2], 2), ref.overlap_add(frames[:, ::2], 2))


@pytest.mark.parametrize(
    "call, expected, facts",
    [
        (lambda f: quilt.overlap_add(f, 0), ValueError, ["hop"]),
        (lambda f: quilt.overlap_add(f, -3), ValueError, ["hop"]),
        (lambda f: quilt.overlap_add(f, 2, window=np.ones(5)), ValueError, ["window", "6"]),
        (lambda f: quilt.overlap_add(f, 2, window=np.ones((1, 6))), ValueError, ["window"]),
        (lambda f: quilt.overlap_add(f[0], 2), ValueError, ["frames"]),
        (lambda f: quilt.overlap_add(f[:, :0], 2), ValueError, []),
        (lambda f: quilt.overlap_add(f.astype(np.int64), 2), TypeError, ["astype"]),
        (lambda f: quilt.overlap_add(f, 2, out=np.zeros(13)), ValueError, ["out"]),
    ],
    ids=[
        "hop 0",
        "negative hop",
        "window length",
        "2-D window",
        "1-D frames",
        "empty frames",
        "integer frames",
        "out length",
    ],
)
def test_overlap_add_errors(rng, call, expected, facts):
    frames = random_patches(rng, (4, 6), np.float64)
    ref.raises(expected, lambda: call(frames), *facts)


# ---- scipy's windows -------------------------------------------------------------------------

# (quilt's name, scipy's name)
SCIPY_WINDOWS = [
    ("hann", "hann"),
    ("hamming", "hamming"),
    ("blackman", "blackman"),
    ("bartlett", "bartlett"),
    ("triang", "triang"),
    ("boxcar", "boxcar"),
    (("kaiser", 8.6), ("kaiser", 8.6)),
    (("gaussian", 2.5), ("gaussian", 2.5)),
    (("tukey", 0.5), ("tukey", 0.5)),
    (("tukey", 0.0), ("tukey", 0.0)),
    (("tukey", 1.0), ("tukey", 1.0)),
]


@pytest.mark.parametrize("kind, fftbins", [("periodic", True), ("symmetric", False)])
@pytest.mark.parametrize("name, scipy_name", SCIPY_WINDOWS, ids=str)
def test_periodic_and_symmetric_windows_are_scipys(name, scipy_name, kind, fftbins):
    signal = pytest.importorskip("scipy.signal")
    for length in range(1, 12):
        expected = signal.get_window(scipy_name, length, fftbins=fftbins)
        result = quilt.window(name, (length,), kind=kind)
        assert np.allclose(result, expected, rtol=1e-12, atol=1e-15), (length, result, expected)


# Lengths an STFT takes (powers of two and their neighbours), odd and even, and a few parameters
# across their range.
SCIPY_LENGTHS = [2, 3, 7, 64, 255, 256, 511, 512, 1023, 2048]
SCIPY_EXACT = [name for name, _ in SCIPY_WINDOWS] + [
    ("kaiser", 0.5),
    ("kaiser", 14.0),
    ("kaiser", -40.0),
    ("kaiser", 80.0),
    ("gaussian", 0.3),
    ("gaussian", 100.0),
    ("tukey", 0.25),
    ("tukey", 0.999),
]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("kind, fftbins", [("periodic", True), ("symmetric", False)])
@pytest.mark.parametrize("name", SCIPY_EXACT, ids=str)
def test_periodic_and_symmetric_windows_are_scipys_bit_for_bit(name, kind, fftbins, dtype):
    signal = pytest.importorskip("scipy.signal")
    for length in SCIPY_LENGTHS:
        expected = signal.get_window(name, length, fftbins=fftbins).astype(dtype)
        result = quilt.window(name, (length,), dtype, kind=kind)
        differing = np.flatnonzero(result != expected)
        assert differing.size == 0, (length, differing[:8], result[differing[:8]], expected[differing[:8]])


@pytest.mark.parametrize("name, scipy_name", SCIPY_WINDOWS, ids=str)
def test_blending_windows_have_no_zero_and_follow_scipys_shape(name, scipy_name):
    signal = pytest.importorskip("scipy.signal")
    for length in range(2, 12):
        result = quilt.window(name, (length,))
        assert np.all(result > 0) and np.array_equal(result, result[::-1]), (length, result)
        symmetric = signal.get_window(scipy_name, length, fftbins=False)
        interior = signal.get_window(scipy_name, length + 2, fftbins=False)[1:-1]
        # The interior of the longer window for those with zero ends (and hamming, as always),
        # the symmetric window itself for the others.
        drops_ends = scipy_name in ("hann", "hamming", "blackman", "bartlett") or scipy_name[0] == "tukey"
        expected = interior if drops_ends else symmetric
        assert np.allclose(result, expected, rtol=1e-12), (length, result, expected)


def test_the_default_windows_keep_their_values():
    # The blending windows people have been reconstructing with do not change by a bit.
    for name, numpy_window in [
        ("hann", np.hanning),
        ("hamming", np.hamming),
        ("blackman", np.blackman),
        ("bartlett", np.bartlett),
    ]:
        assert same_bits(quilt.window(name, (9,)), numpy_window(11)[1:-1])


@pytest.mark.parametrize("size", [(3, 4, 5), (1, 6, 2), (7,)])
@pytest.mark.parametrize("name", ["hann", ("kaiser", 5.0), "gaussian"], ids=str)
def test_windows_of_one_to_three_axes_are_outer_products(name, size):
    result = quilt.window(name, size)
    factors = [quilt.window(name, (n,)) for n in size]
    expected = factors[0]
    for factor in factors[1:]:
        expected = np.multiply.outer(expected, factor)
    assert result.shape == size and same_bits(result, expected)


@pytest.mark.parametrize(
    "call, expected, facts",
    [
        (lambda: quilt.window(("kaiser",), 4), TypeError, ["name"]),
        (lambda: quilt.window(("hann", 3), 4), ValueError, ["hann", "parameter"]),
        (lambda: quilt.window("kaiser", 4), TypeError, ["kaiser", "beta"]),
        (lambda: quilt.window(("tukey", "wide"), 4), TypeError, ["tukey", "alpha"]),
        (lambda: quilt.window(("gaussian", 2.0), 4, sigma=2.0), ValueError, ["sigma"]),
        (lambda: quilt.window("hann", 4, kind="fft"), ValueError, ["kind", "periodic"]),
    ],
    ids=[
        "tuple without parameter",
        "parameter for hann",
        "kaiser without beta",
        "tukey alpha text",
        "sigma twice",
        "unknown kind",
    ],
)
def test_bad_window_specifications(call, expected, facts):
    ref.raises(expected, call, *facts)


# (batch axes, n_frames, frame_length, hop): overlapping frames, gaps between them, a hop of one,
# signals of many chunks of the core's output, frames longer than such a chunk, no signals.
LIBROSA_LAYOUTS = [
    ((2,), 7, 16, 4),
    ((3,), 5, 4, 7),
    ((), 40, 9, 1),
    ((1,), 200, 1024, 256),
    ((), 3, 20000, 9000),
    ((2, 2), 30, 64, 16),
    ((0,), 4, 8, 2),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("with_window", [False, True], ids=["no window", "window"])
@pytest.mark.parametrize("batch, count, length, hop", LIBROSA_LAYOUTS, ids=str)
def test_overlap_add_takes_frames_as_librosa_lays_them_out(rng, with_window, dtype, batch, count, length, hop):
    frames = random_patches(rng, (*batch, count, length), dtype)  # (..., n_frames, length)
    window = quilt.window("hann", (length,), dtype, kind="periodic") if with_window else None
    by_column = np.ascontiguousarray(np.swapaxes(frames, -1, -2))  # (..., length, n_frames)
    expected = quilt.overlap_add(frames, hop, window=window)
    assert same_bits(quilt.overlap_add(by_column, hop, window=window, frame_axis=-1), expected)
    # A strided view of them, and a result written into the caller's array.
    strided = np.swapaxes(frames, -1, -2)
    out = sentinel_array(expected.shape, expected.dtype)
    result = quilt.overlap_add(strided, hop, window=window, frame_axis=-1, out=out)
    assert result is out and same_bits(out, expected)


def librosa_frames(signal, length, hop):
    """librosa.util.frame's result: (..., length, n_frames), a read-only view of the signal."""
    count = 1 + (signal.shape[-1] - length) // hop
    step = signal.strides[-1]
    return np.lib.stride_tricks.as_strided(
        signal, (*signal.shape[:-1], length, count), (*signal.strides[:-1], step, hop * step), writeable=False
    )


def frames_in_layout(rng, layout, dtype):
    """(frames as the layout gives them, their frame_axis, whether they are read in place)."""
    frames = random_patches(rng, (4, 9, 12), dtype)  # (signals, n_frames, frame_length)
    if layout == "librosa view":
        signal = random_patches(rng, (3, 250), dtype)
        return librosa_frames(signal, 12, 5), -1, True
    if layout == "transposed C layout":
        return np.swapaxes(frames, -1, -2), -1, True
    if layout == "frames with steps":
        return np.repeat(frames, 2, axis=-2)[:, ::2], -2, True
    if layout == "samples with steps":
        return np.repeat(frames, 3, axis=-1)[..., ::3], -2, True
    if layout == "signals with steps":
        return np.repeat(frames, 2, axis=0)[::2], -2, True
    if layout == "one frame repeated":
        return np.broadcast_to(frames[0, 0], (2, 9, 12)), -2, True
    if layout == "batch axes apart":  # (2, 2) signals whose outer step is not two inner ones
        return random_patches(rng, (2, 3, 9, 12), dtype)[:, :2], -2, False
    if layout == "frames reversed":
        return frames[:, ::-1], -2, False
    return frames.astype(frames.dtype.newbyteorder("S")), -2, False  # swapped bytes


FRAME_LAYOUTS = [
    "librosa view",
    "transposed C layout",
    "frames with steps",
    "samples with steps",
    "signals with steps",
    "one frame repeated",
    "batch axes apart",
    "frames reversed",
    "swapped bytes",
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("with_window", [False, True], ids=["no window", "window"])
@pytest.mark.parametrize("layout", FRAME_LAYOUTS)
def test_frames_in_any_layout_give_the_c_layout_bits(rng, layout, with_window, dtype):
    frames, frame_axis, _ = frames_in_layout(rng, layout, dtype)
    length = frames.shape[-1] if frame_axis == -2 else frames.shape[-2]
    window = quilt.window("hann", (length,), dtype, kind="periodic") if with_window else None
    hop = 5 if layout == "librosa view" else 4
    by_row = frames if frame_axis == -2 else np.swapaxes(frames, -1, -2)
    expected = quilt.overlap_add(np.ascontiguousarray(by_row, dtype=dtype), hop, window=window)
    result = quilt.overlap_add(frames, hop, window=window, frame_axis=frame_axis)
    assert result.dtype == dtype and same_bits(result, expected)


@pytest.mark.parametrize("layout", FRAME_LAYOUTS)
def test_frames_the_core_can_read_are_not_copied(rng, layout):
    frames, frame_axis, in_place = frames_in_layout(rng, layout, np.float64)
    hop = 5 if layout == "librosa view" else 4
    quilt.overlap_add(frames, hop, frame_axis=frame_axis)  # anything lazily made is made
    tracemalloc.start()
    try:
        result = quilt.overlap_add(frames, hop, frame_axis=frame_axis)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    # Read in place: the result and a few small objects; copied: the frames once more.
    copied = peak >= result.nbytes + frames.size * frames.itemsize
    assert copied != in_place, (peak, result.nbytes, frames.size * frames.itemsize)


@pytest.mark.parametrize("frame_axis", [0, 1, -3, True, "last"])
def test_overlap_add_frame_axis_is_minus_two_or_minus_one(frame_axis):
    ref.raises(ValueError, lambda: quilt.overlap_add(np.ones((3, 4)), 2, frame_axis=frame_axis), "frame_axis")


# ---- the windows' parameters at the edges of their ranges ------------------------------------

KINDS = ["blend", "periodic", "symmetric"]


def bound_in(message):
    """The number a message gives after 'about'."""
    return float(re.search(r"about \(?([0-9.e+-]+)", message).group(1))


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("kind", ["periodic", "symmetric"])
@pytest.mark.parametrize("beta", [709.5, 1000.0, -2500.0, 1e300])
@pytest.mark.parametrize("length", [7, 9, 12])
def test_kaiser_past_the_range_of_i0_is_the_ratio_of_scaled_bessels(beta, kind, length):
    # np.i0 overflows near beta 710, but I0(beta r) / I0(beta) stays in range; scipy's
    # exponentially scaled Bessel function gives it without the overflow.
    special = pytest.importorskip("scipy.special")
    m = length + 1 if kind == "periodic" else length
    offsets = (np.arange(m) - (m - 1) / 2) / ((m - 1) / 2)
    roots = np.sqrt(1 - offsets**2)
    with np.errstate(under="ignore"):
        expected = special.i0e(abs(beta) * roots) / special.i0e(abs(beta)) * np.exp(abs(beta) * (roots - 1))
    if kind == "periodic":
        expected = expected[:-1]
    if not np.any(expected > 0):  # even symmetric lengths have no middle sample to keep weight
        ref.raises(ValueError, lambda: quilt.window(("kaiser", beta), (length,), kind=kind), "beta", "kaiser")
        return
    result = quilt.window(("kaiser", beta), (length,), kind=kind)
    assert np.all(np.isfinite(result))
    assert np.allclose(result, expected, rtol=1e-12, atol=1e-300), (result, expected)


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("axes", [1, 2, 3])
def test_a_blending_kaiser_past_its_range_names_beta_and_the_range_that_works(axes, dtype):
    size = (6,) * axes
    error = ref.raises(ValueError, lambda: quilt.window(("kaiser", 1000.0), size, dtype), "beta", "kaiser")
    largest = bound_in(str(error))
    # The range the message gives is the one that works: its end, and not a little past it.
    assert np.all(quilt.window(("kaiser", largest), size, dtype) > 0)
    assert np.all(quilt.window(("kaiser", -largest), size, dtype) > 0)
    ref.raises(ValueError, lambda: quilt.window(("kaiser", largest * 1.01), size, dtype), "beta")


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("size", [(8,), (8, 100), (5, 9, 3)], ids=str)
def test_a_blending_gaussian_too_narrow_names_sigma_and_the_range_that_works(size, dtype):
    error = ref.raises(ValueError, lambda: quilt.window("gaussian", size, dtype, sigma=1e-300), "sigma")
    smallest = bound_in(str(error))
    assert np.all(quilt.window("gaussian", size, dtype, sigma=smallest * 1.01) > 0)
    ref.raises(ValueError, lambda: quilt.window("gaussian", size, dtype, sigma=smallest / 1.1), "sigma")


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("sigma", [1e-300, 5e-324])
def test_a_very_narrow_gaussian_is_one_sample_or_refused(sigma):
    # A sigma so small that the offsets over it overflow is a spike where a sample lies on the
    # middle, and no weight anywhere where none does.
    assert quilt.window(("gaussian", sigma), (8,), kind="periodic").tolist() == [0, 0, 0, 0, 1, 0, 0, 0]
    assert quilt.window(("gaussian", sigma), (5,), kind="symmetric").tolist() == [0, 0, 1, 0, 0]
    ref.raises(ValueError, lambda: quilt.window(("gaussian", sigma), (8,), kind="symmetric"), "std", "gaussian")


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("kaiser", float("nan"), ValueError),
        ("kaiser", float("inf"), ValueError),
        ("kaiser", -float("inf"), ValueError),
        ("kaiser", 10**400, ValueError),
        ("kaiser", True, TypeError),
        ("kaiser", np.bool_(False), TypeError),
        ("kaiser", 1 + 0j, TypeError),
        ("kaiser", "8.6", TypeError),
        ("kaiser", [8.6], TypeError),
        ("tukey", float("nan"), ValueError),
        ("tukey", -float("inf"), ValueError),
        ("tukey", 10**400, ValueError),
        ("tukey", False, TypeError),
        ("tukey", 0.5j, TypeError),
        ("gaussian", float("nan"), ValueError),
        ("gaussian", float("inf"), ValueError),
        ("gaussian", 0.0, ValueError),
        ("gaussian", -2.0, ValueError),
        ("gaussian", 10**400, ValueError),
        ("gaussian", True, TypeError),
        ("gaussian", np.bool_(True), TypeError),
        ("gaussian", 2 + 0j, TypeError),
        ("gaussian", "2", TypeError),
    ],
    ids=repr,
)
def test_a_parameter_that_is_no_finite_real_number_is_named(name, value, expected, kind):
    parameter = {"kaiser": "beta", "tukey": "alpha", "gaussian": "std"}[name]
    ref.raises(expected, lambda: quilt.window((name, value), (3, 4), kind=kind), parameter, name)


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("sigma", [True, (2.0, False), float("nan"), (2.0, -1.0), 1 + 1j])
def test_a_sigma_that_is_no_positive_real_number_is_named(sigma):
    ref.raises((TypeError, ValueError), lambda: quilt.window("gaussian", (3, 4), sigma=sigma), "sigma")


# Parameters across their ranges, compared with scipy where scipy computes them.
SCIPY_PARAMETERS = (
    [("kaiser", value) for value in (-8.6, 0.0, 1e-300, 0.5, 40.0, 700.0, 705.0)]
    + [("tukey", value) for value in (-2.0, 1e-6, 0.25, 0.999, 1.5, 1e300)]
    + [("gaussian", value) for value in (0.3, 0.11, 50.0, 1e300)]
    + [("kaiser", np.float32(3.0)), ("tukey", np.int64(1)), ("gaussian", 2)]
)


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("axes", [1, 2, 3])
@pytest.mark.parametrize("kind, fftbins", [("periodic", True), ("symmetric", False)])
@pytest.mark.parametrize("parameter", SCIPY_PARAMETERS, ids=repr)
def test_parameters_across_their_range_give_scipys_windows(parameter, kind, fftbins, axes):
    signal = pytest.importorskip("scipy.signal")
    size = (5, 8, 3)[:axes]
    result = quilt.window(parameter, size, kind=kind)
    factors = [signal.get_window(parameter, length, fftbins=fftbins) for length in size]
    expected = factors[0]
    for factor in factors[1:]:
        expected = np.multiply.outer(expected, factor)
    assert np.all(np.isfinite(result))
    assert np.allclose(result, expected, rtol=1e-12, atol=1e-300), (result, expected)


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize("alpha", [1e-300, 5e-324])
def test_a_tukey_of_tiny_alpha_is_a_boxcar_with_zero_ends(alpha):
    # scipy's falling edge loses the 1 in -2 / alpha + 1 + 2 / alpha here (and overflows at
    # the smallest alpha); the window itself has zero ends and ones between.
    assert quilt.window(("tukey", alpha), (6,), kind="symmetric").tolist() == [0, 1, 1, 1, 1, 0]
    assert quilt.window(("tukey", alpha), (6,)).tolist() == [1.0] * 6


@pytest.mark.filterwarnings("error")
@pytest.mark.parametrize(
    "parameter",
    [("kaiser", 745.0), ("kaiser", 1e300), ("gaussian", 1e-3), ("tukey", 1e-300), ("tukey", 1e300)],
    ids=repr,
)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("size", [(9,), (4, 9), (3, 4, 5)], ids=str)
def test_extreme_parameters_give_a_finite_window_or_a_named_error(parameter, kind, size):
    try:
        result = quilt.window(parameter, size, kind=kind)
    except ValueError as error:
        assert str(error).startswith({"kaiser": "beta", "gaussian": "std"}[parameter[0]]), error
        return
    assert result.shape == size and np.all(np.isfinite(result)) and np.any(result > 0)
    if kind == "blend":
        assert np.all(result > 0)


# ---- the window's size ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "size, shape", [(np.array(5), (5, 5)), (np.array([3, 4]), (3, 4)), ((np.int32(3), np.array(2)), (3, 2))], ids=repr
)
def test_integer_arrays_are_sizes_as_elsewhere(size, shape):
    # The other functions take a 0-d integer array as an int; the window too.
    assert quilt.coverage(size, 1).shape == shape
    assert quilt.window("hann", size).shape == shape


@pytest.mark.parametrize(
    "size, expected",
    [
        (np.array(5.0), TypeError),
        (np.array(True), TypeError),
        (b"8", TypeError),
        ("8", TypeError),
        ({3: 1}, TypeError),
        ({3}, TypeError),
        ([[3, 4]], TypeError),
        (np.array([[3, 4]]), TypeError),
        ((3.0,), TypeError),
        ((3, None), TypeError),
        ((True, 2), TypeError),
        (None, TypeError),
        (2.5, TypeError),
        ((), ValueError),
        ((1, 2, 3, 4), ValueError),
    ],
    ids=repr,
)
def test_a_malformed_size_says_what_a_size_is(size, expected):
    error = ref.raises(expected, lambda: quilt.window("hann", size), "size")
    assert "1 to 3 ints" in str(error), error


# MONAI's compute_importance_map(size, mode="gaussian", sigma_scale=scale), computed with MONAI
# 1.5 on torch 2.13 (float32): the weights its sliding-window inference blends with.
MONAI_IMPORTANCE_MAPS = [
    (
        (8,),
        0.125,
        [
            0.002187491161748767,
            0.04393693432211876,
            0.32465246319770813,
            0.8824968934059143,
            0.8824968934059143,
            0.32465246319770813,
            0.04393693432211876,
            0.002187491161748767,
        ],
    ),
    (
        (7,),
        0.25,
        [
            0.23006629943847656,
            0.5204501152038574,
            0.8493658304214478,
            1.0,
            0.8493658304214478,
            0.5204501152038574,
            0.23006629943847656,
        ],
    ),
    # The corners fall below 0.001, which MONAI raises to it.
    (
        (5, 6),
        0.125,
        [
            0.0010000000474974513,
            0.0010000000474974513,
            0.004785225726664066,
            0.004785225726664066,
            0.0010000000474974513,
            0.0010000000474974513,
            0.001074870233424008,
            0.037628255784511566,
            0.22263486683368683,
            0.22263486683368683,
            0.037628255784511566,
            0.001074870233424008,
            0.003865920938551426,
            0.1353352814912796,
            0.8007373809814453,
            0.8007373809814453,
            0.1353352814912796,
            0.003865920938551426,
            0.001074870233424008,
            0.037628255784511566,
            0.22263486683368683,
            0.22263486683368683,
            0.037628255784511566,
            0.001074870233424008,
            0.0010000000474974513,
            0.0010000000474974513,
            0.004785225726664066,
            0.004785225726664066,
            0.0010000000474974513,
            0.0010000000474974513,
        ],
    ),
]


@pytest.mark.parametrize(
    "size, scale, monai", MONAI_IMPORTANCE_MAPS, ids=[str(case[0]) for case in MONAI_IMPORTANCE_MAPS]
)
def test_sigma_scale_gives_monais_importance_map(size, scale, monai):
    got = quilt.window("gaussian", size, np.float32, sigma_scale=scale)
    assert got.shape == size
    # MONAI multiplies the axes in float32; quilt in float64, rounding once: a few ulps apart.
    np.testing.assert_allclose(got.ravel(), monai, rtol=1e-6, atol=0)


@pytest.mark.parametrize(
    "arguments, error, words",
    [
        (dict(sigma=2.0, sigma_scale=0.125), ValueError, "give one of them"),
        (dict(sigma_scale=0.0), ValueError, "sigma_scale"),
        (dict(sigma_scale=(0.1, 0.2, 0.3)), ValueError, "sigma_scale"),
        (dict(sigma_scale="0.1"), TypeError, "sigma_scale"),
    ],
    ids=["with sigma", "zero", "too many", "text"],
)
def test_sigma_scale_errors(arguments, error, words):
    with pytest.raises(error, match=words):
        quilt.window("gaussian", (8, 8), **arguments)


def test_sigma_scale_is_for_the_gaussian_alone():
    with pytest.raises(ValueError, match="only for the 'gaussian' window"):
        quilt.window("hann", 8, sigma_scale=0.125)
