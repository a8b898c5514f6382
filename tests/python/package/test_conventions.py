"""The conventions users bring: channels-last and grayscale images (channel_axis), torch's
padding, image_size as an int, signals as 1-D folds; each bit for bit the channels-first path on
the same data, on an image as Pillow hands it out."""

import warnings

import numpy as np
import pytest

import quilt
import quilt_reference as ref
from conftest import same_bits, sentinel_array


@pytest.fixture
def pillow_image():
    """A 40 x 36 RGB picture as numpy.asarray gives it from Pillow: (h, w, 3) uint8."""
    image_module = pytest.importorskip("PIL.Image")
    draw_module = pytest.importorskip("PIL.ImageDraw")
    picture = image_module.new("RGB", (36, 40), (30, 60, 90))
    draw = draw_module.Draw(picture)
    draw.ellipse((4, 6, 28, 30), fill=(250, 200, 20))
    draw.rectangle((20, 2, 34, 16), fill=(10, 220, 120))
    return np.asarray(picture)


def to_first(image):
    return np.ascontiguousarray(np.moveaxis(image, -1, -3))


def to_last(array, axes=2):
    return np.ascontiguousarray(np.moveaxis(array, -(axes + 1), -1))


# ---- channel_axis ----------------------------------------------------------------------------


def test_unfold_reads_channels_last_and_grayscale_images_as_channels_first(pillow_image):
    first = to_first(pillow_image)
    expected = quilt.unfold(first, 8, 4)  # (L, 3, 8, 8)
    last = quilt.unfold(pillow_image, 8, 4, channel_axis=-1)
    assert last.shape == (expected.shape[0], 8, 8, 3) and last.flags.c_contiguous
    assert np.array_equal(last, to_last(expected))
    gray = quilt.unfold(pillow_image[..., 0], 8, 4, channel_axis=None)
    assert np.array_equal(gray, expected[:, 0])


@pytest.mark.parametrize("function", ["fold", "reconstruct"])
@pytest.mark.parametrize("with_out", [False, True], ids=["new", "out"])
@pytest.mark.parametrize("channel_axis", [-1, None], ids=["last", "none"])
def test_fold_and_reconstruct_in_every_channel_layout(pillow_image, function, with_out, channel_axis):
    image = pillow_image.astype(np.float32) / 255
    if channel_axis is None:
        image = image[..., 1]
    patches = quilt.unfold(image, (8, 6), (4, 3), channel_axis=channel_axis)
    window = quilt.window("hann", (8, 6), np.float32)
    call = getattr(quilt, function)
    first_patches = patches[:, np.newaxis] if channel_axis is None else np.moveaxis(patches, -1, 1)
    expected = call(np.ascontiguousarray(first_patches), (40, 36), (4, 3), window=window)
    expected = expected[0] if channel_axis is None else to_last(expected)
    out = sentinel_array(expected.shape, np.float32) if with_out else None
    result = call(patches, (40, 36), (4, 3), window=window, out=out, channel_axis=channel_axis)
    assert result.shape == expected.shape and same_bits(result, expected)
    assert out is None or result is out


def test_channels_last_batches_keep_their_images_apart(rng):
    images = rng.random((2, 3, 20, 18, 4))  # (batch..., h, w, C)
    patches = quilt.unfold(images, 5, 3, channel_axis=-1)
    assert patches.shape == (2, 3, 30, 5, 5, 4)
    result = quilt.reconstruct(patches, (20, 18), 3, channel_axis=-1)
    expected = quilt.reconstruct(np.moveaxis(patches, -1, -3), (20, 18), 3)
    assert same_bits(result, to_last(expected))


# Channels last are computed as one channel C times as wide (each pixel's channels side by side
# in the last axis), so these are the geometries where that could go wrong: padding (C elements
# a pixel on the last axis), strides past the patch, one grid position, windows with zeros
# (fill), strided inputs, 1 to 3 axes.
CHANNELS_LAST_CASES = [
    # name, image (spatial), channels, patch, stride, padding
    ("signal", (23,), 2, (5,), (3,), (0,)),
    ("signal padded", (23,), 3, (5,), (2,), (2,)),
    ("picture", (13, 11), 3, (4, 3), (2, 2), (0, 0)),
    ("picture padded", (13, 11), 4, (4, 3), (3, 2), (1, 2)),
    ("gaps", (14, 15), 2, (3, 2), (4, 5), (0, 0)),
    ("one position", (6, 7), 3, (6, 7), (9, 9), (0, 0)),
    ("volume padded", (7, 6, 8), 2, (3, 2, 4), (2, 3, 2), (1, 0, 1)),
]


@pytest.mark.parametrize("case", CHANNELS_LAST_CASES, ids=[c[0] for c in CHANNELS_LAST_CASES])
def test_channels_last_is_channels_first_bit_for_bit(rng, case):
    _, spatial, channels, patch, stride, padding = case
    axes = len(spatial)
    image = rng.standard_normal((2, *spatial, channels)).astype(np.float32)
    first = to_first_axes(image, axes)
    patches = quilt.unfold(image, patch, stride, channel_axis=-1, padding=padding)
    first_patches = quilt.unfold(first, patch, stride, padding=padding)
    assert same_bits(patches, to_last(first_patches, axes))
    # A window with zeros leaves some pixels without weight: reconstruct fills them.
    window = rng.random(patch).astype(np.float32)
    window.reshape(-1)[::3] = 0
    strided = np.repeat(patches, 2, axis=-1)[..., ::2]  # the same values, not contiguous
    for given in (patches, strided):
        for function, extra in (("fold", {}), ("reconstruct", {"fill": -2.5})):
            call = getattr(quilt, function)
            expected = call(first_patches, spatial, stride, window=window, padding=padding, **extra)
            result = call(given, spatial, stride, window=window, padding=padding, channel_axis=-1, **extra)
            assert same_bits(result, to_last(expected, axes)), function
            out = sentinel_array(result.shape, np.float32)
            assert (
                call(given, spatial, stride, window=window, padding=padding, channel_axis=-1, out=out, **extra) is out
            )
            assert same_bits(out, result), function


def to_first_axes(image, axes):
    return np.ascontiguousarray(np.moveaxis(image, -1, -(axes + 1)))


# ---- the channels-last warning and hint -----------------------------------------------------


def test_a_channels_last_image_read_channels_first_is_warned_about(pillow_image):
    with pytest.warns(UserWarning, match="channel_axis=-1"):
        quilt.unfold(pillow_image, 3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for axis in (0, -1):  # said explicitly: no warning
            quilt.unfold(pillow_image, 3, channel_axis=axis)
        quilt.unfold(to_first(pillow_image), 3)  # a real channels-first image: none either


def test_a_patch_larger_than_a_channels_last_image_says_why(pillow_image):
    with pytest.raises(ValueError, match="channel_axis=-1"):
        quilt.unfold(pillow_image, 8)
    with pytest.raises(ValueError) as info:  # told channels first: the plain message
        quilt.unfold(pillow_image, 8, channel_axis=0)
    assert "channel_axis" not in str(info.value)


# ---- padding -------------------------------------------------------------------------------


@pytest.mark.parametrize("padding", [1, (2, 0), (0, 3)], ids=str)
def test_padding_is_numpy_pad_then_the_unpadded_call(rng, padding):
    image = rng.random((2, 13, 11))
    pad = (padding, padding) if isinstance(padding, int) else padding
    padded = np.pad(image, ((0, 0), (pad[0], pad[0]), (pad[1], pad[1])))
    size = padded.shape[1:]
    crop = (slice(None), slice(pad[0], pad[0] + 13), slice(pad[1], pad[1] + 11))
    patches = quilt.unfold(image, (4, 3), (3, 2), padding=padding)
    assert np.array_equal(patches, quilt.unfold(padded, (4, 3), (3, 2)))
    window = quilt.window("hann", (4, 3))
    for function in ("fold", "reconstruct"):
        call = getattr(quilt, function)
        expected = call(patches, size, (3, 2), window=window)[crop]
        assert same_bits(call(patches, (13, 11), (3, 2), window=window, padding=padding), expected), function
    assert same_bits(
        quilt.coverage((13, 11), (4, 3), (3, 2), window=window, padding=padding),
        quilt.coverage(size, (4, 3), (3, 2), window=window)[crop[1:]],
    )


def test_padding_reaches_the_pixels_the_stride_leaves_out(rng):
    image = rng.random((1, 10, 10))
    plain = quilt.reconstruct(quilt.unfold(image, 4, 4), (10, 10), 4, fill=np.nan)
    assert np.isnan(plain[0, 8:]).all()  # two patches reach rows 0 to 7 only
    padded = quilt.reconstruct(quilt.unfold(image, 4, 4, padding=1), (10, 10), 4, padding=1, fill=np.nan)
    assert not np.isnan(padded).any() and np.allclose(padded, image)


# ---- sizes ---------------------------------------------------------------------------------


def test_image_size_as_an_int_is_the_same_on_every_axis(rng):
    patches = rng.random((9, 2, 4, 4))
    assert same_bits(quilt.fold(patches, 8, 2), quilt.fold(patches, (8, 8), 2))
    assert same_bits(quilt.coverage(8, 4, 2), quilt.coverage((8, 8), 4, 2))


@pytest.mark.parametrize("with_window", [False, True], ids=["plain", "window"])
def test_one_axis_folds_are_signals(rng, with_window):
    signal = rng.random((2, 3, 50))  # (batch, C, n)
    patches = quilt.unfold(signal, (8,), (3,))
    assert patches.shape == (2, 15, 3, 8)
    window = quilt.window("hann", (8,)) if with_window else None
    folded = quilt.fold(patches, (50,), 3, window=window)
    frames = patches.transpose(0, 2, 1, 3).reshape(6, 15, 8)  # each channel's frames
    assert same_bits(folded.reshape(6, 50), quilt.overlap_add(frames, 3, window=window))
    rebuilt = quilt.reconstruct(patches, (50,), 3, window=window)
    assert np.allclose(rebuilt, signal)


@pytest.mark.parametrize(
    "call, words",
    [
        (lambda: quilt.unfold(np.ones((1, 8, 8)), (2, 2), (1, 1, 1)), ["patch_size", "stride"]),
        (lambda: quilt.fold(np.ones((4, 1, 2, 2)), (3, 3), window=np.ones((2, 2, 2))), ["image_size", "window"]),
        (lambda: quilt.unfold(np.ones((1, 8, 8)), 2, padding=-1), ["padding"]),
        (lambda: quilt.unfold(np.ones((1, 8, 8)), 2, channel_axis=1), ["channel_axis"]),
        (lambda: quilt.coverage((8, 8, 8, 8), 2), ["image_size"]),
    ],
    ids=["axes disagree", "window axes", "negative padding", "channel_axis 1", "four axes"],
)
def test_size_errors_name_the_arguments(call, words):
    error = ref.raises((TypeError, ValueError), call)
    for word in words:
        assert word in str(error), (word, error)
