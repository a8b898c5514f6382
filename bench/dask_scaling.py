"""Benchmarks quilt.dask on a local Dask cluster through Zarr against quilt.fold on one machine,
and prints a markdown table.

    .venv/bin/python bench/dask_scaling.py [--quick] [--workers 1,2,4] [--band-rows N] [--json PATH]

One case, the tiled inference of a large image: patches of 16 x 16 at stride 8 with a Hann
window, float32, on 1 x 8192 x 8192 (1.07 GB of patches; --quick: 2048 x 2048, 67 MB). The
patches are written once to a Zarr store under build/ (uncompressed, in chunks of 8 grid rows)
and every run reads them from there:

- quilt.fold on one machine, in a fresh process with all threads: the Zarr store read into
  memory, the fold timed on its own (median of repeated calls) and with the read and the write of
  the result to Zarr; its memory is that process's peak resident size.
- quilt.dask with Dask's threaded scheduler in a fresh process: Zarr to Zarr, peak of the process.
- quilt.dask on a LocalCluster of N worker processes (one Dask thread each, the processors
  shared out among their native pools), Zarr to Zarr; memory is the largest peak of one worker
  during the timed run.

Throughput is MB (10^6 bytes) of patches per second. Every output's SHA-256 is compared with
quilt.fold's. Results go to bench/results/<date>-<host>-dask.json (-dask-quick.json for --quick;
a later run the same day adds -2, -3, ...).
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import hashlib
import json
import logging
import os
import platform
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build")

sys.path.insert(0, HERE)
import run as bench_run  # noqa: E402  (the machine description and formatting of bench/run.py)
import timing  # noqa: E402

import numpy as np  # noqa: E402

SEED = 20261221
CHUNK_GRID_ROWS = 8  # grid rows of patches per Zarr chunk of the input


@dataclasses.dataclass(frozen=True)
class Case:
    c: int
    h: int
    w: int
    ph: int
    pw: int
    sh: int
    sw: int
    band_rows: int  # the bench's band height; quilt.dask's default is printed beside it

    @property
    def grid(self) -> tuple[int, int]:
        return (self.h - self.ph) // self.sh + 1, (self.w - self.pw) // self.sw + 1

    @property
    def patches_shape(self) -> tuple[int, int, int, int]:
        grid_h, grid_w = self.grid
        return grid_h * grid_w, self.c, self.ph, self.pw

    @property
    def patch_bytes(self) -> int:
        return int(np.prod(self.patches_shape)) * 4

    @property
    def image_bytes(self) -> int:
        return self.c * self.h * self.w * 4

    def describe(self) -> str:
        return f"{self.c}×{self.h}×{self.w}, {self.ph}×{self.pw}, stride {self.sh}, f32, Hann"


CASES = {
    "full": Case(1, 8192, 8192, 16, 16, 8, 8, band_rows=256),
    "quick": Case(1, 2048, 2048, 16, 16, 8, 8, band_rows=128),
}
REPEATS = {"full": 3, "quick": 1}  # timed runs of each Dask configuration, after one warm-up
DASK_THREADS = 4  # threads of the threaded scheduler


def log(message: str) -> None:
    print(f"[bench-dask] {message}", file=sys.stderr, flush=True)


def window(case: Case) -> np.ndarray:
    import quilt
    return quilt.window("hann", (case.ph, case.pw), np.float32)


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
            digest.update(np.ascontiguousarray(array[channel, row:row + band_rows]).data)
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
    store = zarr.create_array(path, shape=case.patches_shape, dtype=np.float32,
                              chunks=(chunk, *case.patches_shape[1:]), compressors=None)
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
    fold = timing.measure(lambda: quilt.fold(patches, (case.h, case.w), (case.sh, case.sw),
                                             window=win, out=out), profile, min_reps=3)
    t0 = time.perf_counter()
    target = zarr.create_array(os.path.join(data, "single.zarr"), shape=out.shape,
                               dtype=out.dtype, chunks=(case.c, case.band_rows, case.w),
                               compressors=None, overwrite=True)
    target[:] = out
    write_s = time.perf_counter() - t0
    return {"read_s": read_s, "fold": fold, "write_s": write_s,
            "output_sha256": hashlib.sha256(out.data).hexdigest(), "peak_rss": peak_rss()}


def run_threads(case: Case, data: str, repeats: int, dask_threads: int) -> dict:
    """quilt.dask with Dask's threaded scheduler in this process, Zarr to Zarr. Every band's
    native call already uses all the processors; a few Dask threads overlap the Zarr reads and
    writes with it, while each more thread holds one more task's data."""
    import dask
    import dask.array as da

    import quilt.dask
    lazy = quilt.dask.fold(da.from_zarr(os.path.join(data, "patches.zarr")), (case.h, case.w),
                           (case.sh, case.sw), window=window(case), band_rows=case.band_rows)
    out = os.path.join(data, "threads.zarr")
    times = []
    with dask.config.set(scheduler="threads", num_workers=dask_threads):
        for attempt in range(repeats + 1):
            t0 = time.perf_counter()
            lazy.to_zarr(out, overwrite=True, compressors=None)
            if attempt:  # the first run warms up
                times.append(time.perf_counter() - t0)
    return {"times_s": times, "median_s": statistics.median(times), "peak_rss": peak_rss(),
            "dask_threads": dask_threads}


def worker_main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--run", choices=["single", "threads"], required=True)
    parser.add_argument("--profile", choices=["full", "quick"], required=True)
    parser.add_argument("--data", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--dask-threads", type=int, default=DASK_THREADS)
    args = parser.parse_args(argv)
    case = CASES[args.profile]
    if args.run == "single":
        doc = run_single(case, args.data, args.profile)
    else:
        doc = run_threads(case, args.data, REPEATS[args.profile], args.dask_threads)
    with open(args.out, "w") as f:
        json.dump(doc, f)
    return 0


def in_fresh_process(kind: str, profile: str, data: str, threads: int,
                     dask_threads: int = DASK_THREADS) -> dict:
    out = os.path.join(data, f"{kind}.json")
    env = dict(os.environ, QUILT_NUM_THREADS=str(threads))
    cmd = [sys.executable, os.path.abspath(__file__), "--run", kind, "--profile", profile,
           "--data", data, "--out", out, "--dask-threads", str(dask_threads)]
    proc = subprocess.run(cmd, env=env)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited with {proc.returncode}")
    with open(out) as f:
        return json.load(f)


# ---------------------------------------------------------------------------------------------
# The cluster (in this process; the workers are separate processes)


def run_cluster(case: Case, data: str, workers: int, all_threads: int, repeats: int) -> dict:
    import dask.array as da
    import distributed

    import _quilt_native
    import quilt
    import quilt.dask
    native_threads = max(1, all_threads // workers)
    # The workers import quilt and _quilt_native from where this process did.
    paths = [os.path.dirname(os.path.dirname(quilt.__file__)),
             os.path.dirname(_quilt_native.__file__), os.environ.get("PYTHONPATH", "")]
    env = {"PYTHONPATH": os.pathsep.join(p for p in paths if p),
           "QUILT_NUM_THREADS": str(native_threads)}
    out = os.path.join(data, f"cluster-{workers}.zarr")
    times, peaks, rests = [], [], []
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None, env=env,
                                  silence_logs=logging.ERROR) as cluster, \
            distributed.Client(cluster) as client:
        lazy = quilt.dask.fold(da.from_zarr(os.path.join(data, "patches.zarr")),
                               (case.h, case.w), (case.sh, case.sw), window=window(case),
                               band_rows=case.band_rows)
        for attempt in range(repeats + 1):
            rest = client.run(reset_peak)
            t0 = time.perf_counter()
            lazy.to_zarr(out, overwrite=True, compressors=None)
            elapsed = time.perf_counter() - t0
            if attempt:  # the first run warms up
                times.append(elapsed)
                peaks.append(max(client.run(peak_rss).values()))
                rests.append(max(rest.values()))
    return {"workers": workers, "native_threads": native_threads, "times_s": times,
            "median_s": statistics.median(times), "peak_rss_per_worker": max(peaks),
            "rest_rss_per_worker": max(rests),
            "output_sha256": zarr_sha256(out, case.band_rows)}


# ---------------------------------------------------------------------------------------------


def fmt_bytes(count: int) -> str:
    return f"{count / 2**30:.2f} GiB" if count >= 2**30 else f"{count / 2**20:.0f} MiB"


def fmt_rate(byte_count: int, seconds: float) -> str:
    return f"{byte_count / seconds / 1e6:,.0f}"


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if "--run" in argv:
        return worker_main(argv)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="the small case, one timed run each")
    parser.add_argument("--workers", help="comma-separated worker counts of the clusters "
                                          "(default 1,2,4 and all processors; --quick: 1,2)")
    parser.add_argument("--threads", type=int, help="processors to use in all "
                        "(default: the affinity set lowered to the cgroup quota)")
    parser.add_argument("--band-rows", type=int, help="image rows per band (default: the case's)")
    parser.add_argument("--json", help="where the results go "
                                       "(default bench/results/<date>-<host>-dask[-quick].json)")
    args = parser.parse_args(argv)

    profile = "quick" if args.quick else "full"
    case = CASES[profile]
    if args.band_rows is not None:
        if args.band_rows < 1:
            parser.error("--band-rows must be at least 1")
        case = dataclasses.replace(case, band_rows=args.band_rows)
    all_threads = args.threads or bench_run.default_thread_count()
    if args.workers:
        worker_counts = sorted({int(n) for n in args.workers.split(",") if n.strip()})
    else:
        worker_counts = [1, 2] if args.quick else sorted({1, 2, 4, all_threads})
    if min(worker_counts) < 1 or all_threads < 1:
        parser.error("worker and thread counts must be at least 1")
    repeats = REPEATS[profile]
    now = datetime.datetime.now()
    host = socket.gethostname()
    suffix = "-quick" if args.quick else ""
    json_path = args.json or bench_run.unused_results_path(f"{now:%Y-%m-%d}-{host}-dask{suffix}")

    import dask
    import dask.array as da
    import distributed
    import zarr

    import quilt.dask
    machine = bench_run.machine_description()
    build = bench_run.build_description()
    default_band = quilt.dask.fold(da.zeros(case.patches_shape, dtype=np.float32,
                                            chunks=(-1, -1, -1, -1)),
                                   (case.h, case.w), (case.sh, case.sw)).chunks[1][0]
    log(f"{machine['cpu_model']}, {all_threads} processors; {case.describe()}, "
        f"{case.patch_bytes / 1e6:,.0f} MB of patches; bands of {case.band_rows} rows "
        f"(quilt.dask's default here: {default_band}); clusters of {worker_counts} workers")

    os.makedirs(BUILD, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="bench-dask-", dir=BUILD) as data:
        log("writing the patches to Zarr")
        write_patches(case, os.path.join(data, "patches.zarr"))
        log(f"quilt.fold on one machine, {all_threads} threads")
        single = in_fresh_process("single", profile, data, all_threads)
        dask_threads = min(DASK_THREADS, all_threads)
        log(f"quilt.dask, threaded scheduler, {dask_threads} Dask threads, {all_threads} native")
        threads = in_fresh_process("threads", profile, data, all_threads, dask_threads)
        threads["output_sha256"] = zarr_sha256(os.path.join(data, "threads.zarr"),
                                               case.band_rows)
        clusters = []
        for workers in worker_counts:
            log(f"quilt.dask, LocalCluster of {workers} worker(s)")
            clusters.append(run_cluster(case, data, workers, all_threads, repeats))

    reference = single["output_sha256"]
    fold_s = single["fold"]["median_s"]
    end_to_end_s = single["read_s"] + fold_s + single["write_s"]
    rows = [
        ("quilt.fold, in memory (fold alone)", f"1 process, {all_threads} native threads",
         fold_s, fmt_bytes(single["peak_rss"]), True),
        ("quilt.fold, Zarr → memory → Zarr", f"1 process, {all_threads} native threads",
         end_to_end_s, fmt_bytes(single["peak_rss"]), True),
        ("quilt.dask, threaded scheduler, Zarr → Zarr",
         f"1 process, {threads['dask_threads']} Dask threads, {all_threads} native",
         threads["median_s"], fmt_bytes(threads["peak_rss"]),
         threads["output_sha256"] == reference),
    ]
    for run in clusters:
        rows.append(("quilt.dask, LocalCluster, Zarr → Zarr",
                     f"{run['workers']} worker{'s' if run['workers'] > 1 else ''} × 1 Dask "
                     f"thread, {run['native_threads']} native each", run["median_s"],
                     f"{fmt_bytes(run['peak_rss_per_worker'])} per worker "
                     f"({fmt_bytes(run['rest_rss_per_worker'])} at rest)",
                     run["output_sha256"] == reference))

    head = ["run", "processes and threads", "time", "MB/s of patches", "peak memory",
            "= quilt.fold"]
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    for name, where, seconds, peak, same in rows:
        lines.append(f"| {name} | {where} | {bench_run.fmt_time(seconds)} | "
                     f"{fmt_rate(case.patch_bytes, seconds)} | {peak} | "
                     f"{'yes' if same else 'NO'} |")
    table = "\n".join(lines)
    print(table)
    print()
    print(f"Case: {case.describe()}: {case.patch_bytes / 1e6:,.0f} MB of patches in Zarr chunks "
          f"of {CHUNK_GRID_ROWS} grid rows, {case.image_bytes / 2**20:,.0f} MiB of image in "
          f"bands of {case.band_rows} rows. Dask times are medians of {repeats} run(s) after a "
          f"warm-up; the fold alone is the median of {single['fold']['samples']} calls. Peak "
          "memory: the process's peak resident size, or the largest peak of one worker (and its "
          "size before the run: the interpreter, Dask and Zarr).")
    versions = {
        "python": platform.python_version(), "numpy": np.__version__,
        "quilt": bench_run.quilt_version(), "dask": dask.__version__,
        "distributed": distributed.__version__, "zarr": zarr.__version__,
    }
    print(f"Machine: {machine['cpu_model']}, {all_threads} processors used of "
          f"{machine['affinity_count']}; Python {versions['python']}, NumPy {versions['numpy']}, "
          f"Dask {versions['dask']}, Zarr {versions['zarr']}.")
    problems = [name for name, *_, same in rows if not same]
    for name in problems:
        print(f"PROBLEM: {name}: the output differs from quilt.fold's")

    document = {
        "schema": 2,
        "date": now.isoformat(timespec="seconds"),
        "mode": profile,
        "build": build,
        "machine": machine,
        "processors": all_threads,
        "versions": versions,
        "case": {**dataclasses.asdict(case), "dtype": "f32", "window": "hann",
                 "patch_bytes": case.patch_bytes, "image_bytes": case.image_bytes,
                 "input_chunk_grid_rows": CHUNK_GRID_ROWS, "default_band_rows": default_band},
        "single": {**single, "end_to_end_s": end_to_end_s,
                   "fold_mb_per_s": case.patch_bytes / fold_s / 1e6,
                   "end_to_end_mb_per_s": case.patch_bytes / end_to_end_s / 1e6},
        "threads": {**threads, "mb_per_s": case.patch_bytes / threads["median_s"] / 1e6,
                    "same_as_fold": threads["output_sha256"] == reference},
        "clusters": [{**run, "mb_per_s": case.patch_bytes / run["median_s"] / 1e6,
                      "same_as_fold": run["output_sha256"] == reference} for run in clusters],
        "problems": problems,
    }
    os.makedirs(os.path.dirname(os.path.abspath(json_path)), exist_ok=True)
    with open(json_path, "w") as f:
        json.dump(document, f, indent=1)
        f.write("\n")
    print(f"Results: {json_path}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
