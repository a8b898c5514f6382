"""quilt.sliding_window: bit for bit quilt.reconstruct of all of fn's outputs at once, over a table
of geometries, channel layouts, paddings and batch sizes; fn sees every patch once, in grid order
and in the caller's layout; the memory held stays a band's, not all patches'; bad arguments and
bad outputs are clear errors, fn's own errors pass through unchanged."""

import pathlib
import re
import sys
import textwrap
import tracemalloc

import numpy as np
import pytest

import _quilt_native
import quilt
from conftest import failing_core_call, run_python, same_bits


def channels_first(image, channel_axis):
    if channel_axis is None:
        return image[..., np.newaxis, :, :]
    return np.moveaxis(image, -1, -3) if channel_axis == -1 else image


def in_layout(result, channel_axis):
    """A channels-first (..., C, h, w) array in the layout `channel_axis` names."""
    if channel_axis is None:
        return result[..., 0, :, :]
    return np.moveaxis(result, -3, -1) if channel_axis == -1 else result


def covering_padding(spatial, patch, stride, padding):
    """(before, after) for each axis: `padding` on both sides, and after it as much more as the
    grid's last patch reaches past the padded image's end (one patch more than fits)."""
    widths = []
    for extent, size, step, pad in zip(spatial, patch, stride, padding):
        padded = extent + 2 * pad
        positions = -(-max(padded - size, 0) // step) + 1
        widths.append((pad, pad + (positions - 1) * step + size - padded))
    return widths


def padded_patches(image, patch, stride, padding, channel_axis):
    """What fn must see, all at once: unfold of the zero-padded image, padded further at the
    end to be covered whole, in the caller's layout."""
    pad = (padding, padding) if isinstance(padding, int) else padding
    patch = (patch, patch) if isinstance(patch, int) else patch
    stride = (stride, stride) if isinstance(stride, int) else stride
    first = channels_first(image, channel_axis)
    spread = [(0, 0)] * (first.ndim - 2) + covering_padding(first.shape[-2:], patch, stride, pad)
    padded = np.pad(first, spread)
    patches = quilt.unfold(padded, patch, stride)  # (..., L, C, ph, pw)
    if channel_axis is None:
        patches = patches[..., 0, :, :]
    elif channel_axis == -1:
        patches = np.moveaxis(patches, -3, -1)
    return padded.shape[-2:], pad, patches, first.shape[-2:]


def expected_result(image, fn, patch, stride, padding, channel_axis, window, fill):
    """reconstruct of fn's outputs of all patches at once, on the padded size, cropped."""
    size, pad, patches, spatial = padded_patches(image, patch, stride, padding, channel_axis)
    batch_shape = patches.shape[: -4 if channel_axis is not None else -3]
    flat = patches.reshape(-1, *patches.shape[len(batch_shape) :])
    outputs = [fn(one) for one in flat]  # one image's patches at a time, as one batch
    outputs = [channels_first(out, channel_axis) if channel_axis is not None else out[:, np.newaxis] for out in outputs]
    outputs = np.stack(outputs).reshape(*batch_shape, *outputs[0].shape)
    whole = quilt.reconstruct(outputs, size, stride, window=window, fill=fill)
    cropped = whole[..., pad[0] : pad[0] + spatial[0], pad[1] : pad[1] + spatial[1]]
    return in_layout(cropped, channel_axis)


def elementwise(batch):
    return np.sin(batch.astype(np.float64)) * 2 + 1


def channel_mix(channel_axis):
    """fn with C_out = 2 from any C, in the layout of `channel_axis`."""
    axis = 1 if channel_axis == 0 else -1

    def fn(batch):
        values = batch.astype(np.float32)
        return np.concatenate(
            [values.sum(axis=axis, keepdims=True), values.max(axis=axis, keepdims=True) * 0.5], axis=axis
        )

    return fn


# (id, image shape per channel_axis=0, patch, stride, padding, batch_size, window)
GEOMETRIES = [
    ("hann, stride 8", (3, 64, 64), 16, 8, 0, 7, "hann"),
    ("gaps, no window", (2, 37, 29), (5, 4), (3, 2), 0, 5, None),
    ("uncovered border", (1, 40, 31), (6, 5), (4, 3), 0, 64, "gaussian"),
    ("padding pair", (1, 40, 31), (6, 5), (4, 3), (2, 1), 3, "hann"),
    ("torch-style padding", (2, 30, 30), 8, 4, 4, 11, "hann"),
    ("batch of one", (3, 17, 13), 3, 1, 1, 1, None),
    ("batch beyond the grid", (1, 20, 20), 4, 4, 0, 1000, None),
    ("patch as the padded image", (2, 9, 7), (9, 7), 1, (3, 0), 2, None),
    ("stride beyond the image", (1, 12, 10), (4, 3), (20, 2), 0, 4, "hann"),
    ("batched images", (2, 3, 2, 22, 19), (5, 5), 3, 1, 9, "hann"),
]


@pytest.mark.parametrize("channel_axis", [0, -1, None], ids=["first", "last", "none"])
@pytest.mark.parametrize(
    "shape, patch, stride, padding, batch_size, window_name",
    [case[1:] for case in GEOMETRIES],
    ids=[case[0] for case in GEOMETRIES],
)
def test_equals_reconstruct_of_all_outputs(rng, shape, patch, stride, padding, batch_size, window_name, channel_axis):
    image = rng.random(shape)
    if channel_axis is None:
        image = image[..., 0, :, :]
    elif channel_axis == -1:
        image = np.moveaxis(image, -3, -1).copy()
    patch_pair = (patch, patch) if isinstance(patch, int) else patch
    window = None if window_name is None else quilt.window(window_name, patch_pair)
    result = quilt.sliding_window(
        elementwise,
        image,
        patch,
        stride,
        batch_size=batch_size,
        window=window,
        fill=np.nan,
        channel_axis=channel_axis,
        padding=padding,
    )
    assert same_bits(result, expected_result(image, elementwise, patch, stride, padding, channel_axis, window, np.nan))


@pytest.mark.parametrize("channel_axis", [0, -1], ids=["first", "last"])
def test_outputs_may_have_other_channels_and_dtype(rng, channel_axis):
    image = rng.integers(0, 256, (3, 40, 36), dtype=np.uint8)  # an 8-bit RGB image
    if channel_axis == -1:
        image = np.moveaxis(image, 0, -1).copy()
    fn = channel_mix(channel_axis)
    window = quilt.window("hann", 8, np.float32)
    result = quilt.sliding_window(fn, image, 8, 4, batch_size=10, window=window, channel_axis=channel_axis)
    assert result.dtype == np.float32
    assert result.shape == ((2, 40, 36) if channel_axis == 0 else (40, 36, 2))
    assert same_bits(result, expected_result(image, fn, 8, 4, 0, channel_axis, window, 0.0))


@pytest.mark.parametrize("channel_axis", [0, -1, None], ids=["first", "last", "none"])
def test_fn_sees_every_patch_once_from_the_last_batch_to_the_first(rng, channel_axis):
    shape = {0: (2, 25, 23), -1: (25, 23, 2), None: (25, 23)}[channel_axis]
    image = rng.random(shape).astype(np.float32)
    seen = []

    def record(batch):
        seen.append(batch.copy())
        return batch

    quilt.sliding_window(record, image, (5, 4), (3, 2), batch_size=6, padding=(1, 2), channel_axis=channel_axis)
    _, _, patches, _ = padded_patches(image, (5, 4), (3, 2), (1, 2), channel_axis)
    # Batches of 6 from the grid's end, in grid order within each; the first patches come last.
    assert [len(batch) for batch in seen[:-1]] == [6] * (len(seen) - 1)
    assert len(seen[-1]) == len(patches) - 6 * (len(seen) - 1) and 1 <= len(seen[-1]) <= 6
    assert all(batch.dtype == np.float32 and batch.flags.c_contiguous for batch in seen)
    assert same_bits(np.concatenate(seen[::-1]), patches)


@pytest.mark.parametrize("fn", [lambda b: b, lambda b: b * 2], ids=["in place", "new outputs"])
def test_holds_a_batch_and_a_few_grid_rows_not_all_patches(rng, fn):
    image = rng.random((1, 512, 512), dtype=np.float32)
    window = quilt.window("hann", 32, np.float32)
    grid_row = 61 * 32 * 32 * 4  # 0.25 MB; all: 15.2 MB
    quilt.sliding_window(fn, image, 32, 8, window=window)  # warm-up
    tracemalloc.start()
    try:
        result = quilt.sliding_window(fn, image, 32, 8, window=window)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # The result, plus the four grid rows of inputs a batch is cut from, the grid row of outputs
    # a batch leaves unfinished, one batch of outputs, and the weights of two patch heights.
    assert peak < result.nbytes + 8 * grid_row, (peak, result.nbytes, grid_row)


def test_a_result_zeroed_on_the_pool_first_is_still_reconstructs(rng):
    # 4.3 MB: large enough to be zeroed before the bands write it.
    image = rng.random((1, 1040, 1040), dtype=np.float32)
    window = quilt.window("hann", 32, np.float32)
    fn = lambda batch: batch * np.float32(2)  # noqa: E731  (new arrays, as a model gives)
    result = quilt.sliding_window(fn, image, 32, 16, window=window)
    assert same_bits(result, expected_result(image, fn, 32, 16, 0, 0, window, 0.0))


def test_a_large_result_with_one_pool_thread_starts_from_zeros():
    # With one thread a large result is mapped zeroed rather than zeroed on the pool: the sums
    # must start from +0.0 all the same, and the result be an ordinary writable array.
    process = run_python(
        textwrap.dedent("""
        import numpy as np, quilt
        image = np.random.default_rng(5).random((1, 1040, 1040), dtype=np.float32)
        window = quilt.window("hann", 32, np.float32)
        fn = lambda batch: batch * np.float32(2)
        result = quilt.sliding_window(fn, image, 32, 16, window=window)
        patches = fn(quilt.unfold(image, 32, 16))
        expected = quilt.reconstruct(patches, image.shape[1:], stride=16, window=window)
        result[0, 0, 0] = result[0, 0, 0]
        print(result.tobytes() == expected.tobytes(), result.flags.c_contiguous)
    """),
        env={"QUILT_NUM_THREADS": "1"},
    )
    assert process.returncode == 0, process.stderr
    assert process.stdout.split() == ["True", "True"]


# ---- one to three spatial axes -----------------------------------------------------------------


def nd_expected(image, fn, patch, stride, padding, channel_axis, window, fill, padding_mode="constant", cval=0.0):
    """reconstruct of fn's outputs of all patches at once, for any number of spatial axes: the
    patches those of numpy.pad's image in `padding_mode`, padded further at the end to be
    covered whole."""
    axes = len(patch)
    if channel_axis is None:
        first = image[..., np.newaxis, *(slice(None),) * axes]
    else:
        first = np.moveaxis(image, -1, -(axes + 1)) if channel_axis == -1 else image
    lead = first.ndim - axes
    widths = [(0, 0)] * lead + covering_padding(first.shape[-axes:], patch, stride, padding)
    constant = dict(constant_values=cval) if padding_mode == "constant" else {}
    padded = np.pad(first, widths, mode=padding_mode, **constant)
    patches = quilt.unfold(padded, patch, stride)  # (..., L, C, *patch)
    batch_shape = patches.shape[: -(axes + 2)]
    flat = patches.reshape(-1, *patches.shape[-(axes + 2) :])
    outputs = []
    for one in flat:  # one image's patches at a time, as one batch
        given = one[:, 0] if channel_axis is None else (np.moveaxis(one, 1, -1) if channel_axis == -1 else one)
        out = np.asarray(fn(given.copy()))
        outputs.append(
            out[:, np.newaxis] if channel_axis is None else (np.moveaxis(out, -1, 1) if channel_axis == -1 else out)
        )
    outputs = np.stack(outputs).reshape(*batch_shape, *outputs[0].shape)
    whole = quilt.reconstruct(outputs, padded.shape[-axes:], stride, window=window, fill=fill)
    cropped = whole[(..., *(slice(pad, pad + extent) for pad, extent in zip(padding, first.shape[-axes:])))]
    if channel_axis is None:
        return cropped[..., 0, *(slice(None),) * axes]
    return np.moveaxis(cropped, -(axes + 1), -1) if channel_axis == -1 else cropped


def doubled_in_place(batch):
    """Writes its outputs over the batch it was given and hands that back."""
    batch *= 2.0
    batch += 1.0
    return batch


def image_in_layout(image, axes, channel_axis):
    """A channels-first image (..., C, *spatial) of `axes` spatial axes as a C-ordered array in the
    layout `channel_axis` names: channels last, or without a channel axis its first channel alone."""
    if channel_axis is None:
        return image[..., 0, *(slice(None),) * axes].copy()
    if channel_axis == -1:
        return np.moveaxis(image, -(axes + 1), -1).copy()
    return image


def fn_of(kind, channel_axis):
    if kind == "same channels":
        return elementwise
    if kind == "in place":
        return doubled_in_place
    return channel_mix(channel_axis)


# (id, image shape per channel_axis=0, patch, stride, padding, batch_size, window)
AXES_GEOMETRIES = [
    ("signal, overlap", (2, 41), (8,), (3,), (0,), 5, "hann"),
    ("signal, gaps and padding", (1, 30), (4,), (6,), (2,), 3, None),
    ("signal, one batch", (3, 50), (10,), (4,), (5,), 1000, "gaussian"),
    ("image, overlap, batch across rows", (2, 23, 19), (6, 5), (2, 3), (0, 0), 7, "hann"),
    ("image, gaps and padding", (3, 25, 21), (3, 4), (5, 6), (2, 1), 4, None),
    ("volume, overlap", (1, 13, 11, 12), (4, 3, 5), (3, 2, 2), (0, 0, 0), 7, "hann"),
    ("volume, gaps and padding", (2, 14, 10, 11), (3, 4, 2), (5, 3, 4), (1, 0, 2), 4, None),
    ("volume, patch as deep as the padded one", (3, 4, 9, 7), (6, 3, 3), (1, 2, 2), (1, 0, 1), 10, "gaussian"),
    ("batched volumes", (2, 2, 7, 8, 9), (3, 4, 4), (2, 3, 2), (0, 1, 0), 6, "hann"),
    # Tall enough for bands whose rows repeat the weights of one stride period.
    ("tall image", (2, 90, 14), (8, 5), (2, 3), (0, 1), 6, "hann"),
    ("tall image, gaps", (1, 80, 12), (3, 4), (5, 2), (0, 0), 4, None),
    ("tall image, weights of 0", (1, 70, 11), (4, 4), (3, 3), (0, 0), 5, "symmetric hann"),
    ("tall volume", (1, 40, 6, 7), (4, 3, 3), (2, 2, 2), (0, 0, 0), 9, "hann"),
    # Patches larger than the image, or a stride that does not divide it: the image is padded
    # at its end for the grid to cover it.
    ("image, patch larger than the image", (2, 5, 7), (8, 9), (3, 3), (0, 0), 2, "hann"),
    ("volume, strides that do not divide it", (1, 9, 10, 11), (4, 3, 5), (3, 4, 4), (0, 1, 0), 5, "hann"),
    # Padding as tall as a patch or taller: the first grid rows reach no row of the image, yet
    # fn still sees their patches.
    ("signal, padding beyond the patch", (1, 40), (2,), (1,), (3,), 1, None),
    ("image, padding as tall as the patch", (1, 16, 16), (4, 4), (4, 4), (4, 4), 4, None),
    ("image, padding beyond the patch", (2, 12, 10), (3, 2), (1, 2), (5, 3), 2, "hann"),
    ("volume, padding beyond the patch", (1, 5, 6, 4), (2, 3, 2), (1, 2, 1), (3, 0, 2), 3, "hann"),
]


def window_of(name, patch):
    if name is None:
        return None
    if name.startswith("symmetric "):  # zeros at its ends: weights of 0 inside
        return quilt.window(name.split()[1], patch, kind="symmetric")
    return quilt.window(name, patch)


# Without a channel axis the outputs have one channel, so "other channels" needs one.
LAYOUTS_AND_FNS = [
    (axis, kind)
    for axis in (0, -1, None)
    for kind in ("same channels", "in place", "other channels")
    if axis is not None or kind != "other channels"
]


@pytest.mark.parametrize(
    "channel_axis, kind",
    LAYOUTS_AND_FNS,
    ids=[f"{ {0: 'first', -1: 'last', None: 'none'}[axis] }-{kind}" for axis, kind in LAYOUTS_AND_FNS],
)
@pytest.mark.parametrize(
    "shape, patch, stride, padding, batch_size, window_name",
    [case[1:] for case in AXES_GEOMETRIES],
    ids=[case[0] for case in AXES_GEOMETRIES],
)
def test_every_axis_count_equals_reconstruct_of_all_outputs(
    rng, shape, patch, stride, padding, batch_size, window_name, channel_axis, kind
):
    image = image_in_layout(rng.random(shape), len(patch), channel_axis)
    window = window_of(window_name, patch)
    fn = fn_of(kind, channel_axis)
    result = quilt.sliding_window(
        fn,
        image,
        patch,
        stride,
        batch_size=batch_size,
        window=window,
        fill=np.nan,
        channel_axis=channel_axis,
        padding=padding,
    )
    expected = nd_expected(
        image, fn, patch, stride, padding, channel_axis, None if window is None else window.astype(result.dtype), np.nan
    )
    assert same_bits(result, expected)


def test_a_strided_view_is_read_as_the_array_it_shows(rng):
    # Every other column of a larger array, channels last: the image is not one run of memory.
    base = rng.random((30, 48, 3)).astype(np.float32)
    image = base[:, ::2]
    fn = channel_mix(-1)
    result = quilt.sliding_window(fn, image, (6, 5), (4, 3), batch_size=9, channel_axis=-1)
    assert same_bits(result, nd_expected(np.ascontiguousarray(image), fn, (6, 5), (4, 3), (0, 0), -1, None, 0.0))


def fresh_copy(batch):
    """A new array of the batch's dtype and channels, as a model hands back."""
    return np.sin(batch) + 0.5


class WriteOnly:
    """An `out` that is not a NumPy array and is never read: it takes slice assignment only, and
    records the row ranges written."""

    def __init__(self, shape, dtype):
        self.shape, self.dtype = shape, np.dtype(dtype)
        self.data = np.full(shape, np.float32(1234.5), dtype)
        self.writes = []

    def __setitem__(self, key, value):
        self.writes.append(key)
        self.data[key] = value


# (id, image shape for channel_axis=0, patch, stride, padding, batch_size, fn kind, channel_axis):
# each with patches cut one batch at a time (so that batches begin and end in the middle of grid
# rows, and are cut and folded in boxes of their own), and the result written in place or in
# bands.
STREAM_CASES = [
    ("image, same channels", (2, 60, 17), (6, 5), (2, 3), (0, 0), 7, "same channels", 0),
    ("image, in place, channels last", (2, 50, 14), (5, 4), (2, 2), (1, 0), 7, "in place", -1),
    ("image, fresh copies", (1, 48, 13), (4, 4), (3, 3), (0, 2), 3, "fresh", None),
    ("image, other channels and dtype", (3, 44, 15), (6, 3), (2, 4), (0, 0), 3, "other channels", 0),
    ("image of uint8, other channels", (3, 44, 15), (6, 3), (2, 4), (0, 0), 3, "uint8", -1),
    ("signal", (2, 200), (8,), (3,), (2,), 5, "same channels", 0),
    ("volume", (1, 30, 6, 7), (4, 3, 3), (2, 2, 2), (0, 0, 0), 7, "fresh", 0),
    ("volume, padded, channels last", (2, 12, 6, 7), (4, 3, 3), (2, 2, 2), (1, 1, 2), 4, "in place", -1),
]


@pytest.mark.parametrize("out_kind", ["result", "numpy out", "write-only out"])
@pytest.mark.parametrize(
    "shape, patch, stride, padding, batch_size, kind, channel_axis",
    [case[1:] for case in STREAM_CASES],
    ids=[case[0] for case in STREAM_CASES],
)
def test_batches_across_blocks_and_grid_rows_give_the_same_bits(
    rng, monkeypatch, shape, patch, stride, padding, batch_size, kind, channel_axis, out_kind
):
    monkeypatch.setattr(quilt._sliding, "_CUT_BYTES", 1)
    seen = {"cuts": 0, "part-row boxes": 0}
    cut, add = quilt._sliding._Cutter._cut, quilt._bands.BandSums.add

    def counted_cut(cutter, first, stop):
        seen["cuts"] += 1
        return cut(cutter, first, stop)

    def counted_add(sums, box, outputs):
        # A box within one grid row that does not hold the whole row.
        grid_w = int(np.prod(np.subtract(box.hi, box.lo)[1:]))
        seen["part-row boxes"] += (box.hi[0] - box.lo[0] == 1 and len(outputs) < grid_w) or (
            len(box.lo) > 1 and (box.lo[1:] != (0,) * (len(box.lo) - 1))
        )
        return add(sums, box, outputs)

    monkeypatch.setattr(quilt._sliding._Cutter, "_cut", counted_cut)
    monkeypatch.setattr(quilt._bands.BandSums, "add", counted_add)
    axes = len(patch)
    image = rng.random(shape)
    if kind == "uint8":
        image = (image * 255).astype(np.uint8)
    image = image_in_layout(image, axes, channel_axis)
    fn = fresh_copy if kind == "fresh" else fn_of("other channels" if kind == "uint8" else kind, channel_axis)
    window = quilt.window("hann", patch)
    dtype = np.float32 if kind in ("other channels", "uint8") else np.float64  # fn's outputs'
    expected = nd_expected(image, fn, patch, stride, padding, channel_axis, window.astype(dtype), np.nan)
    out = None
    if out_kind == "numpy out":
        out = np.full(expected.shape, 7.0, expected.dtype)
    elif out_kind == "write-only out":
        out = WriteOnly(expected.shape, expected.dtype)
    result = quilt.sliding_window(
        fn,
        image,
        patch,
        stride,
        batch_size=batch_size,
        window=window,
        fill=np.nan,
        channel_axis=channel_axis,
        padding=padding,
        out=out,
    )
    assert result is out or out is None
    assert same_bits(result.data if out_kind == "write-only out" else result, expected)
    images = int(np.prod(image.shape[: -axes - (channel_axis is not None)]))
    # A cut for every batch; a signal's grid rows are single frames, which no batch splits.
    assert seen["cuts"] > 2 * images, seen
    assert (seen["part-row boxes"] > 0) == (axes > 1), seen


def test_a_write_only_out_gets_whole_bands_of_rows_each_once(rng):
    image = rng.random((2, 3, 70, 20)).astype(np.float32)
    out = WriteOnly((2, 3, 70, 20), np.float32)
    quilt.sliding_window(lambda b: b * 2, image, 8, 4, out=out)
    for which in range(2):
        rows = sorted((key[-1].start, key[-1].stop) for key in out.writes if key[0] == which)
        # Bands cover the rows once each, from the first to the last, none empty.
        assert rows[0][0] == 0 and rows[-1][1] == 70
        assert all(stop > first for first, stop in rows)
        assert all(rows[i][1] == rows[i + 1][0] for i in range(len(rows) - 1)), rows


def zarr_array(path, values, chunk_rows):
    zarr = pytest.importorskip("zarr")
    array = zarr.create_array(
        store=zarr.storage.LocalStore(str(path)),
        shape=values.shape,
        chunks=(*values.shape[:-2], chunk_rows, values.shape[-1]),
        dtype=values.dtype,
    )
    array[...] = values
    return array


def memmap_array(path, values):
    array = np.lib.format.open_memmap(str(path), mode="w+", dtype=values.dtype, shape=values.shape)
    array[...] = values
    return array


@pytest.mark.parametrize("kind", ["zarr", "memmap"])
@pytest.mark.parametrize(
    "channel_axis, shape, padding",
    [
        (0, (2, 3, 70, 33), (0, 0)),
        (-1, (70, 33, 2), (3, 2)),
        (None, (2, 70, 33), (5, 0)),
    ],
    ids=["first", "last, padded", "none, batched"],
)
def test_an_image_and_an_out_elsewhere_give_the_in_memory_bits(rng, tmp_path, kind, channel_axis, shape, padding):
    values = rng.random(shape).astype(np.float32)
    fn = fn_of("same channels", channel_axis)
    window = quilt.window("hann", (8, 6))
    expected = quilt.sliding_window(
        fn, values, (8, 6), (3, 4), batch_size=5, window=window, channel_axis=channel_axis, padding=padding
    )
    if kind == "zarr":
        image = zarr_array(tmp_path / "image", values, 16)
        out = zarr_array(tmp_path / "out", np.full(expected.shape, np.nan, expected.dtype), 16)
    else:
        image = memmap_array(tmp_path / "image.npy", values)
        out = memmap_array(tmp_path / "out.npy", np.full(expected.shape, np.nan, expected.dtype))
    result = quilt.sliding_window(
        fn, image, (8, 6), (3, 4), batch_size=5, window=window, channel_axis=channel_axis, padding=padding, out=out
    )
    assert result is out
    assert same_bits(np.asarray(out[...]), expected)


def test_out_of_core_memory_does_not_grow_with_the_image(rng, tmp_path, monkeypatch):
    # Both image and out on disk: what is held is a batch, a few grid rows and the open rows,
    # the same for an image four times as tall. The one piece that may grow with the image (the
    # repeated line weights, kept up to a sixteenth of it) is bounded below a sixteenth of either
    # image here, so that what the test sees growing is anything else.
    import quilt._bands

    monkeypatch.setattr(quilt._bands, "_REPEATED_WEIGHTS_BYTES", 64 << 10)
    peaks = []
    for height in (1024, 4096):
        values = rng.random((1, height, 512), dtype=np.float32)
        image = zarr_array(tmp_path / f"image-{height}", values, 128)
        out = zarr_array(tmp_path / f"out-{height}", np.zeros_like(values), 128)
        del values
        tracemalloc.start()
        try:
            quilt.sliding_window(
                lambda b: b * 2, image, 64, 32, batch_size=16, out=out, window=quilt.window("hann", 64, np.float32)
            )
            peaks.append(tracemalloc.get_traced_memory()[1])
        finally:
            tracemalloc.stop()
    image_bytes = 4096 * 512 * 4
    assert peaks[1] < 1.2 * peaks[0] and peaks[1] < image_bytes / 2, (peaks, image_bytes)


OUT_ERRORS = [
    ("wrong shape", lambda: np.zeros((1, 12, 10)), ValueError, "out: expected shape (2, 12, 10)"),
    ("wrong dtype", lambda: np.zeros((2, 12, 10), np.float32), ValueError, "out: expected dtype float64"),
    (
        "read-only",
        lambda: np.lib.stride_tricks.as_strided(np.zeros((2, 12, 10)), writeable=False),
        ValueError,
        "read-only",
    ),
    ("not an array", lambda: [[0.0]], TypeError, "out: expected an array"),
    ("masked", lambda: np.ma.zeros((2, 12, 10)), TypeError, "out: a masked array"),
]


@pytest.mark.parametrize("make, kind, words", [case[1:] for case in OUT_ERRORS], ids=[case[0] for case in OUT_ERRORS])
def test_an_unsuitable_out_is_refused_before_anything_is_written(make, kind, words):
    out = make()
    before = np.array(out, copy=True) if isinstance(out, np.ndarray) else None
    with pytest.raises(kind) as info:
        quilt.sliding_window(lambda b: b, IMAGE, 4, 2, out=out)
    assert words in str(info.value), str(info.value)
    if before is not None:
        assert same_bits(np.asarray(out), before)


def test_an_out_sharing_memory_with_the_image_is_refused():
    image = np.ones((2, 12, 10))
    with pytest.raises(ValueError, match="out: must not share memory with image"):
        quilt.sliding_window(lambda b: b, image, 4, 2, out=image)


# Images the patches cannot be written over in place: their bytes are not the outputs' own.
IMAGE_KINDS = [
    ("big-endian float32", ">f4", 0),
    ("int64, channels last", np.int64, -1),
    ("float32 read backwards", "reversed", 0),
]


@pytest.mark.parametrize("kind, dtype, channel_axis", IMAGE_KINDS, ids=[case[0] for case in IMAGE_KINDS])
def test_images_of_other_kinds_give_what_their_values_give(rng, kind, dtype, channel_axis):
    values = rng.integers(-8, 8, (2, 30, 27)).astype(np.float32)
    image = values[:, ::-1, ::-1] if dtype == "reversed" else values.astype(dtype)
    if channel_axis == -1:
        image = np.moveaxis(image, 0, -1)
    window = quilt.window("hann", (6, 5), np.float32)

    def fn(batch):  # floats handed back as they came, byte order included
        return batch if batch.dtype.kind == "f" else batch.astype(np.float32)

    result = quilt.sliding_window(
        fn, image, (6, 5), (3, 2), batch_size=7, window=window, channel_axis=channel_axis, padding=(1, 2)
    )
    plain = np.ascontiguousarray(image, dtype=np.float32)
    assert same_bits(result, nd_expected(plain, fn, (6, 5), (3, 2), (1, 2), channel_axis, window, 0.0))


# The block's moves and the copies of outputs into it: on the calling thread below the pool's
# threshold, as an unfold of one-row patches on the pool above it, with a tail the rows leave.
COPY_SIZES = [
    (1000, np.float32),
    ((1 << 22) + 16 * 7, np.uint8),
    ((1 << 22) + 12345, np.uint8),
    ((1 << 20) + 3, np.float64),
]


@pytest.mark.parametrize(
    "count, dtype", COPY_SIZES, ids=[f"{count} x {np.dtype(dtype).name}" for count, dtype in COPY_SIZES]
)
def test_a_contiguous_copy_copies_exactly_its_bytes(rng, count, dtype):
    from quilt import _core

    source = rng.integers(0, 255, count * np.dtype(dtype).itemsize, dtype=np.uint8).view(dtype)
    guarded = np.full(count + 64, 7, dtype)  # beyond the target: must stay untouched
    _core.copy_contiguous(guarded[:count], source)
    assert np.array_equal(guarded[:count].view(np.uint8), source.view(np.uint8))
    assert np.all(guarded[count:] == 7)


# ---- errors --------------------------------------------------------------------------------


def never_called(batch):
    raise AssertionError("fn was called")


IMAGE = np.ones((2, 12, 10))

# (id, arguments changed from a valid call, exception, words of its message)
ARGUMENT_ERRORS = [
    ("fn not callable", dict(fn=3), TypeError, ["fn"]),
    ("image of text", dict(image=np.array([["a"]])), TypeError, ["image"]),
    ("image with one axis", dict(image=np.ones(5)), ValueError, ["image"]),
    ("channel_axis 1", dict(channel_axis=1), ValueError, ["channel_axis"]),
    ("channel_axis text", dict(channel_axis="last"), TypeError, ["channel_axis"]),
    ("stride 0", dict(stride=0), ValueError, ["stride"]),
    ("negative padding", dict(padding=-1), ValueError, ["padding"]),
    ("three paddings", dict(padding=(1, 1, 1)), ValueError, ["padding"]),
    ("batch_size 0", dict(batch_size=0), ValueError, ["batch_size"]),
    ("window of the wrong axes", dict(patch_size=(4, 4), window=np.ones(4)), ValueError, ["window"]),
    ("complex window", dict(window=np.ones((4, 4), complex)), TypeError, ["window"]),
    ("text fill", dict(fill="0"), TypeError, ["fill"]),
]


@pytest.mark.parametrize(
    "changes, expected, words", [case[1:] for case in ARGUMENT_ERRORS], ids=[case[0] for case in ARGUMENT_ERRORS]
)
def test_argument_errors_come_before_fn_is_called(changes, expected, words):
    arguments = dict(fn=never_called, image=IMAGE, patch_size=4, stride=2)
    arguments.update(changes)
    with pytest.raises(expected) as info:
        quilt.sliding_window(**arguments)
    for word in words:
        assert word in str(info.value), (word, info.value)


# (id, fn's output for a batch of 7 patches (7, 2, 4, 4) at call `number`, message words)
BAD_OUTPUTS = [
    ("a patch short", lambda batch, number: batch[:-1], ["batch 0", "(6, 2, 4, 4)", "(7, C_out, 4, 4)"]),
    (
        "patches at a scale the stride does not take",
        lambda batch, number: batch.transpose(0, 1, 3, 2)[..., :3],
        ["4 x 3", "stride 2 x 2"],
    ),
    ("no channel axis", lambda batch, number: batch[:, 0], ["(7, 4, 4)"]),
    ("integer elements", lambda batch, number: batch.astype(np.int32), ["int32", "float32"]),
    (
        "channels change",
        lambda batch, number: batch[:, :1] if number else batch,
        ["batch 1", "(7, 1, 4, 4)", "(7, 2, 4, 4)"],
    ),
    (
        "dtype changes",
        lambda batch, number: batch.astype(np.float32 if number else np.float64),
        ["batch 1", "float32", "float64"],
    ),
    ("None", lambda batch, number: None, ["returned None", "(7, C_out, 4, 4)"]),
    (
        "one array, then several",
        lambda batch, number: (batch, batch) if number else batch,
        ["batch 1 returned a tuple", "the earlier batches returned one array"],
    ),
    (
        "outputs under other keys",
        lambda batch, number: {"mask" if number else "map": batch},
        ["batch 1 returned the outputs ['mask']", "['map']"],
    ),
    ("no outputs", lambda batch, number: (), ["returned an empty tuple"]),
    ("one of several of the wrong shape", lambda batch, number: (batch, batch[:, 0]), ["output 1", "(7, 4, 4)"]),
]


@pytest.mark.parametrize("bad, words", [case[1:] for case in BAD_OUTPUTS], ids=[case[0] for case in BAD_OUTPUTS])
def test_a_bad_output_names_the_batch_and_both_shapes(bad, words):
    calls = []

    def fn(batch):
        calls.append(len(batch))
        return bad(batch, len(calls) - 1)

    with pytest.raises(ValueError) as info:
        quilt.sliding_window(fn, IMAGE, 4, 2, batch_size=7)
    message = str(info.value)
    assert message.startswith("fn: batch")
    for word in words:
        assert word in message, (word, message)


# (id, image dtype, fn's output for image `index`, words of the message)
CHANGES_BETWEEN_IMAGES = [
    (
        "float64 then float32",
        np.float32,
        lambda batch, index: batch.astype(np.float32 if index else np.float64),
        ["image 1", "float32", "float64"],
    ),
    (
        "float32 then float64",
        np.float32,
        lambda batch, index: batch.astype(np.float64 if index else np.float32),
        ["image 1", "float64", "float32"],
    ),
    (
        "one channel then two",
        np.float64,
        lambda batch, index: np.concatenate([batch, batch], axis=1) if index else batch,
        ["image 1", "(16, 2, 8, 8)", "(16, 1, 8, 8)"],
    ),
    (
        "two channels then one",
        np.float64,
        lambda batch, index: batch if index else np.concatenate([batch, batch], axis=1),
        ["image 1", "(16, 1, 8, 8)", "(16, 2, 8, 8)"],
    ),
]


@pytest.mark.parametrize(
    "dtype, bad, words", [case[1:] for case in CHANGES_BETWEEN_IMAGES], ids=[case[0] for case in CHANGES_BETWEEN_IMAGES]
)
def test_outputs_that_change_between_images_are_refused_at_the_first_such_batch(dtype, bad, words):
    # Each image starts its own rings: the first batch of a later image must still be checked
    # against the outputs the result was made for (a mismatch read past the band's buffers).
    image = np.ones((2, 1, 64, 64), dtype)
    seen = []

    def fn(batch):
        seen.append(len(batch))
        return bad(batch, int(len(seen) > 15))  # 15 batches of 16 cover the 225 of image 0

    with pytest.raises(ValueError) as info:
        quilt.sliding_window(fn, image, 8, 4, batch_size=16)
    message = str(info.value)
    assert message.startswith("fn: batch 15 (image 1, patches 209 to 224)"), message
    for word in words:
        assert word in message, (word, message)
    assert len(seen) == 16


@pytest.mark.parametrize(
    "channel_axis, image_shape, expected_shape",
    [
        (0, (0, 2, 16, 16), (0, 3, 16, 16)),
        (-1, (2, 0, 16, 16, 2), (2, 0, 16, 16, 3)),
        (None, (0, 16, 16), (0, 16, 16)),
    ],
    ids=["first", "last", "none"],
)
def test_no_images_give_an_empty_result_of_fn_s_channels_and_dtype(channel_axis, image_shape, expected_shape):
    seen = []

    def fn(batch):
        seen.append(batch.shape)
        if channel_axis is None:
            return batch.astype(np.float32)
        axis = 1 if channel_axis == 0 else -1
        return np.concatenate(
            [batch] * 3 if batch.shape[axis] == 1 else [batch, batch[:, :1] if axis == 1 else batch[..., :1]], axis=axis
        ).astype(np.float32)

    result = quilt.sliding_window(fn, np.zeros(image_shape), 4, 2, channel_axis=channel_axis)
    assert result.shape == expected_shape and result.dtype == np.float32
    patch = (2, 4, 4) if channel_axis == 0 else (4, 4, 2) if channel_axis == -1 else (4, 4)
    assert seen == [(0, *patch)]


def test_a_masked_output_is_refused_rather_than_its_mask_dropped():
    with pytest.raises(TypeError, match=r"fn: batch 0 returned a masked array.*filled"):
        quilt.sliding_window(lambda b: np.ma.masked_less(b, 0.5), IMAGE, 4, 2)


# (id, image shape for channel_axis=0, patch, stride, padding): borders of every width, pads
# wider than the image (reflected and wrapped around again), patches larger than the image.
PADDING_GEOMETRIES = [
    ("image, wide padding", (2, 9, 7), (4, 3), (3, 2), (5, 2)),
    ("image, patch beyond it", (1, 5, 6), (8, 8), (3, 5), (0, 1)),
    ("image of one row", (1, 1, 9), (3, 4), (1, 3), (2, 0)),
    ("signal", (2, 11), (5,), (4,), (7,)),
    ("volume", (1, 4, 5, 6), (3, 4, 4), (2, 3, 3), (2, 1, 3)),
]


@pytest.mark.parametrize("mode", ["constant", "reflect", "edge", "wrap", "replicate", "circular"])
@pytest.mark.parametrize("channel_axis", [0, -1], ids=["first", "last"])
@pytest.mark.parametrize(
    "shape, patch, stride, padding",
    [case[1:] for case in PADDING_GEOMETRIES],
    ids=[case[0] for case in PADDING_GEOMETRIES],
)
def test_a_padding_mode_is_numpy_pad_with_it_then_the_same_call(rng, shape, patch, stride, padding, channel_axis, mode):
    image = image_in_layout(rng.random(shape), len(patch), channel_axis)
    fn = fn_of("same channels", channel_axis)
    window = quilt.window("hann", patch)
    result = quilt.sliding_window(
        fn,
        image,
        patch,
        stride,
        batch_size=4,
        window=window,
        fill=np.nan,
        channel_axis=channel_axis,
        padding=padding,
        padding_mode=mode,
        cval=2.5,
    )
    numpy_mode = {"replicate": "edge", "circular": "wrap"}.get(mode, mode)
    assert same_bits(
        result, nd_expected(image, fn, patch, stride, padding, channel_axis, window, np.nan, numpy_mode, 2.5)
    )


def test_the_whole_image_is_covered_where_the_stride_does_not_divide_it():
    # 1024 = 5 * 168 + 184: a sixth patch, reaching 24 columns past the end, covers the last 128.
    image = np.ones((1, 1024, 1024), np.float32)
    result = quilt.sliding_window(lambda b: b, image, 224, 168)
    assert (result == 1).all()


@pytest.mark.parametrize(
    "overlap, patch, stride",
    [
        (0.5, 8, 4),
        (0.75, (8, 6), (2, 1)),
        ((0.25, 0.0), (8, 6), (6, 6)),
        (0.99, 8, 1),
        (0.3, 7, 4),
    ],
)
def test_an_overlap_is_the_stride_it_gives(rng, overlap, patch, stride):
    image = rng.random((2, 20, 19))
    by_overlap = quilt.sliding_window(elementwise, image, patch, overlap=overlap, batch_size=5)
    by_stride = quilt.sliding_window(elementwise, image, patch, stride, batch_size=5)
    assert same_bits(by_overlap, by_stride)


# (id, arguments changed from a valid call, exception, words of its message)
GEOMETRY_ERRORS = [
    ("stride and overlap", dict(stride=2, overlap=0.5), ValueError, ["stride, overlap"]),
    ("overlap of 1", dict(overlap=1.0), ValueError, ["overlap", "[0, 1)"]),
    ("negative overlap", dict(overlap=-0.1), ValueError, ["overlap"]),
    ("overlap as text", dict(overlap="half"), TypeError, ["overlap"]),
    ("overlap as a bool", dict(overlap=True), TypeError, ["overlap"]),
    ("three overlaps", dict(overlap=(0.5, 0.5, 0.5)), ValueError, ["overlap"]),
    ("unknown padding mode", dict(padding_mode="mirror"), ValueError, ["padding_mode", "'reflect'", "'mirror'"]),
    ("padding mode not text", dict(padding_mode=0), TypeError, ["padding_mode"]),
    ("cval as text", dict(cval="0"), TypeError, ["cval"]),
]


@pytest.mark.parametrize(
    "changes, expected, words", [case[1:] for case in GEOMETRY_ERRORS], ids=[case[0] for case in GEOMETRY_ERRORS]
)
def test_geometry_errors_come_before_fn_is_called(changes, expected, words):
    arguments = dict(fn=never_called, image=IMAGE, patch_size=4)
    arguments.update(changes)
    with pytest.raises(expected) as info:
        quilt.sliding_window(**arguments)
    for word in words:
        assert word in str(info.value), (word, info.value)


def pooled(factor):
    """Feature maps at 1 / factor: each factor x factor block of a patch averaged."""

    def fn(batch):
        count, channels, height, width = batch.shape
        blocks = batch.reshape(count, channels, height // factor, factor, width // factor, factor)
        return blocks.mean(axis=(3, 5))

    return fn


def doubled_resolution(batch):
    return np.repeat(np.repeat(batch * 1.5, 2, axis=-1), 2, axis=-2)


def scaled_expected(image, fn, patch, stride, padding, window, fill, scale):
    """reconstruct of fn's outputs of all patches of the padded, covered image, on its size
    times the scale, cropped to the image's times the scale."""
    widths = [(0, 0), *covering_padding(image.shape[1:], patch, stride, padding)]
    padded = np.pad(image, widths)
    outputs = fn(quilt.unfold(padded, patch, stride))
    size = tuple(int(extent * scale) for extent in padded.shape[1:])
    whole = quilt.reconstruct(outputs, size, tuple(int(step * scale) for step in stride), window=window, fill=fill)
    return whole[
        (
            slice(None),
            *(slice(int(pad * scale), int((pad + extent) * scale)) for pad, extent in zip(padding, image.shape[1:])),
        )
    ]


# (id, fn, its scale, image shape, patch, stride, padding)
SCALES = [
    ("features at 1/4", pooled(4), 0.25, (3, 40, 36), (16, 16), (8, 8), (4, 0)),
    ("features at 1/2, uncovered end", pooled(2), 0.5, (2, 30, 22), (8, 6), (4, 4), (0, 2)),
    ("twice the resolution", doubled_resolution, 2, (1, 21, 17), (6, 5), (3, 2), (1, 1)),
]


@pytest.mark.parametrize("windowed", [False, True])
@pytest.mark.parametrize(
    "fn, scale, shape, patch, stride, padding", [case[1:] for case in SCALES], ids=[case[0] for case in SCALES]
)
def test_outputs_at_another_scale_go_back_on_the_scaled_grid(rng, fn, scale, shape, patch, stride, padding, windowed):
    image = rng.random(shape)
    out_patch = tuple(int(size * scale) for size in patch)
    window = quilt.window("hann", out_patch) if windowed else None
    result = quilt.sliding_window(fn, image, patch, stride, padding=padding, batch_size=5, window=window, fill=np.nan)
    assert result.shape == (shape[0], *(int(extent * scale) for extent in shape[1:]))
    assert same_bits(result, scaled_expected(image, fn, patch, stride, padding, window, np.nan, scale))


SCALE_ERRORS = [
    ("a stride the scale splits", dict(stride=6), ["scale of 1/4 x 1/4", "stride 6 x 6", "1.5 x 1.5"]),
    ("an image the scale splits", dict(image=np.ones((1, 30, 32))), ["image 30 x 32"]),
    (
        "a window of the input patch",
        dict(window=np.ones((16, 16))),
        ["window: expected shape (4, 4) to match the outputs' patches"],
    ),
]


@pytest.mark.parametrize("changes, words", [case[1:] for case in SCALE_ERRORS], ids=[case[0] for case in SCALE_ERRORS])
def test_a_scale_that_does_not_fit_says_what_does_not(changes, words):
    arguments = dict(fn=pooled(4), image=np.ones((1, 32, 32)), patch_size=16, stride=8)
    arguments.update(changes)
    with pytest.raises(ValueError) as info:
        quilt.sliding_window(**arguments)
    for word in words:
        assert word in str(info.value), (word, str(info.value))


@pytest.mark.parametrize("structure", [tuple, list, dict])
def test_several_outputs_each_go_back_as_their_own_reconstruct(rng, structure):
    # A segmentation head of one channel and a feature map of three at 1/2, of another dtype.
    image = rng.random((2, 3, 32, 24))

    def heads(batch):
        mask = batch.sum(axis=1, keepdims=True)
        features = pooled(2)(batch).astype(np.float32)
        return {"mask": mask, "features": features} if structure is dict else structure([mask, features])

    windows = {"mask": quilt.window("hann", (8, 8)), "features": quilt.window("hann", (4, 4), np.float32)}
    given = windows if structure is dict else structure(windows.values())
    result = quilt.sliding_window(heads, image, 8, 4, batch_size=6, window=given, fill=np.nan)
    assert type(result) is structure
    parts = list(result.values()) if structure is dict else list(result)
    mask = lambda batch: batch.sum(axis=1, keepdims=True)  # noqa: E731
    features = lambda batch: pooled(2)(batch).astype(np.float32)  # noqa: E731
    for part, fn, window, scale in (
        (parts[0], mask, windows["mask"], 1),
        (parts[1], features, windows["features"], 0.5),
    ):
        for one, whole in zip(part, image):
            assert same_bits(one, scaled_expected(whole, fn, (8, 8), (4, 4), (0, 0), window, np.nan, scale))


def test_several_outputs_go_into_outs_of_the_same_structure(rng):
    image = rng.random((1, 20, 20))
    outs = (np.zeros((1, 20, 20)), np.zeros((2, 20, 20)))
    result = quilt.sliding_window(lambda b: (b * 2, np.concatenate([b, b + 1], axis=1)), image, 4, 2, out=outs)
    assert result[0] is outs[0] and result[1] is outs[1]
    assert same_bits(outs[0], quilt.sliding_window(lambda b: b * 2, image, 4, 2))


def test_half_precision_outputs_are_put_back_in_float32_exactly(rng):
    image = rng.random((2, 20, 18)).astype(np.float32)
    half = lambda batch: (batch * 3).astype(np.float16)  # noqa: E731
    result = quilt.sliding_window(half, image, 6, 4, batch_size=5, window=quilt.window("hann", 6, np.float32))
    widened = lambda batch: half(batch).astype(np.float32)  # noqa: E731
    assert result.dtype == np.float32
    assert same_bits(
        result, quilt.sliding_window(widened, image, 6, 4, batch_size=5, window=quilt.window("hann", 6, np.float32))
    )


class TensorLike:
    """What quilt reads of a torch tensor (its module named torch): a stand-in, since the tests
    run without torch."""

    __module__ = "torch"

    def __init__(self, values, dtype="torch.float32", requires_grad=False, device="cpu"):
        self.values, self.dtype, self.requires_grad = values, dtype, requires_grad
        self.device = type("Device", (), {"type": device, "__str__": lambda _: device})()

    def detach(self):
        return self

    def float(self):
        return TensorLike(self.values.astype(np.float32))

    def numpy(self):
        return self.values


# (id, what fn returns for a batch, error words or None)
TENSOR_OUTPUTS = [
    ("a CPU tensor", lambda batch: TensorLike(batch * 2), None),
    ("a half tensor", lambda batch: TensorLike((batch * 2).astype(np.float16), "torch.float16"), None),
    ("a tensor that requires grad", lambda batch: TensorLike(batch, requires_grad=True), "torch.no_grad()"),
    ("a tensor on the GPU", lambda batch: TensorLike(batch, device="cuda:0"), "output.cpu()"),
]


@pytest.mark.parametrize("make, words", [case[1:] for case in TENSOR_OUTPUTS], ids=[case[0] for case in TENSOR_OUTPUTS])
def test_torch_outputs_are_read_or_refused_saying_what_to_do(rng, make, words):
    image = rng.random((1, 12, 12)).astype(np.float32)
    if words is not None:
        with pytest.raises(ValueError) as info:
            quilt.sliding_window(make, image, 4, 2)
        assert "fn: batch 0" in str(info.value) and words in str(info.value), str(info.value)
        return
    result = quilt.sliding_window(make, image, 4, 2)
    expected = quilt.sliding_window(lambda batch: (batch * 2).astype(np.float32), image, 4, 2)
    assert result.dtype == np.float32 and np.allclose(result, expected, rtol=1e-3)


def test_an_error_of_fn_passes_through_unchanged():
    failure = RuntimeError("model crashed")
    calls = []

    def fn(batch):
        calls.append(1)
        if len(calls) == 3:
            raise failure
        return batch

    with pytest.raises(RuntimeError) as info:
        quilt.sliding_window(fn, IMAGE, 4, 2, batch_size=2)
    assert info.value is failure and len(calls) == 3


def test_a_native_failure_is_a_quilt_native_error(monkeypatch):
    # A real failure of the core, in a band's native call.
    monkeypatch.setattr(_quilt_native, "_fold_onto", failing_core_call)
    with pytest.raises(quilt.NativeError) as info:
        quilt.sliding_window(lambda b: b, IMAGE, 4, 2)
    assert type(info.value.__cause__).__name__ == "NativePanic"


# (entry, which of its calls fails): the first fold onto the sums; the coverage of the weights
# of the last rows, of one stride period that the rows between the ends repeat, and of the first
# rows.
BAND_CALLS = [("_fold_onto", 1), ("_coverage", 1), ("_coverage", 2), ("_coverage", 3)]


@pytest.mark.parametrize("entry, failing", BAND_CALLS, ids=[f"{entry}-{failing}" for entry, failing in BAND_CALLS])
def test_a_native_failure_in_any_band_call_is_a_quilt_native_error(monkeypatch, entry, failing):
    # A tall image has bands at its ends (weights of their own) and between them (weights of
    # one stride period, computed once): each native call they make can fail.
    real, calls = getattr(_quilt_native, entry), []

    def fails_once(*arguments):
        calls.append(1)
        return (failing_core_call if len(calls) == failing else real)(*arguments)

    monkeypatch.setattr(_quilt_native, entry, fails_once)
    with pytest.raises(quilt.NativeError) as info:
        quilt.sliding_window(lambda b: b, np.ones((1, 120, 10)), 4, 2, batch_size=3)
    assert type(info.value.__cause__).__name__ == "NativePanic" and len(calls) == failing


# ---- progress ------------------------------------------------------------------------------


def test_progress_without_tqdm_is_a_line_of_patches_done(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # as if it were not installed
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    quilt.sliding_window(lambda b: b, IMAGE, 4, 2, batch_size=8, progress=True)
    err = capsys.readouterr().err
    assert err.endswith("\n") and "sliding_window: 20/20 patches (100%)" in err
    assert "sliding_window: 8/20 patches (40%)" in err


def test_progress_with_tqdm_counts_patches(capsys):
    pytest.importorskip("tqdm")
    quilt.sliding_window(lambda b: b, IMAGE, 4, 2, batch_size=8, progress=True)
    assert "20/20" in capsys.readouterr().err


def test_a_channels_last_image_read_channels_first_is_warned_about():
    image = np.zeros((48, 40, 3))  # (h, w, C), as Pillow gives it
    with pytest.warns(UserWarning, match="channel_axis=-1"):
        quilt.sliding_window(lambda b: b, image, (8, 2), 4)
    result = quilt.sliding_window(lambda b: b, image, 8, 4, channel_axis=-1)
    assert result.shape == image.shape


# ---- the README's example ----------------------------------------------------------------------

README = pathlib.Path(__file__).resolve().parents[3] / "README.md"


def readme_blocks(section):
    """The python code blocks of one section of the README, in order."""
    text = README.read_text(encoding="utf-8")
    body = text.split(f"\n## {section}\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", body, flags=re.DOTALL)


def test_the_readme_numpy_example_runs_and_gives_the_channel_mean():
    namespace = {}
    exec(compile(readme_blocks("Sliding-window inference")[0], "README.md", "exec"), namespace)
    image, gray = namespace["image"], namespace["gray"]
    assert gray.dtype == np.float32 and gray.shape == (1, *image.shape[1:])
    # Every patch's output is its channel mean, so any weighted average of them is that mean.
    assert np.allclose(gray[0], image.mean(axis=0), rtol=0, atol=1e-5)
