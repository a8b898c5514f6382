"""quilt.fold_columns: torch's fold on torch's columns, the same bits as quilt.fold of the same
patches and, where torch is installed, as torch.nn.functional.fold."""

import numpy as np
import pytest

import quilt
import quilt_reference as ref
from conftest import same_bits, sentinel_array, untouched

# (batch or None for unbatched columns, channels, (h, w), kernel, stride, padding)
GEOMETRIES = [
    (None, 1, (8, 8), (3, 3), (1, 1), (0, 0)),
    (2, 3, (17, 13), (4, 3), (2, 3), (1, 2)),  # a stride per axis, padding per axis
    (1, 16, (30, 30), (3, 3), (1, 1), (1, 1)),  # a convolution's col2im
    (None, 2, (9, 9), (9, 9), (1, 1), (0, 0)),  # one patch covers the image
    (1, 1, (5, 7), (3, 2), (3, 5), (2, 3)),  # strides past the kernel: gaps
    (3, 2, (31, 40), (5, 5), (2, 2), (2, 2)),
    (None, 1, (1, 40), (1, 8), (1, 4), (0, 0)),  # one row: frames of a signal
    (1, 3, (11, 12), (6, 5), (1, 1), (5, 4)),  # padding near the kernel's size
    (1, 2, (3, 2), (5, 6), (2, 3), (4, 3)),  # padding wider than the image
    (1, 1, (300, 301), (16, 16), (8, 8), (4, 4)),  # large enough to run on the pool's threads
]


def grid_size(image, kernel, stride, padding):
    return tuple(
        (extent + 2 * pad - size) // step + 1 for extent, size, step, pad in zip(image, kernel, stride, padding)
    )


def order_sensitive_columns(rng, batch, channels, image, kernel, stride, padding, dtype):
    """Columns whose magnitudes span many orders, so a sum in any other order rounds differently."""
    count = int(np.prod(grid_size(image, kernel, stride, padding)))
    shape = (channels * kernel[0] * kernel[1], count)
    if batch is not None:
        shape = (batch, *shape)
    values = rng.standard_normal(shape) * 10.0 ** rng.integers(-6, 7, shape)
    return values.astype(dtype)


def fold_of_patches(columns, image, kernel, stride, padding):
    """quilt.fold of the same patches laid out (L, C, kh, kw), image by image."""
    batched = columns if columns.ndim == 3 else columns[None]
    images, rows, count = batched.shape
    patches = batched.reshape(images, rows // (kernel[0] * kernel[1]), *kernel, count)
    result = np.stack(
        [
            quilt.fold(np.ascontiguousarray(patches[n].transpose(3, 0, 1, 2)), image, stride, padding=padding)
            for n in range(images)
        ]
    )
    return result if columns.ndim == 3 else result[0]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("batch, channels, image, kernel, stride, padding", GEOMETRIES, ids=str)
def test_the_columns_fold_is_the_fold_of_the_same_patches(rng, batch, channels, image, kernel, stride, padding, dtype):
    columns = order_sensitive_columns(rng, batch, channels, image, kernel, stride, padding, dtype)
    result = quilt.fold_columns(columns, image, kernel, stride=stride, padding=padding)
    assert result.dtype == dtype
    assert same_bits(result, fold_of_patches(columns, image, kernel, stride, padding))


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("batch, channels, image, kernel, stride, padding", GEOMETRIES, ids=str)
def test_the_columns_fold_is_torchs_fold(rng, batch, channels, image, kernel, stride, padding, dtype):
    torch = pytest.importorskip("torch")
    columns = torch.from_numpy(order_sensitive_columns(rng, batch, channels, image, kernel, stride, padding, dtype))
    expected = torch.nn.functional.fold(columns, image, kernel, stride=stride, padding=padding)
    result = quilt.fold_columns(columns, image, kernel, stride=stride, padding=padding)
    # A torch tensor in, a torch tensor out, of torch's shape and dtype.
    assert isinstance(result, torch.Tensor)
    assert result.dtype == expected.dtype and result.shape == expected.shape
    assert same_bits(result.numpy(), expected.numpy())


def test_torch_tensors_that_cannot_be_read_in_place_say_what_to_do():
    torch = pytest.importorskip("torch")
    columns = torch.ones((4, 4), requires_grad=True)
    ref.raises(ValueError, lambda: quilt.fold_columns(columns, 3, 2), "detach")
    # Under no_grad, or detached, the same tensor folds.
    assert quilt.fold_columns(columns.detach(), 3, 2).sum().item() == 16.0


@pytest.mark.parametrize("layout", ["transposed", "strided", "swapped bytes"])
def test_columns_in_another_layout_give_the_same_bits(rng, layout):
    image, kernel, stride = (12, 10), (3, 4), (2, 1)
    columns = order_sensitive_columns(rng, 2, 3, image, kernel, stride, (0, 0), np.float32)
    if layout == "transposed":
        given = np.ascontiguousarray(columns.transpose(0, 2, 1)).transpose(0, 2, 1)
    elif layout == "strided":
        wide = np.zeros((*columns.shape[:-1], 2 * columns.shape[-1]), np.float32)
        wide[..., ::2] = columns
        given = wide[..., ::2]
    else:
        given = columns.astype(columns.dtype.newbyteorder("S"))
    assert same_bits(
        quilt.fold_columns(given, image, kernel, stride=stride),
        quilt.fold_columns(columns, image, kernel, stride=stride),
    )


def test_out_is_overwritten_and_returned(rng):
    columns = order_sensitive_columns(rng, 2, 3, (9, 8), (3, 3), (2, 2), (1, 1), np.float64)
    out = sentinel_array((2, 3, 9, 8), np.float64)
    result = quilt.fold_columns(columns, (9, 8), 3, stride=2, padding=1, out=out)
    assert result is out
    assert same_bits(out, quilt.fold_columns(columns, (9, 8), 3, stride=2, padding=1))


# (columns shape, output_size, kernel_size, stride, padding, error, words the message names)
REFUSED = [
    ((5, 4), 3, 2, 1, 0, ValueError, ["kh", "4", "5"]),
    ((4, 5), 3, 2, 1, 0, ValueError, ["L", "4", "5"]),
    ((0, 4), 3, 2, 1, 0, ValueError, ["0"]),
    ((4,), 3, 2, 1, 0, ValueError, ["(4,)"]),
    ((1, 1, 4, 4), 3, 2, 1, 0, ValueError, ["(1, 1, 4, 4)"]),
    ((16, 1), 3, 4, 1, 0, ValueError, ["kernel_size", "larger"]),
    ((4, 4), 3, 2, 0, 0, ValueError, ["stride"]),
    ((4, 4), 3, 2, 1, -1, ValueError, ["padding"]),
    ((4, 4), (3, 3, 3), 2, 1, 0, ValueError, ["output_size"]),
    ((4, 4), 3, 2.5, 1, 0, TypeError, ["kernel_size"]),
]


@pytest.mark.parametrize("shape, size, kernel, stride, padding, error, words", REFUSED, ids=str)
def test_bad_arguments_are_refused_before_out_is_written(shape, size, kernel, stride, padding, error, words):
    columns = np.ones(shape, np.float32)
    out = sentinel_array((1, 3, 3), np.float32)
    ref.raises(
        error, lambda: quilt.fold_columns(columns, size, kernel, stride=stride, padding=padding, out=out), *words
    )
    assert untouched(out)


@pytest.mark.parametrize(
    "problem, words", [("dtype", ["dtype", "float64"]), ("shape", ["shape"]), ("shared", ["share"])]
)
def test_an_unsuitable_out_is_refused_and_left_unchanged(problem, words):
    columns = np.ones((8, 4), np.float32)
    if problem == "shared":
        out = columns.reshape(-1)[:18].reshape(2, 3, 3)
        before = out.copy()
    else:
        out = sentinel_array(
            (2, 3, 3) if problem == "dtype" else (2, 3, 4), np.float64 if problem == "dtype" else np.float32
        )
        before = out.copy()
    ref.raises(ValueError, lambda: quilt.fold_columns(columns, 3, 2, out=out), *words)
    assert same_bits(out, before)


def test_other_dtypes_are_refused_with_a_conversion_hint():
    ref.raises(TypeError, lambda: quilt.fold_columns(np.ones((4, 4), np.int16), 3, 2), "int16", "astype")


def test_an_empty_batch_gives_an_empty_result():
    result = quilt.fold_columns(np.ones((0, 8, 4), np.float32), 3, 2)
    assert result.shape == (0, 2, 3, 3) and result.dtype == np.float32
