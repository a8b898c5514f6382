"""Half-precision patches: fold, reconstruct and overlap_add widen float16 and bfloat16 terms
exactly and sum them in float32, so each result is, bit for bit, the float32 call's on the
patches converted to float32 first."""

import numpy as np
import pytest

import quilt
from conftest import assert_message, grid_count

ml_dtypes = pytest.importorskip("ml_dtypes")

HALF_DTYPES = [np.dtype(np.float16), np.dtype(ml_dtypes.bfloat16)]


def half_values(rng, shape, dtype):
    """Values of `dtype` that show a change of order or rounding: wide magnitudes, signed zeros,
    subnormals (of float16)."""
    values = rng.standard_normal(shape) * 10.0 ** rng.integers(-3, 4, shape)
    values[rng.random(shape) < 0.05] = -0.0
    values[rng.random(shape) < 0.02] = 3e-7  # a float16 subnormal
    return values.astype(dtype)


# (id, image, patch, stride, channels, keywords)
CASES = [
    ("image", (37, 41), (5, 6), (2, 3), 3, {}),
    ("image without overlap", (40, 36), (8, 6), (8, 6), 2, {}),
    ("image with gaps", (40, 36), (3, 4), (5, 6), 1, {}),
    ("image on the pool", (520, 264), (16, 16), (8, 8), 1, {}),
    ("image channels last", (30, 33), (6, 5), (3, 2), 3, dict(channel_axis=-1)),
    ("image without channels", (30, 33), (6, 5), (3, 2), None, dict(channel_axis=None)),
    ("image padded", (30, 33), (6, 5), (3, 2), 2, dict(padding=2)),
    ("signal", (401,), (16,), (5,), 2, {}),
    ("volume", (12, 14, 15), (4, 3, 5), (2, 3, 2), 2, {}),
]


@pytest.fixture(params=HALF_DTYPES, ids=lambda dtype: dtype.name)
def half(request):
    return request.param


@pytest.mark.parametrize("windowed", [False, True], ids=["no window", "window"])
@pytest.mark.parametrize(
    "image, patch, stride, channels, keywords", [case[1:] for case in CASES], ids=[case[0] for case in CASES]
)
def test_fold_and_reconstruct_are_the_float32_calls_on_the_widened_patches(
    rng, half, windowed, image, patch, stride, channels, keywords
):
    padding = keywords.get("padding", 0)
    padded = tuple(n + 2 * padding for n in image)
    count = grid_count(padded, patch, stride)
    if channels is None:
        shape = (2, count, *patch)
    elif keywords.get("channel_axis") == -1:
        shape = (2, count, *patch, channels)
    else:
        shape = (2, count, channels, *patch)
    patches = half_values(rng, shape, half)
    window = quilt.window("hann", patch) if windowed else None
    widened = patches.astype(np.float32)
    for function in (quilt.fold, quilt.reconstruct):
        result = function(patches, image, stride, window=window, **keywords)
        expected = function(widened, image, stride, window=window, **keywords)
        assert result.dtype == np.float32
        assert result.shape == expected.shape
        assert result.tobytes() == expected.tobytes(), function.__name__


@pytest.mark.parametrize("stride", [16, 7], ids=["apart", "overlapping"])
def test_every_half_value_folds_as_its_float32_value(half, stride):
    # All 65,536 bit patterns, NaNs, infinities and subnormals included.
    patches = np.arange(1 << 16, dtype=np.uint16).view(half).reshape(256, 1, 16, 16)
    size = 15 * stride + 16
    for function in (quilt.fold, quilt.reconstruct):
        result = function(patches, (size, size), stride)
        expected = function(patches.astype(np.float32), (size, size), stride)
        assert result.tobytes() == expected.tobytes()


@pytest.mark.parametrize("frame_axis", [-2, -1])
@pytest.mark.parametrize("windowed", [False, True], ids=["no window", "window"])
def test_overlap_add_is_the_float32_call_on_the_widened_frames(rng, half, frame_axis, windowed):
    frames = half_values(rng, (2, 300, 64), half)  # (signals, n_frames, frame_length)
    window = quilt.window("hann", (64,)) if windowed else None
    expected = quilt.overlap_add(frames.astype(np.float32), 16, window=window)
    given = np.swapaxes(frames, -1, -2) if frame_axis == -1 else frames
    result = quilt.overlap_add(given, 16, window=window, frame_axis=frame_axis)
    assert result.dtype == np.float32
    assert result.tobytes() == expected.tobytes()


def test_strided_half_patches_are_laid_out_in_half_precision(rng):
    patches = half_values(rng, (49, 2, 8, 8), np.float16)
    every_other = np.repeat(patches, 2, axis=-1)[..., ::2]
    assert not every_other.flags.c_contiguous
    result = quilt.fold(every_other, (32, 32), 4)
    assert result.tobytes() == quilt.fold(patches.astype(np.float32), (32, 32), 4).tobytes()


def test_out_takes_the_float32_sums(rng):
    patches = half_values(rng, (49, 1, 8, 8), np.float16)
    out = np.full((1, 32, 32), np.nan, np.float32)
    assert quilt.reconstruct(patches, (32, 32), 4, out=out) is out
    assert out.tobytes() == quilt.reconstruct(patches.astype(np.float32), (32, 32), 4).tobytes()
    with pytest.raises(ValueError) as info:
        quilt.fold(patches, (32, 32), 4, out=np.empty((1, 32, 32), np.float16))
    assert_message(info.value, "out: expected dtype float32 (the sums of half-precision elements), got float16")


def test_torch_bfloat16_tensors_are_read_in_place():
    torch = pytest.importorskip("torch")
    tensor = torch.randn(49, 2, 8, 8).to(torch.bfloat16)
    result = quilt.fold(tensor, (32, 32), 4, window=quilt.window("hann", 8))
    expected = quilt.fold(tensor.float().numpy(), (32, 32), 4, window=quilt.window("hann", 8))
    assert result.tobytes() == expected.tobytes()


def test_unsigned_16_bit_patches_are_still_refused():
    with pytest.raises(TypeError, match="astype"):
        quilt.fold(np.zeros((49, 1, 8, 8), np.uint16), (32, 32), 4)
