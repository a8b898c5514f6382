"""quilt.dask when things go wrong: chunks that hold something other than their declared shape or
dtype are refused by the band task before any native call; a native failure inside a task
reaches the caller as quilt.NativeError, on the local schedulers and on a real cluster, within
seconds; random chunkings with injected faults never crash and never give a wrong result; and a
failure while writing to Zarr leaves every band of the store either complete or unwritten."""

import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")

import numpy as np  # noqa: E402

import _quilt_native  # noqa: E402
import quilt  # noqa: E402
import quilt.dask as qdask  # noqa: E402
from conftest import failing_core_call, grid_shape, run_python, same_bits, worker_python_path  # noqa: E402

IMAGE, PATCH, STRIDE, C = (13, 11), (3, 3), (2, 2), 2  # a 6 x 5 grid: 30 patches
LIED_CHUNK = 2  # of the chunks (8, 8, 8, 6) along L


def patches_in_chunks(rng, dtype=np.float64, batch=()):
    grid_h, grid_w = grid_shape(*IMAGE, *PATCH, *STRIDE)
    values = rng.random((*batch, grid_h * grid_w, C, *PATCH)).astype(dtype) + 0.5
    return values, da.from_array(values, chunks=(1,) * len(batch) + (8, -1, -1, -1))


# (id, what the lying block holds instead of its own data, map_blocks' declarations, facts)
LIES = [
    ("more channels", lambda b: np.concatenate([b, b], axis=-3), {}, ["(8, 4, 3, 3)"]),
    ("fewer channels", lambda b: b[..., :1, :, :], {}, ["(8, 1, 3, 3)"]),
    ("taller patches", lambda b: np.concatenate([b, b], axis=-2), {}, ["(8, 2, 6, 3)"]),
    ("wider patches", lambda b: np.concatenate([b, b], axis=-1), {}, ["(8, 2, 3, 6)"]),
    ("extra patches", lambda b: np.concatenate([b, b[-1:]], axis=-4), {}, ["(9, 2, 3, 3)"]),
    ("missing patches", lambda b: b[..., 1:, :, :, :], {}, ["(7, 2, 3, 3)"]),
    ("float32 for float64", lambda b: b.astype(np.float32), dict(dtype=np.float64), ["float32", "float64"]),
    ("integers for float64", lambda b: b.astype(np.int64), dict(dtype=np.float64), ["int64", "float64"]),
    ("a scalar", lambda b: np.float64(1.0), {}, ["()"]),
]


def lying(array, chunk_along_l, holds, declared, image=()):
    """`array` with one block along L (of the given image of a batch) replaced by
    `holds(block)`, declared as before."""

    def block(values, block_id=None):
        lies = block_id[-4] == chunk_along_l and block_id[:-4] == image
        return holds(values) if lies else values

    return array.map_blocks(
        block,
        dtype=declared.get("dtype", array.dtype),
        meta=np.empty((0,) * array.ndim, declared.get("dtype", array.dtype)),
    )


@pytest.mark.parametrize("function", ["fold", "reconstruct"])
@pytest.mark.parametrize("holds, declared, facts", [lie[1:] for lie in LIES], ids=[lie[0] for lie in LIES])
def test_a_chunk_that_lies_is_refused_naming_it_and_both_shapes(rng, function, holds, declared, facts):
    _, lazy = patches_in_chunks(rng)
    result = getattr(qdask, function)(lying(lazy, LIED_CHUNK, holds, declared), IMAGE, STRIDE, band_rows=STRIDE[0])
    with pytest.raises(ValueError) as info:
        result.compute(scheduler="synchronous")
    message = str(info.value)
    assert message.startswith(f"patches: chunk {LIED_CHUNK} along L (patches 16 to 23)")
    for fact in facts + (["(8, 2, 3, 3)"] if "dtype" not in declared else []):
        assert fact in message, (fact, message)


def test_a_lying_chunk_in_a_batch_names_its_image(rng):
    _, lazy = patches_in_chunks(rng, batch=(2,))
    lie = lying(lazy, 1, lambda b: b[..., :1, :, :], {}, image=(1,))
    with pytest.raises(ValueError, match=r"chunk 1 along L \(patches 8 to 15 of image \(1,\)\)"):
        qdask.fold(lie, IMAGE, STRIDE).compute(scheduler="synchronous")


def lying_block(array, block, holds):
    """`array` with the block of the given block index replaced by `holds(block)`, declared as
    before."""

    def replaced(values, block_id=None):
        return holds(values) if tuple(block_id) == block else values

    return array.map_blocks(replaced, dtype=array.dtype, meta=np.empty((0,) * array.ndim, array.dtype))


# (id, batch, chunks, the block that lies, what it holds, facts in the message)
# A block along a batch axis holds whole images; one split along C, ph or pw holds a part of
# each patch: a lie there must be refused as one along L is, not read through another block's
# sizes, nor upcast on being joined to its neighbours.
BLOCK_LIES = [
    (
        "an extra image",
        (2,),
        (1, 8, -1, -1, -1),
        (1, 2, 0, 0, 0),
        lambda b: np.concatenate([b, b + 1]),
        ["of image (1,)", "(2, 8, 2, 3, 3)", "(1, 8, 2, 3, 3)"],
    ),
    (
        "no image",
        (2,),
        (1, 8, -1, -1, -1),
        (1, 2, 0, 0, 0),
        lambda b: b[:0],
        ["of image (1,)", "(0, 8, 2, 3, 3)", "(1, 8, 2, 3, 3)"],
    ),
    (
        "images without their batch axis",
        (2,),
        (1, 8, -1, -1, -1),
        (0, 2, 0, 0, 0),
        lambda b: b[0],
        ["of image (0,)", "(8, 2, 3, 3)", "(1, 8, 2, 3, 3)"],
    ),
    (
        "a wider part of the patches",
        (),
        (8, 1, 3, 3),
        (2, 1, 0, 0),
        lambda b: np.concatenate([b, b], axis=-1),
        ["block (2, 1, 0, 0)", "(8, 1, 3, 6)", "(8, 1, 3, 3)"],
    ),
    (
        "more patches in one part",
        (),
        (8, 2, 2, 3),
        (2, 0, 1, 0),
        lambda b: np.concatenate([b, b[:1]]),
        ["block (2, 0, 1, 0)", "(9, 2, 1, 3)", "(8, 2, 1, 3)"],
    ),
    (
        "float32 in one part of float64",
        (),
        (8, 1, 3, 3),
        (2, 1, 0, 0),
        lambda b: b.astype(np.float32),
        ["block (2, 1, 0, 0)", "float32", "float64"],
    ),
]


@pytest.mark.parametrize("function", ["fold", "reconstruct"])
@pytest.mark.parametrize(
    "batch, chunks, block, holds, facts", [lie[1:] for lie in BLOCK_LIES], ids=[lie[0] for lie in BLOCK_LIES]
)
def test_a_lying_block_along_any_axis_is_refused_naming_it(rng, function, batch, chunks, block, holds, facts):
    values, _ = patches_in_chunks(rng, batch=batch)
    lazy = lying_block(da.from_array(values, chunks=chunks), block, holds)
    result = getattr(qdask, function)(lazy, IMAGE, STRIDE, band_rows=STRIDE[0])
    with pytest.raises(ValueError) as info:
        result.compute(scheduler="threads")
    message = str(info.value)
    assert message.startswith("patches: chunk 2 along L (patches 16 to 23"), message
    for fact in facts:
        assert fact in message, (fact, message)


def test_blocks_split_along_every_axis_are_joined_in_their_places(rng):
    values, _ = patches_in_chunks(rng, batch=(3,))
    lazy = da.from_array(values, chunks=((2, 0, 1), (5, 0, 25), (1, 0, 1), (2, 1), (1, 2)))
    for function in ("fold", "reconstruct"):
        result = getattr(qdask, function)(lazy, IMAGE, STRIDE, band_rows=3)
        assert same_bits(result.compute(scheduler="threads"), getattr(quilt, function)(values, IMAGE, STRIDE)), function


# ---- masked arrays -------------------------------------------------------------------------


def masked_chunk(lazy):
    """A chunk that is a numpy.ma.MaskedArray behind a meta that says ndarray: found only when a
    task sees it."""
    return lying_block(lazy, (LIED_CHUNK, 0, 0, 0), lambda b: np.ma.masked_array(b, mask=b > 1))


# (id, the patches, the window, the argument named, refused when the graph is built)
MASKED = [
    (
        "patches from a masked array",
        lambda v, lazy: da.from_array(np.ma.masked_array(v, mask=v > 1), chunks=(8, -1, -1, -1)),
        None,
        "patches",
        True,
    ),
    ("dask.array.ma", lambda v, lazy: da.ma.masked_greater(lazy, 1), None, "patches", True),
    (
        "a masked chunk behind a plain meta",
        lambda v, lazy: masked_chunk(lazy),
        None,
        "patches: chunk 2 along L (patches 16 to 23)",
        False,
    ),
    ("a masked window", lambda v, lazy: lazy, np.ma.masked_array(np.ones(PATCH), mask=np.eye(3)), "window", True),
    ("a lazy masked window", lambda v, lazy: lazy, da.ma.masked_equal(da.ones(PATCH), 1), "window", True),
]


@pytest.mark.parametrize("function", ["fold", "reconstruct"])
@pytest.mark.parametrize(
    "make, window, named, at_once", [case[1:] for case in MASKED], ids=[case[0] for case in MASKED]
)
def test_masked_arrays_are_refused_rather_than_their_mask_ignored(rng, function, make, window, named, at_once):
    values, lazy = patches_in_chunks(rng)
    given = make(values, lazy)
    with pytest.raises(TypeError) as info:
        result = getattr(qdask, function)(given, IMAGE, STRIDE, window=window)
        assert not at_once, "the graph was built"
        result.compute(scheduler="threads")
    message = str(info.value)
    assert message.startswith(named) and "mask" in message and "filled(" in message, message


# ---- native failures inside a task ---------------------------------------------------------


@pytest.mark.parametrize("scheduler", ["synchronous", "threads"])
def test_a_native_failure_in_a_task_is_a_quilt_native_error(rng, monkeypatch, capfd, scheduler):
    _, lazy = patches_in_chunks(rng)
    # A real failure of the core, in the task's native call.
    monkeypatch.setattr(_quilt_native, "_reconstruct", failing_core_call)
    with pytest.raises(quilt.NativeError) as info:
        qdask.reconstruct(lazy, IMAGE, STRIDE).compute(scheduler=scheduler)
    error = info.value
    assert isinstance(error, RuntimeError)
    assert type(error.__cause__).__name__ == "NativePanic"
    assert str(error) == str(error.__cause__) == "attempt to divide by zero"
    if scheduler == "synchronous":
        # The core's own report, on this thread. (With the threaded scheduler it is written on a
        # worker thread; under pytest's capture it was seen missing once in six runs of one
        # environment, never outside pytest: the report itself is checked by the stress tests.)
        assert "panicked at" in capfd.readouterr().err


@pytest.mark.parametrize(
    "function, entry",
    [("fold", "_fold"), ("fold", "_address"), ("reconstruct", "_reconstruct"), ("reconstruct", "_address")],
)
def test_every_native_call_of_a_task_fails_as_a_quilt_native_error(rng, monkeypatch, function, entry):
    _, lazy = patches_in_chunks(rng)
    window = np.ones(PATCH)
    # Building the graph needs no native call: the client never fails there.
    result = getattr(qdask, function)(lazy, IMAGE, STRIDE, window=window, band_rows=4)
    monkeypatch.setattr(_quilt_native, entry, failing_core_call)
    with pytest.raises(quilt.NativeError) as info:
        result.compute(scheduler="threads")
    assert type(info.value.__cause__).__name__ == "NativePanic"


def test_quilt_native_error_travels_between_processes():
    import pickle

    error = pickle.loads(
        pickle.dumps(quilt.NativeError("The global thread pool has not been initialized.: no threads"))
    )
    assert type(error) is quilt.NativeError and str(error).endswith("no threads")


def test_a_native_failure_on_a_cluster_reaches_the_caller_within_seconds():
    pytest.importorskip("distributed")
    # The workers' pool cannot start (a 1 TiB minimum stack); every fold of more than one row
    # then fails in the native core. A hang ends in run_python's timeout, failing the test.
    code = f"""
import logging, time
import dask.array as da, distributed, numpy as np
import quilt, quilt.dask

env = {{"QUILT_MIN_STACK": str(2**40), "PYTHONPATH": {worker_python_path()!r}}}
patches = da.ones((30, 2, 3, 3), chunks=(8, -1, -1, -1))
with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                              host="127.0.0.1", dashboard_address=None, env=env,
                              silence_logs=logging.CRITICAL) as cluster, \\
        distributed.Client(cluster) as client:
    for how in ("compute", "future"):
        lazy = quilt.dask.reconstruct(patches, {IMAGE}, {STRIDE})
        start = time.monotonic()
        try:
            if how == "compute":
                lazy.compute()
            else:
                client.compute(lazy).result(timeout=60)
        except quilt.NativeError as error:
            print(how, "NativeError", round(time.monotonic() - start), error)
        else:
            print(how, "no error")
"""
    done = run_python(code, timeout=150)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert [line.split()[:2] for line in lines] == [["compute", "NativeError"], ["future", "NativeError"]], done.stdout
    for line in lines:
        assert int(line.split()[2]) < 30, line
        assert "The global thread pool has not been initialized." in line, line


# ---- chaos: random chunkings and faults ----------------------------------------------------


def random_case(rng):
    c = int(rng.integers(1, 4))
    patch = tuple(int(v) for v in rng.integers(1, 6, 2))
    stride = tuple(int(v) for v in rng.integers(1, 6, 2))
    image = tuple(p + int(rng.integers(0, 15)) for p in patch)
    grid_h, grid_w = grid_shape(*image, *patch, *stride)
    count = grid_h * grid_w
    sizes, total = [], 0
    while total < count:
        sizes.append(min(int(rng.integers(1, 2 * grid_w + 2)), count - total))
        total += sizes[-1]
    band_rows = int(rng.integers(1, image[0] + 2))
    return c, image, patch, stride, tuple(sizes), band_rows


def test_random_chunkings_with_lying_chunks_never_give_a_wrong_result(rng):
    outcomes = {"correct": 0, "refused": 0}
    for case in range(40):
        c, image, patch, stride, sizes, band_rows = random_case(rng)
        dtype = (np.float32, np.float64)[case % 2]
        values = rng.random((sum(sizes), c, *patch)).astype(dtype)
        lazy = da.from_array(values, chunks=(sizes, -1, -1, -1))
        lie = LIES[int(rng.integers(len(LIES)))] if case % 3 == 0 else None
        if lie is not None:
            chunk = int(rng.integers(len(sizes)))
            declared = np.zeros((sizes[chunk], c, *patch), dtype)
            held = np.asarray(lie[1](declared))
            if (held.shape, held.dtype) == (declared.shape, declared.dtype):
                lie = None  # fewer channels than one, float32 for float32: no lie at all
            else:
                lazy = lying(lazy, chunk, lie[1], lie[2])
        function = ("fold", "reconstruct")[case % 4 // 2]
        result = getattr(qdask, function)(lazy, image, stride, band_rows=band_rows)
        context = (case, c, image, patch, stride, sizes, band_rows, lie and lie[0])
        try:
            computed = result.compute(scheduler="threads")
        except ValueError as error:
            assert lie is not None and "along L" in str(error), (context, error)
            outcomes["refused"] += 1
            continue
        # A lie that every band happens to avoid cannot exist: each chunk feeds some band.
        assert lie is None, context
        assert same_bits(computed, getattr(quilt, function)(values, image, stride)), context
        outcomes["correct"] += 1
    assert outcomes["refused"] >= 10 and outcomes["correct"] >= 20, outcomes


@pytest.mark.parametrize("fault", ["a chunk that raises", "a chunk that lies"])
def test_a_failure_while_writing_zarr_leaves_each_band_complete_or_unwritten(rng, tmp_path, fault):
    zarr = pytest.importorskip("zarr")
    values, lazy = patches_in_chunks(rng)
    expected = quilt.reconstruct(values, IMAGE, STRIDE)

    def unreadable(block):
        raise OSError("the store went away")

    holds, raised = (
        (unreadable, OSError) if fault == "a chunk that raises" else (lambda b: b[..., :1, :, :], ValueError)
    )
    image = qdask.reconstruct(lying(lazy, LIED_CHUNK, holds, {}), IMAGE, STRIDE, band_rows=2)
    path = str(tmp_path / "image.zarr")
    with pytest.raises(raised), dask.config.set(scheduler="threads", num_workers=4):
        image.to_zarr(path)

    stored = zarr.open_array(path, mode="r")  # the array exists: to_zarr creates it first
    assert stored.shape == expected.shape and stored.chunks == (C, 2, IMAGE[1])
    written = []
    for first in range(0, IMAGE[0], 2):
        band, wanted = stored[:, first : first + 2], expected[:, first : first + 2]
        if np.all(band == 0):  # never written: the fill value (every pixel is covered)
            written.append(False)
        else:
            assert same_bits(band, wanted), first
            written.append(True)
    # The bands that need the patches of the chunk [16, 24) (grid rows 3 and 4, image rows 6 to
    # 10) cannot have been written.
    assert not any(written[3:6]), written
