"""quilt.sliding_window from a Zarr image to a Zarr `out`, both on disk: the process's peak
resident growth against the image's size, and the result against the in-memory call's, bit for
bit.

    python -m bench.sliding_out_of_core [--size N] [--chunk N] [--json PATH]

bench/sliding.py runs it in the bench's environment: 1 x 16384 x 16384 float32 in chunks of
256 x 256, 256 x 256 patches at 50 % overlap, a Hann window, fn doubling its batch (the
predictor does not matter here: what is measured is what quilt holds); --quick 4096 x 4096.
Each step runs in a fresh process: writing the image, the out-of-core call (the one measured,
after a warm-up on a small image: the growth of VmHWM over VmRSS just before it), and the
in-memory call the result is compared with (SHA-256 of the bytes, read back by bands).
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time

from bench.harness import BUILD, ROOT
from bench.worker_sliding import reset_peak, resident  # the sweep's own measures

STEP = [sys.executable, "-m", "bench.sliding_out_of_core", "--step"]
PATCH, STRIDE, BATCH = 256, 128, 16
BAND_ROWS = 1024  # rows written or hashed at a time


def double(batch):
    return batch * batch.dtype.type(2)


def write_image(path: str, size: int, chunk: int) -> None:
    import numpy as np
    import zarr

    image = zarr.open_array(path, mode="w", shape=(1, size, size), chunks=(1, chunk, chunk), dtype="f4")
    rng = np.random.default_rng(20270104)
    for row in range(0, size, BAND_ROWS):
        image[:, row : row + BAND_ROWS] = rng.random((1, min(BAND_ROWS, size - row), size), dtype=np.float32)


def digest(array) -> str:
    """SHA-256 of an array's bytes, read BAND_ROWS rows at a time."""
    import numpy as np

    h = hashlib.sha256()
    for row in range(0, array.shape[1], BAND_ROWS):
        h.update(np.ascontiguousarray(array[:, row : row + BAND_ROWS]).tobytes())
    return h.hexdigest()


def measure(image_path: str, out_path: str) -> dict:
    import numpy as np
    import zarr

    import quilt

    image = zarr.open_array(image_path, mode="r")
    out = zarr.open_array(out_path, mode="w", shape=image.shape, chunks=image.chunks, dtype=image.dtype)
    window = quilt.window("hann", PATCH, np.float32)
    # The warm-up: Zarr's codecs and event loop, quilt's pool, started on a small image alike.
    small = image[:, : 4 * PATCH, : 4 * PATCH]
    quilt.sliding_window(
        double,
        zarr.array(small, chunks=image.chunks),
        PATCH,
        STRIDE,
        batch_size=BATCH,
        window=window,
        out=zarr.zeros(small.shape, chunks=image.chunks, dtype=small.dtype),
    )
    del small
    before, _ = resident()
    reset_peak()
    t0 = time.perf_counter()
    quilt.sliding_window(double, image, PATCH, STRIDE, batch_size=BATCH, window=window, out=out)
    seconds = time.perf_counter() - t0
    _, peak = resident()
    return {"seconds": seconds, "peak_growth_bytes": peak - before, "sha256": digest(out)}


def in_memory(image_path: str) -> dict:
    import numpy as np
    import zarr

    import quilt

    image = np.asarray(zarr.open_array(image_path, mode="r")[...])
    window = quilt.window("hann", PATCH, np.float32)
    t0 = time.perf_counter()
    result = quilt.sliding_window(double, image, PATCH, STRIDE, batch_size=BATCH, window=window)
    return {"seconds": time.perf_counter() - t0, "sha256": digest(result)}


def in_fresh_process(step: str, *paths: str) -> dict:
    done = subprocess.run([*STEP, step, *paths], check=True, capture_output=True, text=True, cwd=ROOT)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size", type=int, default=16384)
    parser.add_argument("--chunk", type=int, default=256)
    parser.add_argument("--json", help="where to write the record (default: print it)")
    parser.add_argument("--step", help=argparse.SUPPRESS)
    parser.add_argument("paths", nargs="*", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.step == "write":
        write_image(args.paths[0], args.size, args.chunk)
        print("{}")
        return 0
    if args.step == "measure":
        print(json.dumps(measure(*args.paths)))
        return 0
    if args.step == "in-memory":
        print(json.dumps(in_memory(*args.paths)))
        return 0

    os.makedirs(BUILD, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="bench-out-of-core-", dir=BUILD) as tmp:
        image_path, out_path = os.path.join(tmp, "image.zarr"), os.path.join(tmp, "out.zarr")
        subprocess.run(
            [*STEP, "write", "--size", str(args.size), "--chunk", str(args.chunk), image_path],
            check=True,
            capture_output=True,
            cwd=ROOT,
        )
        measured = in_fresh_process("measure", image_path, out_path)
        reference = in_fresh_process("in-memory", image_path)
    image_bytes = 4 * args.size * args.size
    record = {
        "size": [1, args.size, args.size],
        "chunks": [1, args.chunk, args.chunk],
        "patch": PATCH,
        "stride": STRIDE,
        "batch": BATCH,
        "image_bytes": image_bytes,
        "seconds": measured["seconds"],
        "in_memory_seconds": reference["seconds"],
        "peak_growth_bytes": measured["peak_growth_bytes"],
        "peak_growth_share": measured["peak_growth_bytes"] / image_bytes,
        "bit_identical": measured["sha256"] == reference["sha256"],
    }
    print(
        f"out of core, 1 x {args.size}^2 float32 Zarr (chunks {args.chunk}^2) to Zarr, "
        f"{PATCH}^2 patches at stride {STRIDE}: {record['seconds']:.1f} s (in memory "
        f"{record['in_memory_seconds']:.1f} s), peak growth "
        f"{record['peak_growth_bytes'] / 2**20:.0f} MiB = "
        f"{100 * record['peak_growth_share']:.1f} % of the image (goal 5 %), "
        f"{'bit-identical' if record['bit_identical'] else 'DIFFERENT'} to the in-memory call",
        file=sys.stderr,
    )
    if args.json:
        with open(args.json, "w") as f:
            json.dump(record, f, indent=1)
    else:
        print(json.dumps(record))
    return 0 if record["bit_identical"] else 1


if __name__ == "__main__":
    sys.exit(main())
