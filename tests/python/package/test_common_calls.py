"""The short way of fold, reconstruct, unfold and coverage (quilt._fast): the calls it takes give
the very array the full checks give, and every call it must not take (an error, a warning, a
conversion, a layout the core cannot read as it is) is left to the full checks."""

import warnings

import numpy as np
import pytest

import quilt
from quilt import _fast, _validate


def full_way(monkeypatch):
    """quilt's functions with the short way turned off."""
    for name in ("fold", "reconstruct", "unfold"):
        monkeypatch.setattr(_fast, name, lambda *args: None)


def patches_for(rng, dtype, channels, image, patch, stride):
    steps = (stride, stride) if isinstance(stride, int) else stride
    count = 1
    for extent, size, step in zip(image, patch, steps):
        count *= (extent - size) // step + 1
    return rng.standard_normal((count, channels, *patch)).astype(dtype)


# (id, dtype, channels, image_size as passed, patch, stride as passed, with a window, with out)
TAKEN = [
    ("tiny f64", np.float64, 1, (8, 8), (4, 4), 2, False, False),
    ("f32, window, out", np.float32, 3, (9, 11), (3, 4), (2, 3), True, True),
    ("int size, list stride", np.float64, 2, 7, (3, 3), [1, 2], True, False),
    ("stride beyond any int64", np.float32, 1, [5, 6], (5, 2), 2**70, False, True),
    ("gaps at the border", np.float64, 2, (10, 9), (4, 3), (3, 2), True, True),
]


@pytest.mark.parametrize(
    "dtype, channels, image, patch, stride, windowed, with_out",
    [case[1:] for case in TAKEN],
    ids=[case[0] for case in TAKEN],
)
def test_common_fold_and_reconstruct_are_the_full_calls(
    rng, monkeypatch, dtype, channels, image, patch, stride, windowed, with_out
):
    patches = patches_for(rng, dtype, channels, (image, image) if isinstance(image, int) else image, patch, stride)
    window = quilt.window("hann", patch).astype(dtype) if windowed else None
    size = (image, image) if isinstance(image, int) else tuple(image)
    out = np.full((channels, *size), np.nan, dtype) if with_out else None
    short = _fast.fold(patches, image, stride, window, out, _validate.CHANNELS_FIRST_BY_DEFAULT, 0)
    assert short is not None, "the common call took the full checks"
    assert short is out if with_out else short.shape == (channels, *size)
    averaged = _fast.reconstruct(patches, image, stride, window, None, 7, _validate.CHANNELS_FIRST_BY_DEFAULT, 0)
    assert averaged is not None
    full_way(monkeypatch)
    full = quilt.fold(patches, image, stride, window=window)
    assert short.dtype == full.dtype and short.tobytes() == full.tobytes()
    full_average = quilt.reconstruct(patches, image, stride, window=window, fill=7)
    assert averaged.tobytes() == full_average.tobytes()


@pytest.mark.parametrize(
    "dtype, channels, image, patch, stride, with_out",
    [
        (np.float32, 3, (9, 11), (3, 4), (2, 3), False),
        (np.float64, 1, (8, 8), 4, 2, True),
        (np.float64, 2, (5, 7), (5, 7), 1, False),
        (np.float32, 1, (6, 9), (2, 2), [9, 2**70], True),
        (np.float32, 3, (9, 11), (3, 4), (2, 3), True),
    ],
)
def test_common_unfold_is_the_full_call(rng, monkeypatch, dtype, channels, image, patch, stride, with_out):
    picture = rng.standard_normal((channels, *image)).astype(dtype)
    shape = quilt.unfold(picture, patch, stride).shape
    out = np.full(shape, np.nan, dtype) if with_out else None
    short = _fast.unfold(picture, patch, stride, _validate.CHANNELS_FIRST_BY_DEFAULT, 0, out)
    assert short is not None, "the common call took the full checks"
    assert short is out if with_out else short.shape == shape
    full_way(monkeypatch)
    full_out = np.full(shape, np.nan, dtype) if with_out else None
    full = quilt.unfold(picture, patch, stride, out=full_out)
    assert full is full_out if with_out else full.shape == shape
    assert short.tobytes() == full.tobytes()


class Marked(np.ndarray):
    """A subclass, which the full checks handle as a subclass."""


TINY = np.arange(9 * 16, dtype=np.float64).reshape(9, 1, 4, 4)
# A window whose first element is the output's last (beside it is not sharing).
_SHARED = np.zeros(1 * 8 * 8 + 4 * 4 - 1)
OVERLAP_WINDOW, OVERLAP_OUT = _SHARED[63:].reshape(4, 4), _SHARED[:64].reshape(1, 8, 8)
_BESIDE = np.zeros(4 * 4 + 1 * 8 * 8)
BESIDE_WINDOW, BESIDE_OUT = _BESIDE[:16].reshape(4, 4), _BESIDE[16:].reshape(1, 8, 8)
READ_ONLY = np.zeros((1, 8, 8))
READ_ONLY.flags.writeable = False

# Calls the short way must leave to the full checks: (id, patches, image_size, stride, window, out,
# channel_axis, padding). Each would raise, warn, convert or need a copy there.
REFUSED = [
    ("bool stride", TINY, (8, 8), True, None, None, 0, 0),
    ("NumPy integer size", TINY, (np.int64(8), 8), 2, None, None, 0, 0),
    ("zero stride", TINY, (8, 8), 0, None, None, 0, 0),
    ("wrong patch count", TINY[:8], (8, 8), 2, None, None, 0, 0),
    ("patch larger than the image", TINY, (3, 8), 2, None, None, 0, 0),
    ("float32 patches, float64 window", TINY.astype(np.float32), (8, 8), 2, np.ones((4, 4)), None, 0, 0),
    ("window of another shape", TINY, (8, 8), 2, np.ones((4, 3)), None, 0, 0),
    ("big-endian patches", TINY.astype(">f8"), (8, 8), 2, None, None, 0, 0),
    ("strided patches", np.repeat(TINY, 2, axis=3)[..., ::2], (8, 8), 2, None, None, 0, 0),
    ("integer patches", TINY.astype(np.int64), (8, 8), 2, None, None, 0, 0),
    ("batch of images", TINY[None], (8, 8), 2, None, None, 0, 0),
    ("out sharing the patches' memory", TINY, (8, 8), 2, None, TINY.reshape(-1)[:64].reshape(1, 8, 8), 0, 0),
    ("out sharing the window's memory", TINY, (8, 8), 2, OVERLAP_WINDOW, OVERLAP_OUT, 0, 0),
    ("read-only out", TINY, (8, 8), 2, None, READ_ONLY, 0, 0),
    ("out of float32", TINY, (8, 8), 2, None, np.zeros((1, 8, 8), np.float32), 0, 0),
    ("out of another shape", TINY, (8, 8), 2, None, np.zeros((8, 8)), 0, 0),
    ("out of a subclass", TINY, (8, 8), 2, None, np.zeros((1, 8, 8)).view(Marked), 0, 0),
    ("patches of a subclass", TINY.view(Marked), (8, 8), 2, None, None, 0, 0),
    ("padding", TINY, (6, 6), 2, None, None, 0, 1),
    ("padding as a pair", TINY, (8, 8), 2, None, None, 0, (0, 0)),
    ("channels last", TINY, (8, 8), 2, None, None, -1, 0),
    ("no channel axis", TINY[:, 0], (8, 8), 2, None, None, None, 0),
    ("bool channel axis", TINY, (8, 8), 2, None, None, False, 0),
    ("a list of patches", TINY.tolist(), (8, 8), 2, None, None, 0, 0),
]


@pytest.mark.parametrize(
    "patches, image_size, stride, window, out, channel_axis, padding",
    [case[1:] for case in REFUSED],
    ids=[case[0] for case in REFUSED],
)
def test_unusual_or_wrong_folds_take_the_full_checks(patches, image_size, stride, window, out, channel_axis, padding):
    before = None if out is None else np.array(out, copy=True)
    assert _fast.fold(patches, image_size, stride, window, out, channel_axis, padding) is None
    assert _fast.reconstruct(patches, image_size, stride, window, out, 0.0, channel_axis, padding) is None
    if out is not None:
        assert np.array_equal(np.asarray(out), before)


@pytest.mark.parametrize("fill", [np.float32(1.5), True, 10**400, "0"])
def test_unusual_fill_takes_the_full_checks(fill):
    assert _fast.reconstruct(TINY, (8, 8), 2, None, None, fill, 0, 0) is None


# Images the short way of unfold must leave to the full checks: (id, image, patch, stride,
# channel_axis).
PICTURE = np.arange(3 * 6 * 7, dtype=np.float32).reshape(3, 6, 7)
UNFOLD_REFUSED = [
    ("channels-last look (warns)", np.zeros((8, 6, 3), np.float32), 2, 1, _validate.CHANNELS_FIRST_BY_DEFAULT),
    ("channels last", PICTURE, 2, 1, -1),
    ("patch larger than the image", PICTURE, (7, 2), 1, 0),
    ("bool patch size", PICTURE, True, 1, 0),
    ("transposed view", PICTURE.transpose(0, 2, 1), 2, 1, 0),
    ("integer image", PICTURE.astype(np.int16), 2, 1, 0),
    ("batch of images", PICTURE[None], 2, 1, 0),
]
# Outs the short way of unfold must leave to the full checks (PICTURE, patch 2, stride 1): each
# raises there.
_PICTURE_PATCHES = (30, 3, 2, 2)
_UNFOLD_SHARED = np.zeros(PICTURE.size + int(np.prod(_PICTURE_PATCHES)) - 1, np.float32)
UNFOLD_OUT_REFUSED = [
    (
        "out sharing the image",
        _UNFOLD_SHARED[: PICTURE.size].reshape(PICTURE.shape),
        _UNFOLD_SHARED[PICTURE.size - 1 :].reshape(_PICTURE_PATCHES),
    ),
    ("read-only out", PICTURE, np.zeros(_PICTURE_PATCHES, np.float32)),
    ("out of float64", PICTURE, np.zeros(_PICTURE_PATCHES)),
    ("out of another shape", PICTURE, np.zeros((1, *_PICTURE_PATCHES), np.float32)),
    ("strided out", PICTURE, np.zeros((30, 3, 2, 4), np.float32)[..., ::2]),
    ("out of a subclass", PICTURE, np.zeros(_PICTURE_PATCHES, np.float32).view(Marked)),
    ("a list as out", PICTURE, np.zeros(_PICTURE_PATCHES, np.float32).tolist()),
]
UNFOLD_OUT_REFUSED[1][2].flags.writeable = False


@pytest.mark.parametrize(
    "image, patch, stride, channel_axis",
    [case[1:] for case in UNFOLD_REFUSED],
    ids=[case[0] for case in UNFOLD_REFUSED],
)
def test_unusual_unfolds_take_the_full_checks(image, patch, stride, channel_axis):
    assert _fast.unfold(image, patch, stride, channel_axis, 0) is None


@pytest.mark.parametrize(
    "image, out", [case[1:] for case in UNFOLD_OUT_REFUSED], ids=[case[0] for case in UNFOLD_OUT_REFUSED]
)
def test_wrong_unfold_outs_take_the_full_checks(image, out):
    before = np.array(out, copy=True)
    assert _fast.unfold(image, 2, 1, 0, 0, out) is None
    # The out of a subclass is a right one for the full checks; every other one raises there.
    if type(out) is Marked:
        assert quilt.unfold(image, 2, 1, out=out) is out
    else:
        with pytest.raises((TypeError, ValueError), match="out"):
            quilt.unfold(image, 2, 1, out=out)
        assert np.array_equal(np.asarray(out), before)


def test_channels_last_warning_still_given():
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        quilt.unfold(np.zeros((8, 6, 3), np.float32), 2)
    assert [type(w.message) for w in seen] == [UserWarning]


def test_out_beside_the_window_is_taken():
    # The interval test must not count arrays that only touch as sharing memory.
    window = np.ones((4, 4))
    BESIDE_WINDOW[...] = window
    result = _fast.fold(TINY, (8, 8), 2, BESIDE_WINDOW, BESIDE_OUT, 0, 0)
    assert result is BESIDE_OUT
    assert result.tobytes() == quilt.fold(TINY, (8, 8), 2, window=window).tobytes()


@pytest.mark.parametrize(
    "image, patch, stride, windowed, dtype",
    [
        ((8, 8), 4, 2, False, np.float64),
        ((9, 11), (3, 4), (2, 3), True, np.float32),
        ([7, 5], [7, 2], 2**70, True, np.dtype(np.float64)),
        (6, 3, [1, 2], False, np.dtype(np.float32)),
    ],
)
def test_common_coverage_is_the_full_call(monkeypatch, image, patch, stride, windowed, dtype):
    size = _validate.spatial_sizes(patch, "patch", 2)
    window = quilt.window("hann", size).astype(dtype) if windowed else None
    short = _fast.coverage(image, patch, stride, window, dtype, 0)
    assert short is not None
    monkeypatch.setattr(_fast, "coverage", lambda *args: None)
    full = quilt.coverage(image, patch, stride, window=window, dtype=dtype)
    assert short.dtype == full.dtype and short.shape == full.shape
    assert short.tobytes() == full.tobytes()


# Coverage calls the short way must leave to the full checks: (id, image_size, patch_size,
# stride, window, dtype, padding).
COVERAGE_REFUSED = [
    ("dtype by name", (8, 8), 4, 2, None, "float64", 0),
    ("float16 map", (8, 8), 4, 2, None, np.float16, 0),
    ("big-endian map", (8, 8), 4, 2, None, np.dtype(">f8"), 0),
    ("unhashable dtype", (8, 8), 4, 2, None, [np.float64], 0),
    ("window of another dtype", (8, 8), 4, 2, np.ones((4, 4), np.float32), np.float64, 0),
    ("window as a list", (8, 8), 2, 2, [[1.0, 1.0], [1.0, 1.0]], np.float64, 0),
    ("window of another shape", (8, 8), 4, 2, np.ones((4, 3)), np.float64, 0),
    ("patch larger than the image", (8, 8), (9, 2), 2, None, np.float64, 0),
    ("zero stride", (8, 8), 4, 0, None, np.float64, 0),
    ("padding", (8, 8), 4, 2, None, np.float64, 1),
    ("a volume", (8, 8, 8), 4, 2, None, np.float64, 0),
]


@pytest.mark.parametrize(
    "image, patch, stride, window, dtype, padding",
    [case[1:] for case in COVERAGE_REFUSED],
    ids=[case[0] for case in COVERAGE_REFUSED],
)
def test_unusual_coverage_takes_the_full_checks(image, patch, stride, window, dtype, padding):
    assert _fast.coverage(image, patch, stride, window, dtype, padding) is None
