"""quilt's array functions against plain NumPy versions of their definitions: fold (bit for bit),
unfold, reconstruct and coverage, over a table of grid geometries, both element types, batches,
`out`, and the inputs that are and are not copied on their way to the native core."""

import tracemalloc

import numpy as np
import pytest

import quilt
import quilt_reference as ref
from conftest import grid_shape, random_patches, same_bits, sentinel_array, untouched

native_calls = ref.native_calls  # the fixture, under its name here

DTYPES = [np.float32, np.float64]

# (id, c, image (h, w), patch (ph, pw), stride as passed)
GEOMETRIES = [
    ("square, stride 1", 3, (8, 8), (3, 3), 1),
    ("non-square, pair stride", 2, (7, 10), (2, 4), (2, 3)),
    ("stride above patch: gaps", 1, (11, 13), (2, 3), (4, 5)),
    ("stride equals patch", 4, (8, 12), (4, 3), (4, 3)),
    ("patch equals image", 2, (5, 6), (5, 6), 1),
    ("stride beyond the image", 1, (5, 7), (3, 2), (9, 11)),
    ("single row", 3, (1, 9), (1, 3), (1, 2)),
    ("single column", 2, (9, 1), (4, 1), (2, 1)),
    ("1 x 1 patches", 1, (4, 5), (1, 1), 1),
    ("border left over", 3, (10, 9), (4, 3), (3, 2)),
    ("NumPy integer stride", 2, (9, 9), (3, 3), np.int64(2)),
]
GEOMETRY_IDS = [case[0] for case in GEOMETRIES]
GEOMETRY_CASES = [case[1:] for case in GEOMETRIES]


def patch_count(image, patch, stride):
    grid_h, grid_w = grid_shape(*image, *patch, *ref.pair(stride))
    return grid_h * grid_w


def make_patches(rng, c, image, patch, stride, dtype, batch=()):
    return random_patches(rng, (*batch, patch_count(image, patch, stride), c, *patch), dtype)


def positive_window(rng, shape, dtype=np.float64):
    return rng.uniform(0.25, 2.0, shape).astype(dtype)


# ---- fold -----------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("with_window", [False, True], ids=["no window", "window"])
@pytest.mark.parametrize("c, image, patch, stride", GEOMETRY_CASES, ids=GEOMETRY_IDS)
def test_fold_is_bit_exact(rng, c, image, patch, stride, with_window, dtype):
    patches = make_patches(rng, c, image, patch, stride, dtype)
    window = random_patches(rng, patch, dtype) if with_window else None
    result = quilt.fold(patches, image, stride, window=window)
    assert same_bits(result, ref.fold(patches, image, stride, window))


@pytest.mark.parametrize("batch", [(), (1,), (3,), (2, 3)], ids=str)
@pytest.mark.parametrize("dtype", DTYPES)
def test_fold_batch(rng, batch, dtype):
    patches = make_patches(rng, 2, (7, 8), (3, 4), (2, 2), dtype, batch)
    window = random_patches(rng, (3, 4), dtype)
    result = quilt.fold(patches, (7, 8), (2, 2), window=window)
    assert result.shape == (*batch, 2, 7, 8)
    assert same_bits(result, ref.fold(patches, (7, 8), (2, 2), window))


def test_fold_empty_batch(rng):
    patches = make_patches(rng, 2, (6, 6), (3, 3), 3, np.float64, batch=(0, 4))
    result = quilt.fold(patches, (6, 6), 3)
    assert result.shape == (0, 4, 2, 6, 6) and result.dtype == np.float64


@pytest.mark.parametrize("patches_dtype, window_dtype", [(np.float64, np.float32), (np.float32, np.float64)])
def test_window_converted_to_patch_dtype(rng, patches_dtype, window_dtype):
    patches = make_patches(rng, 2, (9, 9), (3, 3), 2, patches_dtype)
    window = random_patches(rng, (3, 3), window_dtype)
    result = quilt.fold(patches, (9, 9), 2, window=window)
    assert same_bits(result, ref.fold(patches, (9, 9), 2, window.astype(patches_dtype)))


def test_sequences_for_sizes(rng):
    patches = make_patches(rng, 1, (9, 7), (3, 3), (3, 2), np.float64)
    expected = ref.fold(patches, (9, 7), (3, 2))
    assert same_bits(quilt.fold(patches, [9, 7], [3, 2]), expected)
    assert same_bits(quilt.fold(patches, np.array([9, 7]), np.array([3, 2])), expected)


@pytest.mark.parametrize("batch", [(), (2, 3)], ids=str)
@pytest.mark.parametrize("dtype", DTYPES)
def test_fold_into_out(rng, batch, dtype, native_calls):
    patches = make_patches(rng, 3, (8, 9), (3, 3), 2, dtype, batch)
    window = random_patches(rng, (3, 3), dtype)
    out = sentinel_array((*batch, 3, 8, 9), dtype)
    result = quilt.fold(patches, (8, 9), 2, window=window, out=out)
    assert result is out
    assert same_bits(out, ref.fold(patches, (8, 9), 2, window))
    # Written in place, not through a temporary.
    images = out.reshape(-1, 3, 8, 9)
    assert sorted(call["out_ptr"] for call in native_calls) == sorted(image.ctypes.data for image in images)


# Layouts that must be copied once on the way in; the results stay bit-exact.
def sliced(a):
    big = np.zeros((*a.shape[:-1], 2 * a.shape[-1]), a.dtype)
    big[..., ::2] = a
    return big[..., ::2]


def fortran(a):
    return np.asfortranarray(a)


def swapped_bytes(a):
    return a.astype(a.dtype.newbyteorder())


def reversed_patches(a):
    return a[::-1].copy()[::-1]


LAYOUTS = [
    ("strided", sliced),
    ("Fortran order", fortran),
    ("non-native byte order", swapped_bytes),
    ("negative strides", reversed_patches),
]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("layout", [case[1] for case in LAYOUTS], ids=[c[0] for c in LAYOUTS])
def test_copied_layouts_stay_exact(rng, layout, dtype):
    patches = make_patches(rng, 2, (8, 9), (3, 4), (2, 1), dtype, batch=(2,))
    window = random_patches(rng, (3, 4), dtype)
    given, given_window = layout(patches), layout(window)
    assert np.array_equal(given, patches)
    assert not (given.flags.c_contiguous and given.dtype.isnative)
    result = quilt.fold(given, (8, 9), (2, 1), window=given_window)
    expected = ref.fold(patches, (8, 9), (2, 1), window)
    assert result.dtype.kind == "f" and result.dtype.itemsize == np.dtype(dtype).itemsize
    assert same_bits(result.astype(dtype), expected)
    assert same_bits(quilt.reconstruct(given, (8, 9), (2, 1)).astype(dtype), ref.reconstruct(patches, (8, 9), (2, 1)))


@pytest.mark.parametrize("dtype", DTYPES)
def test_contiguous_input_is_not_copied(rng, dtype, native_calls):
    patches = make_patches(rng, 2, (7, 7), (3, 3), 2, dtype, batch=(3,))
    window = random_patches(rng, (3, 3), dtype)
    patches.setflags(write=False)
    window.setflags(write=False)
    result = quilt.fold(patches, (7, 7), 2, window=window)
    assert same_bits(result, ref.fold(patches, (7, 7), 2, window))
    # One call per image, each reading that image's patches where they are.
    assert sorted(call["patches_ptr"] for call in native_calls) == sorted(patches[i].ctypes.data for i in range(3))
    assert {call["kernel_ptr"] for call in native_calls} == {window.ctypes.data}


class ArrayInterface:
    """Only the array interface of an array, as other libraries expose their buffers."""

    def __init__(self, array):
        self.array = array
        self.__array_interface__ = array.__array_interface__


@pytest.mark.parametrize("wrap", [memoryview, ArrayInterface], ids=["memoryview", "interface"])
def test_array_likes_are_used_in_place(rng, wrap, native_calls):
    patches = make_patches(rng, 2, (6, 8), (2, 4), 2, np.float32)
    window = positive_window(rng, (2, 4), np.float32)
    out = np.empty((2, 6, 8), np.float32)
    result = quilt.fold(wrap(patches), (6, 8), 2, window=wrap(window), out=out)
    assert result is out
    assert same_bits(out, ref.fold(patches, (6, 8), 2, window))
    (call,) = native_calls
    assert (call["patches_ptr"], call["kernel_ptr"]) == (patches.ctypes.data, window.ctypes.data)


# ---- reconstruct ----------------------------------------------------------------------------

TOLERANCE = {np.float32: 1e-5, np.float64: 1e-12}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("window_name", [None, "hann", "gaussian"])
@pytest.mark.parametrize("c, image, patch, stride", GEOMETRY_CASES, ids=GEOMETRY_IDS)
def test_reconstruct_undoes_unfold(rng, c, image, patch, stride, window_name, dtype):
    picture = rng.uniform(-1.0, 1.0, (c, *image)).astype(dtype)
    window = None if window_name is None else quilt.window(window_name, patch, dtype)
    fill = -7.5
    result = quilt.reconstruct(quilt.unfold(picture, patch, stride), image, stride, window=window, fill=fill)
    covered = ref.coverage(image, patch, stride) > 0
    assert result.dtype == dtype and result.shape == picture.shape
    assert np.allclose(result[:, covered], picture[:, covered], rtol=TOLERANCE[dtype], atol=0)
    assert np.all(result[:, ~covered] == fill)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("with_window", [False, True], ids=["no window", "window"])
@pytest.mark.parametrize("batch", [(), (2,)], ids=str)
def test_reconstruct_divides_by_coverage(rng, batch, with_window, dtype):
    image, patch, stride = (11, 10), (3, 4), (4, 2)
    patches = make_patches(rng, 2, image, patch, stride, dtype, batch)
    window = positive_window(rng, patch) if with_window else None  # float64: converted
    out = sentinel_array((*batch, 2, *image), dtype)
    result = quilt.reconstruct(patches, image, stride, window=window, out=out)
    assert result is out
    assert same_bits(out, ref.reconstruct(patches, image, stride, window))


@pytest.mark.parametrize("interrupted", [0, 1, 2])
def test_an_interrupted_batch_reconstruct_leaves_each_image_unchanged_or_final(rng, monkeypatch, interrupted):
    # Ctrl-C arrives before image `interrupted` of three is reconstructed: an interrupt is
    # delivered between native calls, one per image.
    import _quilt_native

    image, patch, stride = (9, 8), (3, 2), (2, 2)
    patches = make_patches(rng, 2, image, patch, stride, np.float64, (3,))
    out = sentinel_array((3, 2, *image), np.float64)
    real, done = _quilt_native._reconstruct, []

    def step(*arguments):
        if len(done) == interrupted:
            raise KeyboardInterrupt
        done.append(True)
        return real(*arguments)

    monkeypatch.setattr(_quilt_native, "_reconstruct", step)

    with pytest.raises(KeyboardInterrupt):
        quilt.reconstruct(patches, image, stride, out=out)
    expected = ref.reconstruct(patches, image, stride)
    assert same_bits(out[:interrupted], expected[:interrupted])
    assert untouched(out[interrupted:])


def test_reconstruct_default_fill_is_zero(rng):
    patches = make_patches(rng, 1, (5, 5), (2, 2), 3, np.float64)
    result = quilt.reconstruct(patches, (5, 5), 3)
    assert same_bits(result, ref.reconstruct(patches, (5, 5), 3, fill=0.0))
    assert np.all(result[0, 2, :] == 0.0) and np.all(result[0, :, 2] == 0.0)


def test_reconstruct_window_with_zeros_uses_fill(rng):
    # The window's zero border leaves pixels that patches cover at weight 0.
    window = np.zeros((4, 4))
    window[1:3, 1:3] = 1.0
    patches = make_patches(rng, 1, (8, 8), (4, 4), 4, np.float64)
    result = quilt.reconstruct(patches, (8, 8), 4, window=window, fill=np.nan)
    weights = ref.coverage((8, 8), 4, 4, window)
    assert np.all(np.isnan(result[0][weights == 0]))
    assert same_bits(result, ref.reconstruct(patches, (8, 8), 4, window, fill=np.nan))


# ---- coverage -------------------------------------------------------------------------------


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("c, image, patch, stride", GEOMETRY_CASES, ids=GEOMETRY_IDS)
def test_coverage_is_the_fold_of_window_copies(rng, c, image, patch, stride, dtype):
    window = rng.uniform(0.1, 3.0, patch)
    result = quilt.coverage(image, patch, stride, window=window, dtype=dtype)
    assert same_bits(result, ref.coverage(image, patch, stride, window, dtype))
    ones = quilt.fold(np.ones((patch_count(image, patch, stride), 1, *patch), dtype), image, stride, window=window)
    assert same_bits(result, ones[0])


@pytest.mark.parametrize("c, image, patch, stride", GEOMETRY_CASES, ids=GEOMETRY_IDS)
def test_coverage_counts_patches(c, image, patch, stride):
    result = quilt.coverage(image, patch, stride)
    assert result.dtype == np.float64 and result.shape == image
    assert same_bits(result, ref.coverage(image, patch, stride))


def test_coverage_square_patch_and_float32():
    result = quilt.coverage((6, 6), 3, 3, dtype=np.float32)
    assert same_bits(result, np.ones((6, 6), np.float32))


def test_coverage_does_not_copy_the_window_per_patch():
    # 1009 x 1009 patches of 16 x 16: L copies of the window would take 2 GB.
    image, patch = (1024, 1024), (16, 16)
    tracemalloc.start()
    try:
        result = quilt.coverage(image, patch, 1, window=np.ones(patch))
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 8 * result.nbytes
    assert result[512, 512] == 256.0 and result[0, 0] == 1.0


# ---- unfold ---------------------------------------------------------------------------------


@pytest.mark.parametrize("c, image, patch, stride", GEOMETRY_CASES, ids=GEOMETRY_IDS)
def test_unfold_grid_order(rng, c, image, patch, stride):
    picture = rng.standard_normal((c, *image))
    result = quilt.unfold(picture, patch, stride)
    assert result.shape == (patch_count(image, patch, stride), c, *patch)
    assert result.flags.c_contiguous and not np.shares_memory(result, picture)
    assert same_bits(result, ref.unfold(picture, patch, stride))
    # Folding the unfolded ones gives every channel the coverage.
    ones = quilt.fold(quilt.unfold(np.ones((c, *image)), patch, stride), image, stride)
    assert same_bits(ones, np.broadcast_to(ref.coverage(image, patch, stride), ones.shape).copy())


@pytest.mark.parametrize(
    "dtype", [np.uint8, np.int32, np.int64, np.float16, np.float32, np.float64, np.complex128, np.bool_]
)
def test_unfold_any_numeric_dtype(rng, dtype):
    picture = (rng.standard_normal((2, 6, 5)) * 10).astype(dtype)
    result = quilt.unfold(picture, (3, 2), (1, 3))
    assert result.dtype == dtype
    assert np.array_equal(result, ref.unfold(picture, (3, 2), (1, 3)))


@pytest.mark.parametrize("batch", [(3,), (2, 2)], ids=str)
def test_unfold_batch_and_layout(rng, batch):
    picture = rng.standard_normal((*batch, 2, 7, 6))
    given = np.asfortranarray(picture)
    result = quilt.unfold(given, 3, 2)
    assert result.shape == (*batch, patch_count((7, 6), (3, 3), 2), 2, 3, 3)
    assert result.flags.c_contiguous
    assert same_bits(result, ref.unfold(picture, 3, 2))


# ---- unfold into out --------------------------------------------------------------------------


def filled(shape, dtype, byte=0xA5):
    """An array of `shape` whose every byte is `byte`: an unwritten element is recognisable in
    any dtype."""
    dtype = np.dtype(dtype)
    return np.full(int(np.prod(shape)) * dtype.itemsize, byte, np.uint8).view(dtype).reshape(shape)


# (id, image shape, dtype, patch, stride, channel_axis, padding)
UNFOLD_OUT_CASES = [
    ("2-D channels first", (3, 9, 10), np.float32, (3, 4), (2, 3), 0, 0),
    ("batch of batches, f64", (2, 2, 1, 7, 6), np.float64, 3, 2, 0, 0),
    ("channels last, padded", (2, 8, 7, 3), np.float32, (3, 2), (2, 1), -1, 1),
    ("no channel axis, uint8", (2, 6, 9), np.uint8, (2, 3), 1, None, (1, 0)),
    ("signal, int16", (2, 17), np.int16, (5,), (3,), 0, 0),
    ("volume, complex128", (1, 5, 6, 4), np.complex128, (2, 3, 2), (1, 2, 2), 0, 0),
    ("volume channels last, bool", (4, 5, 3, 2), np.bool_, (2, 2, 2), 1, -1, 0),
    ("big-endian float64, strided view", (2, 12, 9), ">f8", (3, 3), 2, 0, 0),
    ("empty batch", (0, 2, 5, 5), np.float32, 2, 1, 0, 0),
]


def unfold_out_image(rng, shape, dtype, case_id):
    image = (rng.standard_normal(shape) * 20).astype(dtype)
    return image[:, ::2] if "strided" in case_id else image


@pytest.mark.parametrize(
    "case_id, shape, dtype, patch, stride, channel_axis, padding",
    UNFOLD_OUT_CASES,
    ids=[case[0] for case in UNFOLD_OUT_CASES],
)
def test_unfold_into_out_is_the_new_result(rng, case_id, shape, dtype, patch, stride, channel_axis, padding):
    image = unfold_out_image(rng, shape, dtype, case_id)
    fresh = quilt.unfold(image, patch, stride, channel_axis=channel_axis, padding=padding)
    out = filled(fresh.shape, fresh.dtype)
    result = quilt.unfold(image, patch, stride, channel_axis=channel_axis, padding=padding, out=out)
    assert result is out
    assert out.dtype == fresh.dtype and out.tobytes() == fresh.tobytes()


def _overlapping_out(image, shape):
    # One buffer holds the image and, overlapping its end, the output.
    buffer = np.zeros(image.size + int(np.prod(shape)), image.dtype)
    buffer[: image.size] = image.ravel()
    start = image.size - 3
    return buffer[: image.size].reshape(image.shape), buffer[start : start + int(np.prod(shape))].reshape(shape)


# (id, makes the wrong out from the right shape and dtype, error, words of the message)
UNFOLD_BAD_OUTS = [
    ("a list", lambda shape, dtype: [[0.0]], TypeError, ["out", "numpy.ndarray", "list"]),
    (
        "batch axis missing",
        lambda shape, dtype: filled(shape[1:], dtype),
        ValueError,
        ["out", "shape", "got (24, 2, 3, 4)"],
    ),
    (
        "channels last layout",
        lambda shape, dtype: filled((*shape[:2], *shape[3:], shape[2]), dtype),
        ValueError,
        ["out", "expected shape (2, 24, 2, 3, 4)", "got (2, 24, 3, 4, 2)"],
    ),
    (
        "float64 for float32",
        lambda shape, dtype: filled(shape, np.float64),
        ValueError,
        ["out", "float32", "image's dtype", "float64"],
    ),
    ("Fortran order", lambda shape, dtype: filled(shape[::-1], dtype).T, ValueError, ["out", "C-contiguous"]),
    (
        "strided",
        lambda shape, dtype: filled((*shape[:-1], 2 * shape[-1]), dtype)[..., ::2],
        ValueError,
        ["out", "C-contiguous"],
    ),
    ("read-only", lambda shape, dtype: _read_only(filled(shape, dtype)), ValueError, ["out", "writeable"]),
]


def _read_only(array):
    array.setflags(write=False)
    return array


@pytest.mark.parametrize(
    "make_out, error, words", [case[1:] for case in UNFOLD_BAD_OUTS], ids=[case[0] for case in UNFOLD_BAD_OUTS]
)
@pytest.mark.parametrize("padding", [0, 1], ids=["plain", "padded"])
def test_unfold_rejects_a_wrong_out_and_writes_nothing(rng, make_out, error, words, padding):
    image = rng.standard_normal((2, 2, 8 - 2 * padding, 10 - 2 * padding)).astype(np.float32)
    shape = quilt.unfold(image, (3, 4), (1, 2), padding=padding).shape
    assert shape == (2, 24, 2, 3, 4)
    out = make_out(shape, np.float32)
    before = np.array(out, copy=True) if isinstance(out, np.ndarray) else None
    with pytest.raises(error) as info:
        quilt.unfold(image, (3, 4), (1, 2), padding=padding, out=out)
    for word in words:
        assert word in str(info.value)
    if before is not None:
        assert out.tobytes() == before.tobytes()


@pytest.mark.parametrize(
    "channel_axis, image_shape", [(0, (3, 8, 8)), (-1, (8, 8, 3))], ids=["channels first", "channels last"]
)
def test_unfold_rejects_an_out_sharing_the_image(rng, channel_axis, image_shape):
    image = rng.standard_normal(image_shape).astype(np.float32)
    shape = quilt.unfold(image, 4, 2, channel_axis=channel_axis).shape
    image, out = _overlapping_out(image, shape)
    before = out.copy()
    with pytest.raises(ValueError, match="out: must not share memory with image"):
        quilt.unfold(image, 4, 2, channel_axis=channel_axis, out=out)
    assert out.tobytes() == before.tobytes()


def test_other_unfold_errors_leave_out_alone(rng):
    image = rng.standard_normal((1, 6, 6))
    out = filled(quilt.unfold(image, 3).shape, np.float64)
    with pytest.raises(ValueError, match="stride"):
        quilt.unfold(image, 3, 0, out=out)
    assert untouched_bytes(out)


def untouched_bytes(array):
    return bool(np.all(array.view(np.uint8) == 0xA5))
