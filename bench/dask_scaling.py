"""Benchmarks quilt.dask on a local Dask cluster through Zarr against quilt on one machine, and
prints markdown tables.

    .venv/bin/python -m bench.dask_scaling [--quick] [--cases fold,sliding] [--workers 1,2,4]
        [--threads N] [--band-rows N] [--sliding-band-rows N] [--json PATH]

The fold: the tiled inference of a large image put back together, patches of 16 x 16 at stride
8 with a Hann window, float32, on 1 x 8192 x 8192 (1.07 GB of patches; --quick: 2048 x 2048, 67
MB). The patches are written once to a Zarr store under build/ (uncompressed, in chunks of 8 grid
rows) and every run reads them from there:

- quilt.fold on one machine, in a fresh process with all threads: the Zarr store read into
  memory, the fold timed on its own (median of repeated calls) and with the read and the write of
  the result to Zarr; its memory is that process's peak resident size.
- quilt.dask with Dask's threaded scheduler in a fresh process: Zarr to Zarr, peak of the process.
- quilt.dask on a LocalCluster of N worker processes (one Dask thread each, the processors
  shared out among their native pools), Zarr to Zarr; memory is the largest peak of one worker
  during the timed run.

Throughput is MB (10^6 bytes) of patches per second. Every output's SHA-256 is compared with
quilt.fold's.

The sliding window: a predictor run over a large image and its outputs put back, 1 x 8192 x 8192
float32 in Zarr chunks of 256 x 256 (--quick: 1 x 2048 x 2048, 256 x 256 chunks), patches of 256
x 256 at stride 128 (--quick: 64 x 64 at 32: the same grid of 63 x 63 patches), a Gaussian
window, batches of 64; the predictor is a cheap NumPy stand-in for a model (a 3 x 3 box filter
and two affine maps of it, two output channels), so what is timed is mostly quilt and Dask.

- quilt.sliding_window on one machine, in a fresh process with all threads: the image read from
  Zarr into memory first, the call timed alone; its result is the reference.
- quilt.dask.sliding_window with the threaded scheduler (fresh process) and on a LocalCluster of
  N processes, Zarr to Zarr with to_zarr, at quilt.dask's default band height unless
  --sliding-band-rows says otherwise.

Every run's result is compared with the reference by SHA-256. The patches the predictor sees are
counted twice, independently: by the predictor itself, into a file per process and thread in a
directory of its own (the only count that adds up across worker processes), and from the bands
quilt.dask plans (quilt._sliding.band_plans and the batches that hold each band's patches). The
share run twice is the runs beyond the grid's patches (the probe quilt.dask makes on the client,
one patch, counted apart) over the grid's patches; the planned share is also given for other band
heights, and the smallest height that keeps it within 15 %.

Results go to bench/results/<date>-<host>-dask.json (-dask-quick.json for --quick; a later run
the same day adds -2, -3, ...).
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import datetime
import hashlib
import json
import logging
import math
import os
import platform
import resource
import statistics
import sys
import tempfile
import time

import numpy as np

from bench import shapes, timing
from bench.harness import BUILD, ROOT
from bench.harness import log as harness_log
from bench.machine import build_description, default_thread_count, machine_description, quilt_version
from bench.results import SCHEMA, default_results_path, write_results
from bench.tables import fmt_time, table_head
from bench.workers import run_module

SEED = 20261221
CHUNK_GRID_ROWS = 8  # grid rows of patches per Zarr chunk of the input


@dataclasses.dataclass(frozen=True)
class Case(shapes.Shape):
    """A fold case of the fold benchmarks' kind, with the band height quilt.dask folds it in."""

    band_rows: int  # the bench's band height; quilt.dask's default is printed beside it

    @property
    def patches_shape(self) -> tuple[int, int, int, int]:
        return self.l, self.c, self.ph, self.pw

    @property
    def patch_bytes(self) -> int:
        return self.patch_elements * self.itemsize

    @property
    def image_bytes(self) -> int:
        return self.out_elements * self.itemsize

    def geometry(self) -> dict[str, int]:
        """The sizes the results record for the case."""
        return {name: getattr(self, name) for name in ("c", "h", "w", "ph", "pw", "sh", "sw", "band_rows")}


TILED_INFERENCE = "tiled inference of a large image through Zarr"
CASES = {
    "full": Case("dask", 1, 8192, 8192, 16, 16, 8, 8, "f32", True, TILED_INFERENCE, band_rows=256),
    "quick": Case("dask-quick", 1, 2048, 2048, 16, 16, 8, 8, "f32", True, TILED_INFERENCE, band_rows=128),
}
REPEATS = {"full": 3, "quick": 1}  # timed runs of each Dask configuration, after one warm-up
DASK_THREADS = 4  # threads of the threaded scheduler


def log(message: str) -> None:
    harness_log(message, "bench-dask")


def cluster_env(native_threads: int) -> dict[str, str]:
    """The environment of a LocalCluster's worker processes: quilt and _quilt_native from where
    this process imports them, this package (what they unpickle refers to it) and the native pool
    of each worker."""
    import _quilt_native
    import quilt

    paths = [
        os.path.dirname(os.path.dirname(quilt.__file__)),
        os.path.dirname(_quilt_native.__file__),
        ROOT,
        os.environ.get("PYTHONPATH", ""),
    ]
    return {"PYTHONPATH": os.pathsep.join(p for p in paths if p), "QUILT_NUM_THREADS": str(native_threads)}


def cluster_native_threads(workers: int, all_threads: int) -> int:
    """The native pool of each of a LocalCluster's `workers`: the processors shared out."""
    return max(1, all_threads // workers)


@contextlib.contextmanager
def local_cluster(workers: int, native_threads: int):
    """A client of a LocalCluster of `workers` processes on this machine, one Dask thread each
    (the processors go to the native pools instead), each pool of `native_threads`."""
    import distributed

    with (
        distributed.LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            env=cluster_env(native_threads),
            silence_logs=logging.ERROR,
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        yield client


def window(case: Case) -> np.ndarray:
    import quilt

    return quilt.window("hann", (case.ph, case.pw), np.float32)


def lazy_fold(case: Case, data: str):
    """quilt.dask's fold of the case, in bands of the case's height, from the patches in Zarr."""
    import dask.array as da

    import quilt.dask

    return quilt.dask.fold(
        da.from_zarr(os.path.join(data, "patches.zarr")),
        (case.h, case.w),
        (case.sh, case.sw),
        window=window(case),
        band_rows=case.band_rows,
    )


def peak_rss() -> int:
    """This process's peak resident bytes: since the last reset_peak, where Linux allows one."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def reset_peak() -> int:
    """Sets the peak back to the current resident size (Linux's clear_refs); returns that."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def zarr_sha256(path: str, band_rows: int) -> str:
    """SHA-256 of the stored (C, h, w) array's bytes in C order, read a band at a time."""
    import zarr

    array = zarr.open_array(path, mode="r")
    digest = hashlib.sha256()
    for channel in range(array.shape[0]):
        for row in range(0, array.shape[1], band_rows):
            digest.update(np.ascontiguousarray(array[channel, row : row + band_rows]).data)
    return digest.hexdigest()


# ---------------------------------------------------------------------------------------------
# The data


def write_patches(case: Case, path: str) -> None:
    """The patches in a Zarr store, a chunk at a time from seeded generators: the same data on
    every run, and never all of it in this process."""
    import zarr

    grid_w = case.grid[1]
    count = case.patches_shape[0]
    chunk = CHUNK_GRID_ROWS * grid_w
    store = zarr.create_array(
        path, shape=case.patches_shape, dtype=np.float32, chunks=(chunk, *case.patches_shape[1:]), compressors=None
    )
    for index, start in enumerate(range(0, count, chunk)):
        stop = min(start + chunk, count)
        rng = np.random.default_rng([SEED, index])
        store[start:stop] = rng.random((stop - start, *case.patches_shape[1:]), np.float32)


# ---------------------------------------------------------------------------------------------
# The runs in fresh processes (this script with --run)


def run_single(case: Case, data: str, profile: str) -> dict:
    """quilt.fold in this process: read the store, fold (timed alone), write the result."""
    import zarr

    import quilt

    t0 = time.perf_counter()
    patches = zarr.open_array(os.path.join(data, "patches.zarr"), mode="r")[:]
    read_s = time.perf_counter() - t0
    win = window(case)
    out = np.empty((case.c, case.h, case.w), np.float32)
    fold = timing.measure(
        lambda: quilt.fold(patches, (case.h, case.w), (case.sh, case.sw), window=win, out=out), profile, min_reps=3
    )
    t0 = time.perf_counter()
    target = zarr.create_array(
        os.path.join(data, "single.zarr"),
        shape=out.shape,
        dtype=out.dtype,
        chunks=(case.c, case.band_rows, case.w),
        compressors=None,
        overwrite=True,
    )
    target[:] = out
    write_s = time.perf_counter() - t0
    return {
        "read_s": read_s,
        "fold": fold,
        "write_s": write_s,
        "output_sha256": hashlib.sha256(out.data).hexdigest(),
        "peak_rss": peak_rss(),
    }


def run_threads(case: Case, data: str, repeats: int, dask_threads: int) -> dict:
    """quilt.dask with Dask's threaded scheduler in this process, Zarr to Zarr. Every band's
    native call already uses all the processors; a few Dask threads overlap the Zarr reads and
    writes with it, while each more thread holds one more task's data."""
    import dask

    lazy = lazy_fold(case, data)
    out = os.path.join(data, "threads.zarr")
    times = []
    with dask.config.set(scheduler="threads", num_workers=dask_threads):
        for attempt in range(repeats + 1):
            t0 = time.perf_counter()
            lazy.to_zarr(out, overwrite=True, compressors=None)
            if attempt:  # the first run warms up
                times.append(time.perf_counter() - t0)
    return {
        "times_s": times,
        "median_s": statistics.median(times),
        "peak_rss": peak_rss(),
        "dask_threads": dask_threads,
    }


def worker_main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--run", choices=["single", "threads", "sliding-memory", "sliding-threads"], required=True)
    parser.add_argument("--profile", choices=["full", "quick"], required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--dask-threads", type=int, default=DASK_THREADS)
    parser.add_argument("--sliding-band-rows", type=int)
    args = parser.parse_args(argv)
    case = CASES[args.profile]
    sliding = SLIDING_CASES[args.profile]
    repeats = REPEATS[args.profile]
    if args.run == "single":
        doc = run_single(case, args.data, args.profile)
    elif args.run == "threads":
        doc = run_threads(case, args.data, repeats, args.dask_threads)
    elif args.run == "sliding-memory":
        doc = run_sliding_memory(sliding, args.data, repeats)
    else:
        doc = run_sliding_threads(sliding, args.data, repeats, args.dask_threads, args.sliding_band_rows)
    with open(args.out, "w") as f:
        json.dump(doc, f)
    return 0


def in_fresh_process(
    kind: str,
    profile: str,
    data: str,
    threads: int,
    dask_threads: int = DASK_THREADS,
    sliding_band_rows: int | None = None,
) -> dict:
    out = os.path.join(data, f"{kind}.json")
    cmd = [
        sys.executable,
        "-m",
        "bench.dask_scaling",
        "--run",
        kind,
        "--profile",
        profile,
        "--data",
        data,
        "--out",
        out,
        "--dask-threads",
        str(dask_threads),
    ]
    if sliding_band_rows is not None:
        cmd += ["--sliding-band-rows", str(sliding_band_rows)]
    proc = run_module(cmd, {"QUILT_NUM_THREADS": str(threads)})
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited with {proc.returncode}")
    with open(out) as f:
        return json.load(f)


# ---------------------------------------------------------------------------------------------
# The cluster (in this process; the workers are separate processes)


def run_cluster(case: Case, data: str, workers: int, all_threads: int, repeats: int) -> dict:
    native_threads = cluster_native_threads(workers, all_threads)
    out = os.path.join(data, f"cluster-{workers}.zarr")
    times, peaks, rests = [], [], []
    with local_cluster(workers, native_threads) as client:
        lazy = lazy_fold(case, data)
        for attempt in range(repeats + 1):
            rest = client.run(reset_peak)
            t0 = time.perf_counter()
            lazy.to_zarr(out, overwrite=True, compressors=None)
            elapsed = time.perf_counter() - t0
            if attempt:  # the first run warms up
                times.append(elapsed)
                peaks.append(max(client.run(peak_rss).values()))
                rests.append(max(rest.values()))
    return {
        "workers": workers,
        "native_threads": native_threads,
        "times_s": times,
        "median_s": statistics.median(times),
        "peak_rss_per_worker": max(peaks),
        "rest_rss_per_worker": max(rests),
        "output_sha256": zarr_sha256(out, case.band_rows),
    }


# ---------------------------------------------------------------------------------------------
# The sliding window


@dataclasses.dataclass(frozen=True)
class SlidingCase:
    h: int
    w: int
    patch: int
    stride: int
    chunk: int  # rows and columns of a Zarr chunk of the image
    batch_size: int = 64
    out_channels: int = 2

    @property
    def grid(self) -> tuple[int, int]:
        return (self.h - self.patch) // self.stride + 1, (self.w - self.patch) // self.stride + 1

    @property
    def patch_count(self) -> int:
        return self.grid[0] * self.grid[1]

    @property
    def image_bytes(self) -> int:
        return self.h * self.w * 4

    def describe(self) -> str:
        return (
            f"1×{self.h}×{self.w} f32 in Zarr chunks of {self.chunk}×{self.chunk}, "
            f"{self.patch}×{self.patch} patches at stride {self.stride} (a "
            f"{self.grid[0]}×{self.grid[1]} grid), Gaussian window, batches of "
            f"{self.batch_size}, {self.out_channels} output channels"
        )


SLIDING_CASES = {
    "full": SlidingCase(8192, 8192, 256, 128, chunk=256),
    "quick": SlidingCase(2048, 2048, 64, 32, chunk=256),
}
SLIDING_GOAL = 0.15  # the most patches run twice, as a share of the grid's


def sliding_window_weights(case: SlidingCase) -> np.ndarray:
    import quilt

    return quilt.window("gaussian", (case.patch, case.patch), np.float32, sigma_scale=0.125)


class BoxPredictor:
    """A cheap stand-in for a model: each patch's 3 x 3 box filter (its edge pixels repeated),
    and `channels` affine maps of that, float32, the same bits in any process. With
    `count_dir`, it adds the size of every batch it sees to a file of its own process and
    thread there: the files of all processes, summed, are the patches run."""

    def __init__(self, channels: int, count_dir: str | None = None):
        self.scales = np.linspace(0.5, 2.0, channels, dtype=np.float32)[None, :, None, None]
        self.offsets = np.linspace(-1.0, 1.0, channels, dtype=np.float32)[None, :, None, None]
        self.count_dir = count_dir

    def __call__(self, batch: np.ndarray) -> np.ndarray:
        if self.count_dir is not None:
            import threading

            name = f"{os.getpid()}-{threading.get_ident()}"
            with open(os.path.join(self.count_dir, name), "a") as f:
                f.write(f"{len(batch)}\n")
        h, w = batch.shape[-2:]
        padded = np.pad(batch, ((0, 0), (0, 0), (1, 1), (1, 1)), mode="edge")
        box = padded[..., :h, :w].copy()
        for dy, dx in [(0, 1), (0, 2), (1, 0), (1, 1), (1, 2), (2, 0), (2, 1), (2, 2)]:
            box += padded[..., dy : dy + h, dx : dx + w]
        box *= np.float32(1 / 9)
        return box * self.scales + self.offsets


def counted(count_dir: str) -> tuple[int, int]:
    """The patches the predictor has seen under `count_dir`, and the files (process and thread
    pairs) that saw them."""
    total = files = 0
    for name in os.listdir(count_dir):
        with open(os.path.join(count_dir, name)) as f:
            total += sum(int(line) for line in f if line.strip())
        files += 1
    return total, files


def write_image(case: SlidingCase, path: str) -> None:
    """The image in a Zarr store, a band of chunks at a time from seeded generators."""
    import zarr

    store = zarr.create_array(
        path, shape=(1, case.h, case.w), dtype=np.float32, chunks=(1, case.chunk, case.chunk), compressors=None
    )
    for index, start in enumerate(range(0, case.h, case.chunk)):
        stop = min(start + case.chunk, case.h)
        rng = np.random.default_rng([SEED, 1, index])
        store[:, start:stop] = rng.random((1, stop - start, case.w), np.float32)


def lazy_sliding(case: SlidingCase, data: str, count_dir: str | None, band_rows: int | None):
    import dask.array as da

    import quilt.dask

    return quilt.dask.sliding_window(
        BoxPredictor(case.out_channels, count_dir),
        da.from_zarr(os.path.join(data, "image.zarr")),
        case.patch,
        case.stride,
        batch_size=case.batch_size,
        window=sliding_window_weights(case),
        band_rows=band_rows,
    )


def planned_runs(case: SlidingCase, band_rows: int) -> dict:
    """The patches quilt.dask's tasks run for bands of `band_rows` rows, from the bands it plans
    and the batches that hold each band's patches (the probe on the client not counted)."""
    import dask.array as da

    from quilt import _sliding

    image = da.zeros((1, case.h, case.w), dtype=np.float32, chunks=(1, case.chunk, case.w))
    call = _sliding._sliding_call(
        BoxPredictor(case.out_channels),
        image,
        case.patch,
        case.stride,
        case.batch_size,
        sliding_window_weights(case),
        0.0,
        0,
        0,
        None,
        None,
        "constant",
        0.0,
    )
    # The predictor keeps the patch's size, so its outputs' bands are the image's.
    plans = _sliding.band_plans(call, call, band_rows)
    grid_w = math.prod(call.grid.shape[1:])
    runs = [
        sum(
            stop - first
            for first, stop in _sliding._batches(
                call.grid.count, call.batch_size, plan.grid_lo * grid_w, plan.grid_hi * grid_w
            )
        )
        for plan in plans
    ]
    return {
        "band_rows": band_rows,
        "bands": len(plans),
        "runs": sum(runs),
        "runs_per_band": runs,
        "twice_share": sum(runs) / call.grid.count - 1,
    }


def band_height_sweep(case: SlidingCase, default_rows: int) -> list[dict]:
    """The planned share run twice for band heights of every multiple of the stride up to half
    the image (and the default): where the share falls within the goal, and how it falls."""
    heights = sorted({default_rows, *range(case.stride, case.h // 2 + 1, case.stride)})
    return [planned_runs(case, rows) for rows in heights]


def run_sliding_memory(case: SlidingCase, data: str, repeats: int) -> dict:
    """quilt.sliding_window in this process, the image read into memory first; the reference."""
    import zarr

    import quilt

    t0 = time.perf_counter()
    image = zarr.open_array(os.path.join(data, "image.zarr"), mode="r")[:]
    read_s = time.perf_counter() - t0
    count_dir = os.path.join(data, "counts-memory")
    os.makedirs(count_dir)
    predictor = BoxPredictor(case.out_channels, count_dir)
    weights = sliding_window_weights(case)
    times, runs, result = [], [], None
    rest = reset_peak()
    for attempt in range(repeats + 1):
        before = counted(count_dir)[0]
        t0 = time.perf_counter()
        result = quilt.sliding_window(
            predictor, image, case.patch, case.stride, batch_size=case.batch_size, window=weights
        )
        elapsed = time.perf_counter() - t0
        runs.append(counted(count_dir)[0] - before)
        if attempt:  # the first run warms up
            times.append(elapsed)
    # The predictor alone over the same batches, nothing put back: what quilt and Dask add is
    # the rest of each run's time.
    batch = np.asarray(image[None, :, : case.patch, : case.patch].repeat(case.batch_size, 0))
    plain = BoxPredictor(case.out_channels)
    full_batches, tail = divmod(case.patch_count, case.batch_size)
    t0 = time.perf_counter()
    for _ in range(full_batches):
        plain(batch)
    if tail:
        plain(batch[:tail])
    predictor_s = time.perf_counter() - t0
    return {
        "read_s": read_s,
        "times_s": times,
        "median_s": statistics.median(times),
        "predictor_s": predictor_s,
        "runs": runs,
        "peak_rss": peak_rss(),
        "rest_rss": rest,
        "output_shape": list(result.shape),
        "output_sha256": hashlib.sha256(np.ascontiguousarray(result).data).hexdigest(),
    }


def timed_dask_runs(case: SlidingCase, data: str, name: str, band_rows: int | None, repeats: int, around=None) -> dict:
    """Builds the lazy result with a counting predictor and writes it to Zarr repeats + 1 times
    (the first a warm-up); `around(attempt)` brackets each write (a context manager)."""
    count_dir = os.path.join(data, f"counts-{name}")
    os.makedirs(count_dir)
    lazy = lazy_sliding(case, data, count_dir, band_rows)
    probe = counted(count_dir)[0]
    out = os.path.join(data, f"{name}.zarr")
    times, runs, peaks = [], [], []
    for attempt in range(repeats + 1):
        before = counted(count_dir)[0]
        with around(attempt) if around else contextlib.nullcontext() as peak:
            t0 = time.perf_counter()
            lazy.to_zarr(out, overwrite=True, compressors=None)
            elapsed = time.perf_counter() - t0
        runs.append(counted(count_dir)[0] - before)
        if attempt:
            times.append(elapsed)
            if peak is not None:
                peaks.append(peak)
    return {
        "band_rows": lazy.chunks[1][0],
        "bands": len(lazy.chunks[1]),
        "probe": probe,
        "times_s": times,
        "median_s": statistics.median(times),
        "runs": runs,
        "count_files": counted(count_dir)[1],
        "peaks": peaks,
        "output_sha256": zarr_sha256(out, case.chunk),
    }


def run_sliding_threads(case: SlidingCase, data: str, repeats: int, dask_threads: int, band_rows: int | None) -> dict:
    """quilt.dask.sliding_window with the threaded scheduler in this process, Zarr to Zarr."""
    import dask

    with dask.config.set(scheduler="threads", num_workers=dask_threads):
        doc = timed_dask_runs(case, data, "sliding-threads", band_rows, repeats)
    return {**doc, "peak_rss": peak_rss(), "dask_threads": dask_threads}


def run_sliding_cluster(
    case: SlidingCase, data: str, workers: int, all_threads: int, repeats: int, band_rows: int | None
) -> dict:
    native_threads = cluster_native_threads(workers, all_threads)
    with local_cluster(workers, native_threads) as client:
        rests = []

        @contextlib.contextmanager
        def per_worker_peak(attempt: int):
            rests.append(max(client.run(reset_peak).values()))
            peak = {}
            yield peak
            peak.update({str(k): v for k, v in client.run(peak_rss).items()})

        doc = timed_dask_runs(case, data, f"sliding-cluster-{workers}", band_rows, repeats, per_worker_peak)
    peaks = [max(peak.values()) for peak in doc.pop("peaks")]
    return {
        **doc,
        "workers": workers,
        "native_threads": native_threads,
        "peak_rss_per_worker": max(peaks),
        "rest_rss_per_worker": max(rests),
    }


def sliding_report(
    case: SlidingCase,
    memory: dict,
    threads: dict,
    clusters: list[dict],
    planned: dict[int, dict],
    sweep: list[dict],
    default_rows: int,
    all_threads: int,
) -> tuple[list[str], list[str]]:
    """The tables' lines and the problems found; `planned`: planned_runs by band height."""
    reference = memory["output_sha256"]
    problems = []
    if any(runs != case.patch_count for runs in memory["runs"]):
        problems.append(
            f"sliding: quilt.sliding_window's predictor saw {memory['runs']} patches, not the grid's {case.patch_count}"
        )
    head = [
        "run",
        "processes and threads",
        "bands",
        "time",
        "peak memory",
        "patches run (counted)",
        "run twice",
        "run twice (planned)",
        "= in memory",
    ]
    lines = table_head(head)
    lines.append(
        f"| quilt.sliding_window, in memory | 1 process, {all_threads} native threads "
        f"| — | {fmt_time(memory['median_s'])} | "
        f"{fmt_bytes(memory['peak_rss'])} | {memory['runs'][-1]:,} | "
        f"{memory['runs'][-1] / case.patch_count - 1:.1%} | — | yes |"
    )
    for name, where, run, peak in dask_rows(threads, clusters, all_threads):
        same = run["output_sha256"] == reference
        share = run["runs"][-1] / case.patch_count - 1
        plan = planned[run["band_rows"]]
        lines.append(
            f"| {name} | {where} | {run['bands']} of {run['band_rows']} rows | "
            f"{fmt_time(run['median_s'])} | {peak} | "
            f"{run['runs'][-1]:,} (+{run['probe']} probe) | {share:.1%} | "
            f"{plan['twice_share']:.1%} | {'yes' if same else 'NO'} |"
        )
        if not same:
            problems.append(f"sliding: {name} ({where}): the result differs from quilt.sliding_window's")
        if len(set(run["runs"])) != 1:
            problems.append(
                f"sliding: {name} ({where}): the predictor saw {run['runs']} patches in the runs (a task run again?)"
            )
        if run["runs"][-1] != plan["runs"]:
            problems.append(
                f"sliding: {name} ({where}): the predictor saw {run['runs'][-1]} patches, the bands plan {plan['runs']}"
            )
    within = [row for row in sweep if row["twice_share"] <= SLIDING_GOAL]
    lines.append("")
    lines.append(
        f"Planned share run twice by band height (rows; {case.h} in all; quilt.dask's default here: {default_rows}):"
    )
    lines.append("")
    shown = sorted(
        {
            default_rows,
            *(r["band_rows"] for r in sweep if r["band_rows"] % (8 * case.stride) == 0),
            *([within[0]["band_rows"]] if within else []),
        }
    )
    lines.append("| band rows | bands | patches run | run twice |")
    lines.append("|---|---|---|---|")
    for row in sweep:
        if row["band_rows"] in shown:
            mark = " (default)" if row["band_rows"] == default_rows else ""
            lines.append(f"| {row['band_rows']}{mark} | {row['bands']} | {row['runs']:,} | {row['twice_share']:.1%} |")
    lines.append("")
    if within:
        lines.append(
            f"The smallest band height within {SLIDING_GOAL:.0%}: {within[0]['band_rows']}"
            f" rows ({within[0]['bands']} bands, {within[0]['twice_share']:.1%})."
        )
    else:
        lines.append(f"No band height up to half the image is within {SLIDING_GOAL:.0%}.")
    return lines, problems


# ---------------------------------------------------------------------------------------------


def dask_rows(threads: dict, clusters: list[dict], all_threads: int) -> list[tuple[str, str, dict, str]]:
    """The quilt.dask rows both reports share, the threaded run's and then each cluster's: its
    name, where it ran, its record and its peak memory as shown."""
    rows = [
        (
            "quilt.dask, threaded scheduler, Zarr → Zarr",
            f"1 process, {threads['dask_threads']} Dask threads, {all_threads} native",
            threads,
            fmt_bytes(threads["peak_rss"]),
        )
    ]
    for run in clusters:
        rows.append(
            (
                "quilt.dask, LocalCluster, Zarr → Zarr",
                f"{run['workers']} worker{'s' if run['workers'] > 1 else ''} × 1 Dask "
                f"thread, {run['native_threads']} native each",
                run,
                f"{fmt_bytes(run['peak_rss_per_worker'])} per worker ({fmt_bytes(run['rest_rss_per_worker'])} at rest)",
            )
        )
    return rows


def fmt_bytes(count: int) -> str:
    return f"{count / 2**30:.2f} GiB" if count >= 2**30 else f"{count / 2**20:.0f} MiB"


def fmt_rate(byte_count: int, seconds: float) -> str:
    return f"{byte_count / seconds / 1e6:,.0f}"


def fold_case(
    case: Case, profile: str, all_threads: int, worker_counts: list[int]
) -> tuple[list[str], list[str], dict]:
    """Runs the fold's case: the lines it prints, its problems and its part of the results."""
    import dask.array as da

    import quilt.dask

    repeats = REPEATS[profile]
    default_band = quilt.dask.fold(
        da.zeros(case.patches_shape, dtype=np.float32, chunks=(-1, -1, -1, -1)), (case.h, case.w), (case.sh, case.sw)
    ).chunks[1][0]
    log(
        f"fold: {case.describe()}, {case.patch_bytes / 1e6:,.0f} MB of patches; bands of "
        f"{case.band_rows} rows (quilt.dask's default here: {default_band}); clusters of "
        f"{worker_counts} workers"
    )

    with tempfile.TemporaryDirectory(prefix="bench-dask-", dir=BUILD) as data:
        log("writing the patches to Zarr")
        write_patches(case, os.path.join(data, "patches.zarr"))
        log(f"quilt.fold on one machine, {all_threads} threads")
        single = in_fresh_process("single", profile, data, all_threads)
        dask_threads = min(DASK_THREADS, all_threads)
        log(f"quilt.dask, threaded scheduler, {dask_threads} Dask threads, {all_threads} native")
        threads = in_fresh_process("threads", profile, data, all_threads, dask_threads)
        threads["output_sha256"] = zarr_sha256(os.path.join(data, "threads.zarr"), case.band_rows)
        clusters = []
        for workers in worker_counts:
            log(f"quilt.dask, LocalCluster of {workers} worker(s)")
            clusters.append(run_cluster(case, data, workers, all_threads, repeats))

    reference = single["output_sha256"]
    fold_s = single["fold"]["median_s"]
    end_to_end_s = single["read_s"] + fold_s + single["write_s"]
    rows = [
        (
            "quilt.fold, in memory (fold alone)",
            f"1 process, {all_threads} native threads",
            fold_s,
            fmt_bytes(single["peak_rss"]),
            True,
        ),
        (
            "quilt.fold, Zarr → memory → Zarr",
            f"1 process, {all_threads} native threads",
            end_to_end_s,
            fmt_bytes(single["peak_rss"]),
            True,
        ),
    ]
    rows += [
        (name, where, run["median_s"], peak, run["output_sha256"] == reference)
        for name, where, run, peak in dask_rows(threads, clusters, all_threads)
    ]

    head = ["run", "processes and threads", "time", "MB/s of patches", "peak memory", "= quilt.fold"]
    lines = table_head(head)
    for name, where, seconds, peak, same in rows:
        lines.append(
            f"| {name} | {where} | {fmt_time(seconds)} | "
            f"{fmt_rate(case.patch_bytes, seconds)} | {peak} | "
            f"{'yes' if same else 'NO'} |"
        )
    lines += [
        "",
        f"Case: {case.describe()}: {case.patch_bytes / 1e6:,.0f} MB of patches in "
        f"Zarr chunks of {CHUNK_GRID_ROWS} grid rows, {case.image_bytes / 2**20:,.0f} MiB "
        f"of image in bands of {case.band_rows} rows. Dask times are medians of {repeats} "
        f"run(s) after a warm-up; the fold alone is the median of "
        f"{single['fold']['samples']} calls. Peak memory: the process's peak resident "
        "size, or the largest peak of one worker (and its size before the run: the "
        "interpreter, Dask and Zarr).",
    ]
    problems = [f"fold: {name}: the output differs from quilt.fold's" for name, *_, same in rows if not same]
    part = {
        "case": {
            **case.geometry(),
            "dtype": "f32",
            "window": "hann",
            "patch_bytes": case.patch_bytes,
            "image_bytes": case.image_bytes,
            "input_chunk_grid_rows": CHUNK_GRID_ROWS,
            "default_band_rows": default_band,
        },
        "single": {
            **single,
            "end_to_end_s": end_to_end_s,
            "fold_mb_per_s": case.patch_bytes / fold_s / 1e6,
            "end_to_end_mb_per_s": case.patch_bytes / end_to_end_s / 1e6,
        },
        "threads": {
            **threads,
            "mb_per_s": case.patch_bytes / threads["median_s"] / 1e6,
            "same_as_fold": threads["output_sha256"] == reference,
        },
        "clusters": [
            {
                **run,
                "mb_per_s": case.patch_bytes / run["median_s"] / 1e6,
                "same_as_fold": run["output_sha256"] == reference,
            }
            for run in clusters
        ],
    }
    return lines, problems, part


def sliding_case(
    case: SlidingCase, profile: str, all_threads: int, worker_counts: list[int], band_rows: int | None
) -> tuple[list[str], list[str], dict]:
    """Runs the sliding window's case: the lines it prints, its problems and its part of the
    results."""
    repeats = REPEATS[profile]
    with tempfile.TemporaryDirectory(prefix="bench-dask-sliding-", dir=BUILD) as data:
        log(f"sliding window: {case.describe()}; writing the image to Zarr")
        write_image(case, os.path.join(data, "image.zarr"))
        default_rows = lazy_sliding(case, data, None, None).chunks[1][0]
        rows = default_rows if band_rows is None else min(band_rows, case.h)
        log(f"bands of {rows} rows (quilt.dask's default here: {default_rows}); clusters of {worker_counts} workers")
        log(f"quilt.sliding_window in memory, {all_threads} threads")
        memory = in_fresh_process("sliding-memory", profile, data, all_threads)
        dask_threads = min(DASK_THREADS, all_threads)
        log(f"quilt.dask.sliding_window, threaded scheduler, {dask_threads} Dask threads, {all_threads} native")
        threads = in_fresh_process("sliding-threads", profile, data, all_threads, dask_threads, band_rows)
        clusters = []
        for workers in worker_counts:
            log(f"quilt.dask.sliding_window, LocalCluster of {workers} worker(s)")
            clusters.append(run_sliding_cluster(case, data, workers, all_threads, repeats, band_rows))
    sweep = band_height_sweep(case, default_rows)
    planned = {row["band_rows"]: row for row in sweep}
    for run in [threads, *clusters]:
        if run["band_rows"] not in planned:
            planned[run["band_rows"]] = planned_runs(case, run["band_rows"])
    table, problems = sliding_report(case, memory, threads, clusters, planned, sweep, default_rows, all_threads)
    share = planned[rows]["twice_share"]
    lines = [
        *table,
        "",
        f"Case: {case.describe()}; {case.patch_count:,} patches, "
        f"{case.image_bytes / 2**20:,.0f} MiB of image. Times are medians of {repeats} "
        f"run(s) after a warm-up; the predictor alone over the same number of patches, "
        f"nothing put back, takes {fmt_time(memory['predictor_s'])} in one "
        f"process. Patches run: counted by the predictor in every process (the probe of "
        f"one patch on the client apart); planned: from quilt.dask's bands and their "
        f"batches. Bands of {rows} rows run {share:.1%} of the patches twice: "
        + (
            f"within the goal of {SLIDING_GOAL:.0%}."
            if share <= SLIDING_GOAL
            else f"{share - SLIDING_GOAL:.1%} (points) beyond the goal of {SLIDING_GOAL:.0%}."
        ),
    ]
    part = {
        "case": {
            **dataclasses.asdict(case),
            "dtype": "f32",
            "window": "gaussian",
            "sigma_scale": 0.125,
            "patches": case.patch_count,
            "image_bytes": case.image_bytes,
            "default_band_rows": default_rows,
            "band_rows": rows,
            "goal_twice_share": SLIDING_GOAL,
        },
        "memory": memory,
        "threads": {
            **threads,
            "same_as_memory": threads["output_sha256"] == memory["output_sha256"],
            "twice_share": threads["runs"][-1] / case.patch_count - 1,
        },
        "clusters": [
            {
                **run,
                "same_as_memory": run["output_sha256"] == memory["output_sha256"],
                "twice_share": run["runs"][-1] / case.patch_count - 1,
            }
            for run in clusters
        ],
        "planned_by_band_rows": sweep,
    }
    return lines, problems, part


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if "--run" in argv:
        return worker_main(argv)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="the small cases, one timed run each")
    parser.add_argument(
        "--cases", default="fold,sliding", help="comma-separated cases to run: fold, sliding (default both)"
    )
    parser.add_argument(
        "--workers",
        help="comma-separated worker counts of the clusters "
        "(default 1,2,4 and all processors; --quick: 1,2; "
        "the sliding window: 4 and the other counts given)",
    )
    parser.add_argument(
        "--threads",
        type=int,
        help="processors to use in all (default: quilt's own default thread count, asked of the module)",
    )
    parser.add_argument("--band-rows", type=int, help="image rows per band of the fold (default: the case's)")
    parser.add_argument(
        "--sliding-band-rows", type=int, help="image rows per band of the sliding window (default: quilt.dask's)"
    )
    parser.add_argument("--json", help="where the results go (default bench/results/<date>-<host>-dask[-quick].json)")
    args = parser.parse_args(argv)

    cases = [name.strip() for name in args.cases.split(",") if name.strip()]
    if not cases or any(name not in ("fold", "sliding") for name in cases):
        parser.error(f"--cases: expected fold and/or sliding, got {args.cases!r}")
    profile = "quick" if args.quick else "full"
    case = CASES[profile]
    if args.band_rows is not None:
        if args.band_rows < 1:
            parser.error("--band-rows must be at least 1")
        case = dataclasses.replace(case, band_rows=args.band_rows)
    if args.sliding_band_rows is not None and args.sliding_band_rows < 1:
        parser.error("--sliding-band-rows must be at least 1")
    all_threads = args.threads or default_thread_count()
    if args.workers:
        worker_counts = sorted({int(n) for n in args.workers.split(",") if n.strip()})
    else:
        worker_counts = [1, 2] if args.quick else sorted({1, 2, 4, all_threads})
    if min(worker_counts) < 1 or all_threads < 1:
        parser.error("worker and thread counts must be at least 1")
    # The sliding window's goal is on four processes: they run whatever else is asked.
    sliding_workers = worker_counts if args.workers else [4]
    now = datetime.datetime.now()
    json_path = args.json or default_results_path(now, "dask", args.quick)

    import dask
    import distributed
    import zarr

    machine = machine_description()
    log(f"{machine['cpu_model']}, {all_threads} processors; cases: {', '.join(cases)}")
    os.makedirs(BUILD, exist_ok=True)
    document: dict = {
        "schema": SCHEMA,
        "date": now.isoformat(timespec="seconds"),
        "mode": profile,
        "build": build_description(),
        "machine": machine,
        "processors": all_threads,
    }
    problems: list[str] = []
    printed: list[str] = []
    if "fold" in cases:
        lines, found, part = fold_case(case, profile, all_threads, worker_counts)
        printed += ["quilt.dask.fold:", "", *lines, ""]
        problems += found
        document.update(part)  # the fold's results where they have always been
    if "sliding" in cases:
        lines, found, part = sliding_case(
            SLIDING_CASES[profile], profile, all_threads, sliding_workers, args.sliding_band_rows
        )
        printed += ["quilt.dask.sliding_window:", "", *lines, ""]
        problems += found
        document["sliding"] = part
    versions = {
        "python": platform.python_version(),
        "numpy": np.__version__,
        "quilt": quilt_version(),
        "dask": dask.__version__,
        "distributed": distributed.__version__,
        "zarr": zarr.__version__,
    }
    print("\n".join(printed))
    print(
        f"Machine: {machine['cpu_model']}, {all_threads} processors used of "
        f"{machine['affinity_count']}; Python {versions['python']}, NumPy {versions['numpy']}, "
        f"Dask {versions['dask']}, Zarr {versions['zarr']}."
    )
    for problem in problems:
        print(f"PROBLEM: {problem}")
    document["versions"] = versions
    document["problems"] = problems
    write_results(json_path, document)
    print(f"Results: {json_path}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
