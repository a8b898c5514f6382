"""quilt's functions on one and three spatial axes: fold, reconstruct and coverage bit for bit a
decreasing-order NumPy fold over a table of geometries (strides below, at and above the patch,
uncovered borders), unfold its inverse, channels last and padding as on images, every thread
count the same."""

import numpy as np
import pytest

import quilt
from conftest import grid_count, reference_fold_nd, run_python, same_bits

# (id, C, image, patch, stride)
GEOMETRIES = [
    ("signal, stride below patch", 2, (41,), (8,), (3,)),
    ("signal, gaps", 1, (30,), (4,), (6,)),
    ("volume, stride below patch", 1, (13, 11, 12), (4, 3, 5), (3, 2, 2)),
    ("volume, stride equals patch", 2, (8, 9, 6), (4, 3, 2), (4, 3, 2)),
    ("volume, gaps and borders", 1, (14, 10, 11), (3, 4, 2), (5, 3, 4)),
    ("volume, patch as deep as the image", 3, (4, 9, 7), (4, 3, 3), (1, 2, 2)),
    ("volume, one voxel patches", 1, (3, 4, 5), (1, 1, 1), (1, 1, 1)),
]
DTYPES = [np.float32, np.float64]


@pytest.mark.parametrize("dtype", DTYPES, ids=["f32", "f64"])
@pytest.mark.parametrize("with_window", [False, True], ids=["plain", "window"])
@pytest.mark.parametrize(
    "c, image, patch, stride", [case[1:] for case in GEOMETRIES], ids=[case[0] for case in GEOMETRIES]
)
def test_fold_reconstruct_and_coverage_are_the_decreasing_order_sum(rng, c, image, patch, stride, with_window, dtype):
    patches = rng.standard_normal((grid_count(image, patch, stride), c, *patch)).astype(dtype)
    window = quilt.window("hann", patch, dtype) if with_window else None
    expected = reference_fold_nd(patches, image, stride, window)
    assert same_bits(quilt.fold(patches, image, stride, window=window), expected)
    ones = np.ones((len(patches), 1, *patch), dtype)
    weights = reference_fold_nd(ones, image, stride, window)[0]
    assert same_bits(quilt.coverage(image, patch, stride, window=window, dtype=dtype), weights)
    average = quilt.reconstruct(patches, image, stride, window=window, fill=np.nan)
    covered = weights != 0
    with np.errstate(invalid="ignore", divide="ignore"):
        wanted = np.where(covered, expected / weights, np.nan).astype(dtype)
    assert same_bits(average, wanted)


@pytest.mark.parametrize(
    "c, image, patch, stride", [case[1:] for case in GEOMETRIES], ids=[case[0] for case in GEOMETRIES]
)
def test_unfold_cuts_what_fold_puts_back(rng, c, image, patch, stride):
    volume = rng.random((2, c, *image))
    patches = quilt.unfold(volume, patch, stride)
    assert patches.shape == (2, grid_count(image, patch, stride), c, *patch)
    grid = [(n - p) // s + 1 for n, p, s in zip(image, patch, stride)]
    for number in (0, len(patches[0]) // 2, len(patches[0]) - 1):
        position = np.unravel_index(number, grid)
        place = tuple(slice(g * s, g * s + p) for g, s, p in zip(position, stride, patch))
        assert np.array_equal(patches[:, number], volume[(slice(None), slice(None), *place)])
    rebuilt = quilt.reconstruct(patches, image, stride, fill=-1.0)
    covered = quilt.coverage(image, patch, stride) > 0
    assert np.allclose(rebuilt[..., covered], volume[..., covered])


def test_volumes_channels_last_and_padded(rng):
    volume = rng.random((10, 9, 8, 2))  # (d, h, w, C)
    window = quilt.window("hann", (4, 4, 4))
    patches = quilt.unfold(volume, (4, 4, 4), 3, channel_axis=-1, padding=1)
    first = np.pad(np.moveaxis(volume, -1, 0), ((0, 0), (1, 1), (1, 1), (1, 1)))
    assert np.array_equal(patches, np.moveaxis(quilt.unfold(first, (4, 4, 4), 3), 1, -1))
    rebuilt = quilt.reconstruct(patches, (10, 9, 8), 3, window=window, channel_axis=-1, padding=1)
    expected = quilt.reconstruct(quilt.unfold(first, (4, 4, 4), 3), first.shape[1:], 3, window=window)[
        :, 1:11, 1:10, 1:9
    ]
    assert same_bits(rebuilt, np.ascontiguousarray(np.moveaxis(expected, 0, -1)))


@pytest.mark.parametrize("threads", ["1", "3", "8"])
def test_volumes_are_the_same_for_every_thread_count(threads):
    code = (
        "import numpy as np, quilt, hashlib\n"
        "rng = np.random.default_rng(7)\n"
        "p = rng.standard_normal((5 * 6 * 4, 2, 6, 5, 7)).astype(np.float32)\n"
        "w = quilt.window('hann', (6, 5, 7), np.float32)\n"
        "out = quilt.reconstruct(p, (22, 20, 25), (4, 3, 6), window=w)\n"
        "print(hashlib.sha256(out.tobytes()).hexdigest())\n"
    )
    done = run_python(code, env={"QUILT_NUM_THREADS": threads})
    assert done.returncode == 0, done.stderr
    one = run_python(code, env={"QUILT_NUM_THREADS": "1"})
    assert done.stdout == one.stdout and len(done.stdout.strip()) == 64
