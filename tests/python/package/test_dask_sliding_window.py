"""quilt.dask.sliding_window: bit for bit quilt.sliding_window over geometries, layouts, batch
axes, band heights, chunkings and schedulers; each band's task runs fn on the batches the call
in memory forms, few patches twice; bad images are refused before anything runs; a cluster of
processes computes it through Zarr."""

import threading

import numpy as np
import pytest

import _quilt_native
import quilt
from conftest import failing_core_call, run_python, same_bits, worker_python_path
from test_sliding_window import channel_mix, doubled_resolution, elementwise, pooled

da = pytest.importorskip("dask.array")
import dask  # noqa: E402

import quilt.dask  # noqa: E402  (after the skip: it needs dask)

# (id, image shape, channel_axis, patch, stride, padding, batch_size, band_rows, chunks, window)
CASES = [
    ("image, bands of 10", (2, 70, 33), 0, (8, 6), (3, 4), (0, 0), 5, 10, 16, "hann"),
    ("image, channels last, padded", (70, 33, 2), -1, (8, 6), (3, 4), (3, 2), 5, 7, 9, "hann"),
    ("images, no channel axis", (2, 70, 33), None, (8, 6), (3, 4), (5, 0), 7, 13, 11, None),
    ("bands in the gaps", (1, 60, 20), 0, (4, 4), (9, 3), (0, 0), 3, 5, 60, None),
    ("one band", (3, 40, 12), 0, (6, 4), (2, 2), (1, 1), 4, 1000, 8, "hann"),
    ("bands of one row", (1, 30, 12), 0, (6, 4), (2, 2), (0, 0), 4, 1, 8, "hann"),
    ("signal", (2, 300), 0, (16,), (5,), (4,), 6, 37, 50, "hann"),
    ("volume", (1, 20, 9, 8), 0, (4, 3, 3), (2, 2, 2), (1, 0, 1), 5, 6, 7, "hann"),
    ("batched volumes, channels last", (2, 14, 7, 6, 2), -1, (3, 3, 2), (2, 2, 2), (0, 1, 0), 4, 5, 5, None),
]


@pytest.mark.parametrize("scheduler", ["threads", "sync"])
@pytest.mark.parametrize("kind", ["same channels", "other channels"])
@pytest.mark.parametrize(
    "shape, channel_axis, patch, stride, padding, batch_size, band_rows, chunks, window_name",
    [case[1:] for case in CASES],
    ids=[case[0] for case in CASES],
)
def test_bands_give_the_bits_of_the_call_in_memory(
    rng, shape, channel_axis, patch, stride, padding, batch_size, band_rows, chunks, window_name, kind, scheduler
):
    if kind == "other channels" and channel_axis is None:
        pytest.skip("without a channel axis the outputs have one channel")
    values = rng.random(shape).astype(np.float32)
    fn = elementwise if kind == "same channels" else channel_mix(channel_axis)
    window = None if window_name is None else quilt.window(window_name, patch)
    arguments = dict(batch_size=batch_size, window=window, fill=np.nan, channel_axis=channel_axis, padding=padding)
    expected = quilt.sliding_window(fn, values, patch, stride, **arguments)
    lazy = quilt.dask.sliding_window(
        fn, da.from_array(values, chunks=chunks), patch, stride, band_rows=band_rows, **arguments
    )
    assert lazy.shape == expected.shape and lazy.dtype == expected.dtype
    assert same_bits(lazy.compute(scheduler=scheduler), expected)


@pytest.mark.parametrize("mode", ["reflect", "edge", "wrap", "constant"])
def test_bands_at_the_ends_read_the_rows_their_padding_copies(rng, mode):
    # Wide padding at both ends, in bands of a few rows: a band's patches hold copies of rows
    # (reflected, repeated or wrapped) that may lie far from it.
    values = rng.random((2, 40, 9)).astype(np.float64)
    arguments = dict(
        batch_size=3, padding=(9, 2), padding_mode=mode, cval=-1.0, window=quilt.window("hann", (5, 4)), overlap=0.5
    )
    expected = quilt.sliding_window(elementwise, values, (5, 4), **arguments)
    lazy = quilt.dask.sliding_window(
        elementwise, da.from_array(values, chunks=(1, 7, 9)), (5, 4), band_rows=6, **arguments
    )
    assert same_bits(lazy.compute(scheduler="threads"), expected)


@pytest.mark.parametrize(
    "fn, scale", [(pooled(4), 0.25), (doubled_resolution, 2)], ids=["features at 1/4", "twice the resolution"]
)
def test_outputs_at_another_scale_in_bands_of_the_outputs_rows(rng, fn, scale):
    values = rng.random((2, 64, 40))
    arguments = dict(batch_size=4, padding=(8, 4), window=quilt.window("hann", (int(16 * scale), int(8 * scale))))
    expected = quilt.sliding_window(fn, values, (16, 8), (8, 4), **arguments)
    lazy = quilt.dask.sliding_window(
        fn, da.from_array(values, chunks=(2, 16, 40)), (16, 8), (8, 4), band_rows=int(12 * scale), **arguments
    )
    assert lazy.shape == expected.shape
    assert same_bits(lazy.compute(scheduler="threads"), expected)


def test_several_outputs_give_the_same_structure_of_lazy_arrays(rng):
    values = rng.random((2, 3, 40, 24))

    def heads(batch):
        return {"sum": batch.sum(axis=1, keepdims=True), "scaled": (batch * 0.5).astype(np.float32)}

    expected = quilt.sliding_window(heads, values, 8, 4, batch_size=5)
    lazy = quilt.dask.sliding_window(
        heads, da.from_array(values, chunks=(1, 3, 10, 24)), 8, 4, batch_size=5, band_rows=9
    )
    assert sorted(lazy) == ["scaled", "sum"]
    for key in lazy:
        assert lazy[key].dtype == expected[key].dtype
        assert same_bits(lazy[key].compute(scheduler="threads"), expected[key])


def test_outputs_at_different_scales_are_refused_for_bands(rng):
    with pytest.raises(ValueError, match="come at different scales"):
        quilt.dask.sliding_window(lambda b: (b, pooled(2)(b)), da.ones((1, 16, 16), chunks=8), 4, 2)


def test_each_task_runs_fn_on_the_batches_the_call_in_memory_forms(rng):
    # A batch-dependent fn (each output is shifted by the batch's first value) gives the same
    # result only if every task forms its batches exactly as the call in memory does.
    values = rng.random((1, 90, 20)).astype(np.float64)

    def batch_dependent(batch):
        return batch * 2 + batch.reshape(-1)[0]

    expected = quilt.sliding_window(batch_dependent, values, 6, 3, batch_size=7)
    lazy = quilt.dask.sliding_window(
        batch_dependent, da.from_array(values, chunks=13), 6, 3, batch_size=7, band_rows=11
    )
    assert same_bits(lazy.compute(scheduler="threads"), expected)


@pytest.mark.parametrize(
    "channels, make_outputs",
    [
        (1, lambda batch: batch * 2),
        (3, lambda batch: batch[:, :1] * 2),  # an RGB image, one channel out
        (1, lambda batch: np.repeat(batch, 16, axis=1)),  # many channels out
    ],
    ids=["gray", "rgb-to-one", "sixteen-out"],
)
@pytest.mark.parametrize("chunk_size", ["128MiB", "64KiB"])
def test_the_default_bands_run_few_patches_twice(rng, channels, make_outputs, chunk_size):
    # A small array.chunk-size must not shrink bands to where most patches run twice: the
    # bands are sized by what they compute, whatever the image's or the outputs' channels.
    values = rng.random((channels, 1024, 256)).astype(np.float32)
    seen = []
    lock = threading.Lock()

    def counting(batch):
        with lock:
            seen.append(len(batch))
        return make_outputs(batch)

    with dask.config.set({"array.chunk-size": chunk_size}):
        lazy = quilt.dask.sliding_window(counting, da.from_array(values, chunks=256), 32, 16, batch_size=8)
    probe = sum(seen)
    result = lazy.compute(scheduler="threads")
    patches = 63 * 15
    assert lazy.numblocks[1] >= 4  # bands enough for four workers
    assert sum(seen) - probe <= 1.15 * patches, (sum(seen) - probe, patches)
    assert same_bits(result, quilt.sliding_window(make_outputs, values, 32, 16, batch_size=8))


def test_an_empty_batch_axis_gives_an_empty_lazy_result():
    lazy = quilt.dask.sliding_window(lambda b: b[:, :1] * 2, da.zeros((0, 3, 16, 16), chunks=(1, 3, 8, 16)), 4, 2)
    assert lazy.shape == (0, 1, 16, 16) and lazy.compute().shape == (0, 1, 16, 16)


# (id, image, exception, the start of its message)
IMAGE_ERRORS = [
    ("in memory", lambda: np.ones((1, 16, 16)), TypeError, "image: expected a dask.array.Array, got ndarray"),
    (
        "masked",
        lambda: da.ma.masked_array(da.ones((1, 16, 16), chunks=8)),
        TypeError,
        "image: a masked array's mask would be ignored",
    ),
    (
        "unknown chunks",
        lambda: da.ones((1, 16, 16), chunks=8)[:, da.arange(16, chunks=8) >= 0],
        ValueError,
        "image: the chunk sizes are unknown",
    ),
]


@pytest.mark.parametrize(
    "make, kind, words", [case[1:] for case in IMAGE_ERRORS], ids=[case[0] for case in IMAGE_ERRORS]
)
def test_an_unsuitable_image_is_refused_before_fn_runs(make, kind, words):
    def never(batch):
        raise AssertionError("fn was called")

    with pytest.raises(kind) as info:
        quilt.dask.sliding_window(never, make(), 4, 2)
    assert str(info.value).startswith(words), str(info.value)


def test_a_native_failure_in_a_band_task_is_a_quilt_native_error(monkeypatch):
    lazy = quilt.dask.sliding_window(lambda b: b, da.ones((1, 32, 32), chunks=16), 4, 2, band_rows=8)

    monkeypatch.setattr(_quilt_native, "_fold_onto", failing_core_call)
    with pytest.raises(quilt.NativeError) as info:
        lazy.compute(scheduler="sync")
    assert type(info.value.__cause__).__name__ == "NativePanic"


# (id, workers, image shape, its chunks, band_rows, the most patches run twice or None)
CLUSTERS = [
    ("2 workers, bands of 50", 2, (2, 3, 300, 40), (1, 3, 64, 40), 50, None),
    ("4 workers, the default bands", 4, (1, 3, 1024, 256), (1, 3, 256, 256), None, 0.15),
]


@pytest.mark.no_sanitizer("each worker would need the sanitizer's runtime preloaded")
@pytest.mark.parametrize(
    "workers, shape, chunks, band_rows, most_twice", [case[1:] for case in CLUSTERS], ids=[case[0] for case in CLUSTERS]
)
def test_a_cluster_of_processes_writes_the_bits_to_zarr(tmp_path, workers, shape, chunks, band_rows, most_twice):
    pytest.importorskip("distributed")
    pytest.importorskip("zarr")
    seen = tmp_path / "seen"
    seen.mkdir()
    # fn counts the patches it sees into a file per process: the workers' files are what the
    # cluster ran (the client's, the probe).
    code = f"""
import logging, os
import dask.array as da, distributed, numpy as np, zarr
import quilt, quilt.dask

values = np.random.default_rng(7).random({shape!r}).astype(np.float32)
def fn(batch):
    with open(os.path.join({str(seen)!r}, str(os.getpid())), "a") as f:
        f.write(f"{{len(batch)}}\\n")
    return np.tanh(batch[:, :2] * 3)
window = quilt.window("hann", 16)
expected = quilt.sliding_window(lambda batch: np.tanh(batch[:, :2] * 3), values, 16, 8,
                                batch_size=9, window=window)
env = {{"PYTHONPATH": {worker_python_path()!r}}}
with distributed.LocalCluster(n_workers={workers}, threads_per_worker=1, processes=True,
                              host="127.0.0.1", dashboard_address=None, env=env,
                              silence_logs=logging.CRITICAL) as cluster, \\
        distributed.Client(cluster):
    lazy = quilt.dask.sliding_window(fn, da.from_array(values, chunks={chunks!r}), 16, 8,
                                     batch_size=9, window=window, band_rows={band_rows!r})
    lazy.to_zarr({str(tmp_path / "out.zarr")!r})
stored = zarr.open_array({str(tmp_path / "out.zarr")!r}, mode="r")[...]
print("same", stored.dtype == expected.dtype and stored.tobytes() == expected.tobytes())
print("client", os.getpid())
"""
    done = run_python(code, timeout=150)
    assert done.returncode == 0, done.stderr
    words = done.stdout.split()
    assert words[:2] == ["same", "True"], done.stdout
    runs = {int(path.name): sum(map(int, path.read_text().split())) for path in seen.iterdir()}
    runs.pop(int(words[3]), None)  # the probe
    assert len(runs) >= 2, runs  # the bands ran in more than one worker process
    if most_twice is not None:
        grid = ((shape[-2] - 16) // 8 + 1) * ((shape[-1] - 16) // 8 + 1) * shape[0]
        assert sum(runs.values()) <= (1 + most_twice) * grid, (sum(runs.values()), grid)
