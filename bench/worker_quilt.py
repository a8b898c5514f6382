"""Times _quilt_native.fold_add, quilt.fold_columns on torch's layout (and the plain NumPy loop)
on the named cases, in one process.

Run by bench/run.py in the project's Python with QUILT_NUM_THREADS set, since the worker pool's
size is fixed when the process first computes. Writes one JSON document to --out.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time

import numpy as np

import _quilt_native
import quilt
from bench import shapes as shapes_mod
from bench import timing

# The NumPy loop is skipped when a timed prefix predicts a longer run than this.
NUMPY_LIMIT_S = {"full": 5.0, "quick": 0.5}


def quilt_call(shape: shapes_mod.Shape, patches: np.ndarray, out: np.ndarray, window: np.ndarray | None):
    args = (
        patches.ctypes.data,
        out.ctypes.data,
        shape.l,
        shape.c,
        shape.ph,
        shape.pw,
        shape.h,
        shape.w,
        shape.sh,
        shape.sw,
        None if window is None else window.ctypes.data,
        shape.dtype,
    )
    fold_add = _quilt_native.fold_add
    return lambda: fold_add(*args)


def numpy_loop(
    shape: shapes_mod.Shape,
    patches: np.ndarray,
    out: np.ndarray,
    window: np.ndarray | None,
    start: int = 0,
    stop: int | None = None,
) -> None:
    """The loop a NumPy user writes: add each (windowed) patch at its place, in patch order."""
    _, gw = shape.grid
    ph, pw, sh, sw = shape.ph, shape.pw, shape.sh, shape.sw
    for p in range(start, shape.l if stop is None else stop):
        y = (p // gw) * sh
        x = (p % gw) * sw
        if window is None:
            out[:, y : y + ph, x : x + pw] += patches[p]
        else:
            out[:, y : y + ph, x : x + pw] += patches[p] * window


def numpy_fold(shape, patches, out, window) -> None:
    out.fill(0)
    numpy_loop(shape, patches, out, window)


def time_numpy_loop(shape, patches, window, profile, reference) -> dict:
    out = np.empty((shape.c, shape.h, shape.w), dtype=shape.np_dtype)
    # Estimate the whole loop from the zeroing of the output plus a growing prefix of patches,
    # run until the prefix has taken about 50 ms (or is the whole loop).
    t0 = time.perf_counter()
    out.fill(0)
    fill_s = time.perf_counter() - t0
    done, loop_s, chunk = 0, 0.0, 1
    while done < shape.l and loop_s < 0.05:
        stop = min(shape.l, done + chunk)
        t0 = time.perf_counter()
        numpy_loop(shape, patches, out, window, done, stop)
        loop_s += time.perf_counter() - t0
        done, chunk = stop, chunk * 2
    estimate = fill_s + loop_s / done * shape.l
    limit = NUMPY_LIMIT_S[profile]
    if estimate > limit:
        return {"skipped": True, "estimate_s": estimate, "limit_s": limit}
    # A loop of seconds is repeated fewer times; the prefix has warmed it up already.
    long = estimate > 0.5
    result = timing.measure(
        lambda: numpy_fold(shape, patches, out, window), profile, warmup=0 if long else 1, min_reps=3 if long else None
    )
    result.update(skipped=False, estimate_s=estimate)
    # The loop adds in increasing patch order, quilt in decreasing order: the two may differ in
    # the last bits, which this records.
    result["max_abs_diff_vs_quilt"] = float(np.abs(out - reference).max()) if out.size else 0.0
    result["identical_to_quilt"] = bool(np.array_equal(out, reference))
    return result


def time_columns(
    shape: shapes_mod.Shape, patches: np.ndarray, window: np.ndarray | None, profile: str
) -> tuple[dict, str]:
    """quilt.fold_columns on the columns torch's fold is timed on (worker_torch.py): the same
    input, (1, c·ph·pw, l), with a window multiplied in before the timing (the fold alone, set
    against torch's fold alone). Returns the timing and the result's hash, which must be the
    fold's."""
    k = shape.c * shape.ph * shape.pw
    columns = np.ascontiguousarray(patches.reshape(shape.l, k).T)[None]
    if window is not None:
        columns *= np.tile(window.reshape(-1), shape.c).reshape(1, k, 1)
    size, kernel, stride = (shape.h, shape.w), (shape.ph, shape.pw), (shape.sh, shape.sw)

    def call():
        return quilt.fold_columns(columns, size, kernel, stride=stride)

    result = timing.measure(call, profile)
    return result, shapes_mod.sha256(call()[0])


def copy_bandwidth(probe: list[str]) -> dict:
    """One run of the copy-bandwidth program (its command line in `probe`)."""
    return json.loads(subprocess.run(probe, capture_output=True, text=True, check=True).stdout)


def run_shape(
    shape: shapes_mod.Shape, profile: str, with_numpy: bool, probe: list[str] | None = None, with_workflow: bool = True
) -> dict:
    patches = shapes_mod.make_patches(shape)
    window = shapes_mod.make_window(shape)
    out = np.empty((shape.c, shape.h, shape.w), dtype=shape.np_dtype)
    record = {"input_sha256": shapes_mod.input_hash(patches, window)}
    # The machine's copy rate right before and right after the fold's timing: a host whose
    # memory is shared moves between quiet and busy within minutes, so a limit measured at the
    # start of the run can be far from the one the case met.
    if probe:
        record["bandwidth_before"] = copy_bandwidth(probe)
    record["quilt"] = timing.measure(quilt_call(shape, patches, out, window), profile)
    if probe:
        record["bandwidth_after"] = copy_bandwidth(probe)
    record["output_sha256"] = shapes_mod.sha256(out)
    record["columns"], record["columns_sha256"] = time_columns(shape, patches, window, profile)
    line = (
        f"quilt {shape.name}: {record['quilt']['median_s'] * 1e3:.3f} ms, fold_columns "
        f"{record['columns']['median_s'] * 1e3:.3f} ms"
    )
    if with_numpy:
        record["numpy"] = time_numpy_loop(shape, patches, window, profile, out)
        n = record["numpy"]
        line += (
            f", NumPy loop skipped (~{n['estimate_s']:.0f} s)"
            if n["skipped"]
            else f", NumPy loop {n['median_s'] * 1e3:.3f} ms"
        )
    print(f"[bench]   {line}", file=sys.stderr, flush=True)
    if with_workflow:
        record["workflow"] = workflow(shape, profile)
    return record


def workflow(shape: shapes_mod.Shape, profile: str) -> dict:
    """The package calls of a patch workflow on the case: unfold of an image into the case's
    patches, the coverage weights and the reconstruction, each timed as a user calls it."""
    image = shapes_mod.make_image(shape)
    window = shapes_mod.make_window(shape)
    size, patch, stride = (shape.h, shape.w), (shape.ph, shape.pw), (shape.sh, shape.sw)
    record = {"unfold": timing.measure(lambda: quilt.unfold(image, patch, stride), profile)}
    patches = quilt.unfold(image, patch, stride)
    record["unfold_sha256"] = shapes_mod.sha256(patches)
    image = None  # released before the next timings
    record["coverage"] = timing.measure(
        lambda: quilt.coverage(size, patch, stride, window=window, dtype=shape.np_dtype), profile
    )
    record["reconstruct"] = timing.measure(lambda: quilt.reconstruct(patches, size, stride, window=window), profile)
    print(
        f"[bench]   quilt {shape.name}: unfold {record['unfold']['median_s'] * 1e3:.3f} ms, "
        f"coverage {record['coverage']['median_s'] * 1e3:.3f} ms, "
        f"reconstruct {record['reconstruct']['median_s'] * 1e3:.3f} ms",
        file=sys.stderr,
        flush=True,
    )
    return record


def compare(shape: shapes_mod.Shape, other_path: str) -> dict:
    """How far another worker's output (a .npy file) is from quilt's on the same inputs."""
    patches = shapes_mod.make_patches(shape)
    window = shapes_mod.make_window(shape)
    out = np.empty((shape.c, shape.h, shape.w), dtype=shape.np_dtype)
    quilt_call(shape, patches, out, window)()
    patches = None  # released before the next timings
    other = np.load(other_path).reshape(out.shape)
    return {
        "elements_differing": int(np.count_nonzero(other != out)),
        "elements": int(out.size),
        "max_abs_diff": float(np.abs(other - out).max()) if out.size else 0.0,
        "max_abs_output": float(np.abs(out).max()) if out.size else 0.0,
    }


def main() -> int:
    parser = timing.worker_parser(__doc__.split("\n\n")[0])
    parser.add_argument("--numpy-loop", action="store_true")
    parser.add_argument("--compare", metavar="NPY", help="compare quilt's output with this file")
    parser.add_argument(
        "--bandwidth-probe",
        nargs=3,
        metavar=("PROGRAM", "MIB", "REPETITIONS"),
        help="run the copy-bandwidth program (at --threads) around each case's timing",
    )
    parser.add_argument(
        "--fold-only", action="store_true", help="time the fold alone, without the package calls of the workflow"
    )
    args = parser.parse_args()

    if os.environ.get("QUILT_NUM_THREADS") != str(args.threads):
        parser.error(f"QUILT_NUM_THREADS must be {args.threads} in this process's environment")
    names = args.shapes.split(",")
    if args.compare:
        doc = compare(shapes_mod.SHAPES[names[0]], args.compare)
    else:
        doc = {"threads": args.threads, "numpy_version": np.__version__, "python": sys.version.split()[0], "shapes": {}}
        probe = None
        if args.bandwidth_probe:
            program, mib, repetitions = args.bandwidth_probe
            probe = [program, str(args.threads), mib, repetitions]
        for name in names:
            doc["shapes"][name] = run_shape(
                shapes_mod.SHAPES[name], args.profile, args.numpy_loop, probe, with_workflow=not args.fold_only
            )
    with open(args.out, "w") as f:
        json.dump(doc, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
