"""quilt.dask: fold and reconstruct of Dask arrays in bands of rows, bit-identical to quilt.fold and
quilt.reconstruct over a table of band and grid geometries; each band's task gets exactly the
patches that reach it; arguments checked when the graph is built; Zarr in and out on a real
two-process cluster with the memory of each worker bounded by the band."""

import logging

import pytest

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")

import numpy as np  # noqa: E402

import quilt  # noqa: E402
import quilt.dask as qdask  # noqa: E402
from conftest import grid_shape, run_python, same_bits, worker_python_path  # noqa: E402
from quilt import _core  # noqa: E402


def geometry_patches(rng, c, image, patch, stride, dtype, batch=()):
    grid_h, grid_w = grid_shape(*image, *patch, *stride)
    return rng.standard_normal((*batch, grid_h * grid_w, c, *patch)).astype(dtype)


def reaching_rows(image, patch, stride, first, stop):
    """The grid rows whose patches reach image rows [first, stop), by looking at each one."""
    grid_h = (image[0] - patch[0]) // stride[0] + 1
    return [g for g in range(grid_h) if g * stride[0] < stop and g * stride[0] + patch[0] > first]


def l_chunks(count, pattern):
    """Chunk sizes along L: an int is a regular chunking, a tuple is repeated up to `count`."""
    if isinstance(pattern, int):
        return pattern
    sizes, total, k = [], 0, 0
    while total < count:
        size = min(pattern[k % len(pattern)], count - total)
        sizes.append(size)
        total += size
        k += 1
    return tuple(sizes)


# (id, c, image (h, w), patch (ph, pw), stride (sh, sw), band_rows, chunks along L, window)
# window: None, "random" (no zeros) or "zeros" (a random one with zero rows and columns, so that
# reconstruct has covered pixels of weight 0).
GEOMETRIES = [
    ("band edges between grid rows", 2, (37, 23), (5, 4), (3, 2), 7, 11, None),
    ("bands smaller than a patch", 1, (30, 17), (8, 5), (2, 3), 3, 16, "random"),
    ("stride above patch: gaps", 2, (41, 19), (3, 4), (5, 3), 4, 9, None),
    ("band per row, gaps", 1, (26, 14), (2, 3), (4, 2), 1, 7, "random"),
    ("uncovered bottom and right", 3, (40, 31), (6, 5), (4, 3), 2, 23, None),
    ("one band", 2, (24, 20), (4, 4), (2, 2), None, 13, "random"),
    ("band taller than the image", 1, (18, 18), (3, 3), (3, 3), 1000, 5, None),
    ("band per row, stride 1", 2, (16, 12), (3, 3), (1, 1), 1, 40, None),
    ("L chunked unevenly", 2, (33, 21), (5, 3), (2, 2), 6, (1, 17, 0, 3, 40, 2), "random"),
    ("one chunk along L", 1, (29, 25), (4, 6), (3, 4), 5, -1, None),
    ("window with zeros", 2, (27, 22), (5, 4), (2, 2), 4, 19, "zeros"),
    ("patch as tall as the image", 2, (6, 20), (6, 4), (1, 2), 2, 5, "random"),
    ("stride beyond the image", 1, (9, 11), (4, 3), (20, 2), 3, 2, None),
    ("single grid row, tall stride", 1, (7, 9), (3, 3), (5, 1), 2, 3, "random"),
]
DTYPES = [np.float32, np.float64]


def make_window(rng, kind, patch, dtype):
    if kind is None:
        return None
    window = rng.random(patch).astype(dtype) + 0.25
    if kind == "zeros":
        window[0, :] = 0
        window[:, -1] = 0
    return window


@pytest.mark.parametrize("dtype", DTYPES, ids=["f32", "f64"])
@pytest.mark.parametrize(
    "c, image, patch, stride, band_rows, chunks, window_kind",
    [case[1:] for case in GEOMETRIES],
    ids=[case[0] for case in GEOMETRIES],
)
def test_bands_equal_the_whole_image_fold(rng, c, image, patch, stride, band_rows, chunks, window_kind, dtype):
    patches = geometry_patches(rng, c, image, patch, stride, dtype)
    window = make_window(rng, window_kind, patch, dtype)
    lazy = da.from_array(patches, chunks=(l_chunks(len(patches), chunks), c, *patch))
    with dask.config.set(scheduler="synchronous"):
        folded = qdask.fold(lazy, image, stride, window=window, band_rows=band_rows)
        rebuilt = qdask.reconstruct(lazy, image, stride, window=window, band_rows=band_rows, fill=np.nan)
        if band_rows is not None:
            expected_rows = min(band_rows, image[0])
            assert folded.chunks[1][:-1] == (expected_rows,) * (len(folded.chunks[1]) - 1)
        assert folded.chunks[0] == (c,) and folded.chunks[2] == (image[1],)
        assert same_bits(folded.compute(), quilt.fold(patches, image, stride, window=window))
        assert same_bits(rebuilt.compute(), quilt.reconstruct(patches, image, stride, window=window, fill=np.nan))


# (id, how the patches are given, what quilt.fold is compared with)
INPUT_FORMS = [
    ("chunked along C, ph and pw", lambda p: da.from_array(p, chunks=(7, 1, 2, 3))),
    ("big-endian elements", lambda p: da.from_array(p.astype(p.dtype.newbyteorder(">")), chunks=(10, -1, -1, -1))),
    ("a lazy computation", lambda p: (da.from_array(p, chunks=(6, -1, -1, -1)) * 2) / 2),
]


@pytest.mark.parametrize("make", [form[1] for form in INPUT_FORMS], ids=[form[0] for form in INPUT_FORMS])
def test_input_chunking_and_layout_do_not_change_the_result(rng, make):
    image, patch, stride = (19, 17), (4, 6), (3, 2)
    patches = geometry_patches(rng, 2, image, patch, stride, np.float64)
    window = quilt.window("hann", patch)
    lazy = make(patches)
    result = qdask.reconstruct(lazy, image, stride, window=window, band_rows=5)
    computed = result.compute(scheduler="synchronous")
    assert result.dtype == computed.dtype == np.dtype(np.float64)  # native byte order
    assert same_bits(computed, quilt.reconstruct(patches, image, stride, window=window))


def test_batches_fold_each_image_in_its_own_chunks(rng):
    image, patch, stride = (13, 11), (3, 4), (2, 3)
    patches = geometry_patches(rng, 2, image, patch, stride, np.float32, batch=(2, 3))
    lazy = da.from_array(patches, chunks=(1, 2, 5, 2, 3, 4))
    result = qdask.fold(lazy, image, stride, band_rows=4)
    assert result.shape == (2, 3, 2, *image)
    assert result.chunks[:3] == ((1, 1), (1, 1, 1), (2,))
    assert same_bits(result.compute(scheduler="synchronous"), quilt.fold(patches, image, stride))


def test_an_empty_batch_gives_an_empty_result():
    lazy = da.zeros((0, 8, 1, 2, 2), chunks=(1, 5, 1, 2, 2))
    result = qdask.fold(lazy, (4, 5), stride=(2, 1))
    assert result.shape == (0, 1, 4, 5)
    assert result.compute(scheduler="synchronous").shape == (0, 1, 4, 5)


# (id, patches shape, their chunks, dtype): batches with no image, in any position, of either
# dtype and byte order, also with the patches split into several blocks.
EMPTY_BATCHES = [
    ("first axis 0", (0, 49, 2, 4, 4), (1, 10, -1, -1, -1), np.float64),
    ("first axis 0, float32", (0, 49, 2, 4, 4), (1, 49, -1, -1, -1), np.float32),
    ("second axis 0", (3, 0, 49, 2, 4, 4), (1, 1, 10, -1, -1, -1), np.float64),
    ("first of two axes 0", (0, 3, 49, 2, 4, 4), (1, 1, 10, -1, -1, -1), np.float32),
    ("big-endian", (0, 49, 2, 4, 4), (1, 10, -1, -1, -1), np.dtype(">f8")),
    ("split along C, ph and pw", (0, 49, 2, 4, 4), (1, 7, 1, 2, 3), np.float64),
]


@pytest.mark.parametrize("function", ["fold", "reconstruct"])
@pytest.mark.parametrize(
    "shape, chunks, dtype", [case[1:] for case in EMPTY_BATCHES], ids=[case[0] for case in EMPTY_BATCHES]
)
def test_empty_batches_give_what_quilt_gives(function, shape, chunks, dtype):
    values = np.zeros(shape, dtype)
    expected = getattr(quilt, function)(values, (16, 16), 2)
    result = getattr(qdask, function)(da.from_array(values, chunks=chunks), (16, 16), 2)
    assert (result.shape, result.dtype) == (expected.shape, expected.dtype)
    computed = result.compute(scheduler="threads")
    assert (computed.shape, computed.dtype) == (expected.shape, expected.dtype)


@pytest.mark.parametrize("function", ["fold", "reconstruct"])
def test_a_window_that_overflows_the_patches_dtype_warns_at_the_callers_line(rng, function):
    patches = geometry_patches(rng, 1, (9, 11), (3, 3), (2, 2), np.float32)
    window = np.ones((3, 3))
    window[1, 1] = 1e300  # beyond float32: inf in the window the patches are folded with
    lazy = da.from_array(patches, chunks=(7, -1, -1, -1))
    with pytest.warns(RuntimeWarning, match="window") as caught:
        result = getattr(qdask, function)(lazy, (9, 11), 2, window=window)
    assert [warning.filename for warning in caught] == [__file__]
    with np.errstate(over="ignore"):
        expected = getattr(quilt, function)(patches, (9, 11), 2, window=window)
    assert same_bits(result.compute(scheduler="threads"), expected)


# ---- what each task holds ------------------------------------------------------------------


@pytest.mark.parametrize(
    "c, image, patch, stride, band_rows, chunks, window_kind",
    [case[1:] for case in GEOMETRIES[:5] + GEOMETRIES[8:9]],
    ids=[case[0] for case in GEOMETRIES[:5] + GEOMETRIES[8:9]],
)
def test_each_band_reads_only_the_patches_that_reach_it(
    rng, monkeypatch, c, image, patch, stride, band_rows, chunks, window_kind
):
    patches = geometry_patches(rng, c, image, patch, stride, np.float64)
    grid_w = grid_shape(*image, *patch, *stride)[1]
    lazy = da.from_array(patches, chunks=(l_chunks(len(patches), chunks), c, *patch))
    result = qdask.fold(lazy, image, stride, band_rows=band_rows)
    bands = [(start, min(start + band_rows, image[0])) for start in range(0, image[0], band_rows)]
    wanted = [reaching_rows(image, patch, stride, *band) for band in bands]

    # The graph: a band's task depends on just the input chunks holding its grid rows' patches.
    offsets = np.cumsum((0, *lazy.chunks[0]))
    dependencies = result.__dask_graph__().get_all_dependencies()
    for number, rows in enumerate(wanted):
        needed = set()
        if rows:
            lo, hi = rows[0] * grid_w, (rows[-1] + 1) * grid_w
            needed = {
                (lazy.name, k, 0, 0, 0)
                for k in range(len(lazy.chunks[0]))
                if offsets[k] < hi and offsets[k + 1] > lo and offsets[k] < offsets[k + 1]
            }
        assert dependencies[(result.name, 0, number, 0)] == needed, (number, rows)

    # The native calls: one per band that any patch reaches, each with exactly those patches,
    # computing only the band's rows that the canvas they span holds.
    calls = []
    real = _core.fold_rows

    def spy(core_patches, out, image_size, core_stride, window, rows=None):
        calls.append((core_patches.shape, out.shape))
        real(core_patches, out, image_size, core_stride, window, rows)

    monkeypatch.setattr(_core, "fold_rows", spy)
    result.compute(scheduler="synchronous")

    def computed_rows(band, rows):
        top, canvas_rows = rows[0] * stride[0], (len(rows) - 1) * stride[0] + patch[0]
        return min(band[1] - top, canvas_rows) - max(band[0] - top, 0)

    expected = [
        ((1, len(rows) * grid_w, c, *patch), (1, c, computed_rows(band, rows), image[1]))
        for band, rows in zip(bands, wanted)
        if rows
    ]
    assert sorted(calls) == sorted(expected)  # in whatever order the scheduler ran the bands


@pytest.mark.parametrize(
    "chunk_size, image, patch, stride, dtype",
    [
        ("64KiB", (300, 50), (2, 2), (6, 6), np.float64),  # gaps: the band bounds it
        ("2MiB", (120, 80), (16, 16), (1, 1), np.float32),  # the patches bound it
        ("1KiB", (40, 300), (3, 3), (1, 1), np.float64),  # one row is already above the limit
    ],
    ids=["band-bound", "patch-bound", "one row"],
)
def test_default_band_stays_within_the_chunk_size(rng, chunk_size, image, patch, stride, dtype):
    c = 2
    patches = geometry_patches(rng, c, image, patch, stride, dtype)
    lazy = da.from_array(patches, chunks=(-1, c, *patch))
    limit = dask.utils.parse_bytes(chunk_size)
    item = np.dtype(dtype).itemsize
    grid_w = grid_shape(*image, *patch, *stride)[1]
    with dask.config.set({"array.chunk-size": chunk_size}):
        result = qdask.fold(lazy, image, stride)
    rows = result.chunks[1][0]
    assert len(result.chunks[1]) > 1
    if chunk_size == "1KiB":
        assert rows == 1
    else:
        assert rows * c * image[1] * item <= limit
        reach = max(
            len(reaching_rows(image, patch, stride, start, start + rows)) for start in range(image[0] - rows + 1)
        )
        assert reach * grid_w * c * patch[0] * patch[1] * item <= 4 * limit
    assert same_bits(result.compute(scheduler="synchronous"), quilt.fold(patches, image, stride))


# ---- arguments -----------------------------------------------------------------------------

IMAGE, PATCH, STRIDE, C = (9, 11), (3, 3), (2, 2), 2  # a 4 x 5 grid: 20 patches


@pytest.fixture
def poisoned():
    """A lazy (20, 2, 3, 3) array whose computation fails: a call that raises before touching it
    proves it was never computed."""

    def poison():
        raise AssertionError("the patches were computed")

    def make(shape=(20, C, *PATCH), dtype=np.float64):
        return da.from_delayed(dask.delayed(poison)(), shape, dtype)

    return make


# (id, arguments changed from a valid call, the functions that take them)
SHARED_ERRORS = [
    ("one patch short", dict(shape=(19, C, *PATCH)), ("fold", "reconstruct")),
    ("3-D patches", dict(shape=(20, C, 3)), ("fold", "reconstruct")),
    ("integer patches", dict(dtype=np.int32), ("fold", "reconstruct")),
    ("float128 patches", dict(dtype=np.longdouble), ("fold", "reconstruct")),
    ("patch taller than the image", dict(image_size=(2, 11)), ("fold", "reconstruct")),
    ("image size of one value", dict(image_size=(9,)), ("fold", "reconstruct")),
    ("stride 0", dict(stride=0), ("fold", "reconstruct")),
    ("fractional stride", dict(stride=1.5), ("fold", "reconstruct")),
    ("window of the wrong shape", dict(window=np.ones((3, 2))), ("fold", "reconstruct")),
    ("complex window", dict(window=np.ones(PATCH, complex)), ("fold", "reconstruct")),
    ("no patch channels", dict(shape=(20, 0, *PATCH)), ("fold", "reconstruct")),
    ("text fill", dict(fill="zero"), ("reconstruct",)),
]


@pytest.mark.parametrize(
    "function, changes",
    [(function, case[1]) for case in SHARED_ERRORS for function in case[2]],
    ids=[f"{function}-{case[0]}" for case in SHARED_ERRORS for function in case[2]],
)
def test_errors_are_quilts_own_and_raised_before_any_compute(poisoned, function, changes):
    arguments = dict(image_size=IMAGE, stride=STRIDE, window=None)
    shape, dtype = changes.get("shape", (20, C, *PATCH)), changes.get("dtype", np.float64)
    arguments.update({k: v for k, v in changes.items() if k not in ("shape", "dtype")})
    with pytest.raises((TypeError, ValueError)) as in_memory:
        getattr(quilt, function)(np.zeros(shape, dtype), **arguments)
    with pytest.raises(type(in_memory.value)) as lazy:
        getattr(qdask, function)(poisoned(shape, dtype), **arguments)
    assert lazy.value.args == in_memory.value.args


def test_building_the_graph_computes_nothing(poisoned):
    window = np.ones(PATCH)
    for function in (qdask.fold, qdask.reconstruct):
        result = function(poisoned(), IMAGE, STRIDE, window=window, band_rows=3)
        assert result.shape == (C, *IMAGE) and result.chunks[1] == (3, 3, 3)
        with pytest.raises(AssertionError, match="the patches were computed"):
            result.compute(scheduler="synchronous")


# (id, patches (None: the poisoned array), other arguments, exception, message)
DASK_ERRORS = [
    (
        "a NumPy array",
        np.zeros((20, C, *PATCH)),
        {},
        TypeError,
        "patches: expected a dask.array.Array, got ndarray; for an array in memory use "
        "quilt.fold, or wrap it with dask.array.from_array(patches, chunks=...)",
    ),
    ("band_rows 0", None, dict(band_rows=0), ValueError, "band_rows: expected a positive int, got 0"),
    ("band_rows text", None, dict(band_rows="64"), TypeError, "band_rows: expected an int, got '64'"),
    ("band_rows True", None, dict(band_rows=True), TypeError, "band_rows: expected an int, got True"),
]


@pytest.mark.parametrize("function", ["fold", "reconstruct"])
@pytest.mark.parametrize(
    "patches, changes, expected, message", [case[1:] for case in DASK_ERRORS], ids=[case[0] for case in DASK_ERRORS]
)
def test_dask_specific_errors(poisoned, function, patches, changes, expected, message):
    given = poisoned() if patches is None else patches
    with pytest.raises(expected) as info:
        getattr(qdask, function)(given, IMAGE, STRIDE, **changes)
    assert info.value.args == (message,)


@pytest.mark.parametrize("function", ["fold", "reconstruct"])
def test_half_precision_patches_are_told_to_convert(poisoned, function):
    # In memory they are widened on the fly; the bands of a lazy array are not.
    with pytest.raises(TypeError) as info:
        getattr(qdask, function)(poisoned((20, C, *PATCH), np.float16), IMAGE, STRIDE)
    assert info.value.args == (
        "patches: expected float32 or float64 elements, got float16; "
        "convert it first, e.g. patches.astype(numpy.float32)",
    )


def test_unknown_chunk_sizes_are_refused(rng):
    patches = da.from_array(geometry_patches(rng, C, IMAGE, PATCH, STRIDE, np.float64), chunks=(6, -1, -1, -1))
    selected = patches[da.ones(20, dtype=bool, chunks=6)]  # 20 patches, but dask cannot know
    with pytest.raises(ValueError) as info:
        qdask.fold(selected, IMAGE, STRIDE)
    assert info.value.args == (
        "patches: the chunk sizes are unknown (shape (nan, 2, 3, 3)), as after boolean indexing; "
        "call patches.compute_chunk_sizes() first",
    )
    selected.compute_chunk_sizes()
    assert same_bits(
        qdask.fold(selected, IMAGE, STRIDE).compute(scheduler="synchronous"),
        quilt.fold(patches.compute(), IMAGE, STRIDE),
    )


def test_quilt_does_not_import_dask_and_quilt_dask_says_how_to_get_it():
    proc = run_python(
        "import sys\n"
        "import quilt\n"
        "assert not [m for m in sys.modules if m == 'dask' or m.startswith('dask.')]\n"
        "sys.modules['dask'] = None  # as if it were not installed\n"
        "try:\n"
        "    import quilt.dask\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    assert proc.returncode == 0, proc.stderr
    assert "pip install 'quilt-fold[dask]'" in proc.stdout


# ---- a real cluster, Zarr at both ends -----------------------------------------------------


@pytest.mark.no_sanitizer("the workers' resident memory holds the sanitizer's quarantine and shadow memory")
def test_cluster_through_zarr_is_bit_identical_with_memory_bounded_by_the_band(tmp_path):
    distributed = pytest.importorskip("distributed")
    zarr = pytest.importorskip("zarr")
    import _quilt_native

    c, image, patch, stride, band_rows = 1, (4096, 4096), (16, 16), (8, 8), 64
    grid_h, grid_w = grid_shape(*image, *patch, *stride)
    dtype = np.dtype(np.float32)
    patches = np.random.default_rng(5).random((grid_h * grid_w, c, *patch), dtype=dtype)
    window = quilt.window("hann", patch, dtype)
    source = zarr.create_array(
        str(tmp_path / "patches.zarr"),
        shape=patches.shape,
        chunks=(8 * grid_w, c, *patch),
        dtype=dtype,
        compressors=None,
    )
    source[:] = patches
    expected = quilt.reconstruct(patches, image, stride, window=window)

    def memory(reset):
        """(current, peak) resident bytes of the calling worker process. Defined here, so that it
        travels to the workers by value rather than as a reference to this test module.
        With `reset`, the peak is first set back to the current size (Linux's clear_refs), so
        that it counts from now on; ru_maxrss, the peak since the process started, otherwise."""
        import resource

        if reset:
            try:
                with open("/proc/self/clear_refs", "w") as f:
                    f.write("5")
            except OSError:
                pass
        values = {"VmHWM": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024}
        with open("/proc/self/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM"):
                    values[key] = int(rest.split()[0]) * 1024
        return values["VmRSS"], values["VmHWM"]

    # The workers import quilt and _quilt_native from where this process did, and compute on one
    # native thread each (two workers share the two cores of a small machine).
    env = {"PYTHONPATH": worker_python_path(), "QUILT_NUM_THREADS": "1"}
    with (
        distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            env=env,
            silence_logs=logging.ERROR,
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        modules = client.run(lambda: (__import__("quilt").__file__, __import__("_quilt_native").__file__))
        assert set(modules.values()) == {(quilt.__file__, _quilt_native.__file__)}
        before = client.run(memory, True)
        lazy = qdask.reconstruct(
            da.from_zarr(str(tmp_path / "patches.zarr")), image, stride, window=window, band_rows=band_rows
        )
        lazy.to_zarr(str(tmp_path / "image.zarr"))
        after = client.run(memory, False)

    stored = zarr.open_array(str(tmp_path / "image.zarr"), mode="r")
    assert stored.chunks == (c, band_rows, image[1])
    assert same_bits(stored[:], expected)

    # What one task holds: its patches (twice, when they come from several chunks), its canvas,
    # the canvas's weights and its band.
    reach = (band_rows + patch[0] - 2) // stride[0] + 1
    canvas_rows = (reach - 1) * stride[0] + patch[0]
    task = dtype.itemsize * (
        2 * reach * grid_w * c * patch[0] * patch[1] + (2 * canvas_rows + band_rows) * c * image[1]
    )
    bound = 4 * task + 64 * 2**20  # a few tasks' data in flight, and the interpreter's own
    growth = {worker: after[worker][1] - before[worker][0] for worker in after}
    print(
        f"\npatches {patches.nbytes / 2**20:.0f} MiB; one task ~{task / 2**20:.1f} MiB; "
        "peak growth per worker: "
        + ", ".join(f"{value / 2**20:.1f} MiB" for value in growth.values())
        + f" (bound {bound / 2**20:.0f} MiB)"
    )
    assert bound < patches.nbytes / 2
    assert all(value < bound for value in growth.values()), growth


# (id, C, image, patch, stride, band_rows, chunks along L)
SIGNALS_AND_VOLUMES = [
    ("signal", 2, (61,), (8,), (3,), 7, 5),
    ("signal, gaps", 1, (40,), (4,), (6,), 3, 2),
    ("volume, planes reach several bands", 1, (14, 9, 10), (4, 3, 5), (3, 2, 2), 2, 13),
    ("volume, one band", 2, (8, 7, 6), (3, 3, 3), (2, 2, 2), None, 11),
    ("volume, gaps between slabs", 1, (15, 6, 7), (3, 2, 4), (5, 2, 3), 4, 7),
]


@pytest.mark.parametrize(
    "c, image, patch, stride, band_rows, chunks",
    [case[1:] for case in SIGNALS_AND_VOLUMES],
    ids=[case[0] for case in SIGNALS_AND_VOLUMES],
)
def test_signals_and_volumes_in_bands_equal_the_whole_fold(rng, c, image, patch, stride, band_rows, chunks):
    grid = [(n - p) // s + 1 for n, p, s in zip(image, patch, stride)]
    patches = rng.standard_normal((int(np.prod(grid)), c, *patch))
    window = quilt.window("hann", patch)
    lazy = da.from_array(patches, chunks=(chunks, *(-1,) * (len(patch) + 1)))
    folded = qdask.fold(lazy, image, stride, window=window, band_rows=band_rows)
    rebuilt = qdask.reconstruct(lazy, image, stride, window=window, band_rows=band_rows, fill=np.nan)
    rows = band_rows or image[0]
    # Bands along the first axis (rows of a signal, planes of a volume), whole along the others.
    assert folded.chunks[1:] == (
        tuple(min(rows, image[0] - first) for first in range(0, image[0], rows)),
        *((extent,) for extent in image[1:]),
    )
    with dask.config.set(scheduler="threads"):
        assert same_bits(folded.compute(), quilt.fold(patches, image, stride, window=window))
        assert same_bits(rebuilt.compute(), quilt.reconstruct(patches, image, stride, window=window, fill=np.nan))
