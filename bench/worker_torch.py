"""Times torch.nn.functional.fold on the CPU on the named cases, in one process (or, with
--unfold-only, torch.nn.functional.unfold alone, for the package table).

Run by bench/run.py in its own Python 3.11 environment (the harness makes it), with the thread
count set before any work. The input is put into fold's own layout, (1, c·ph·pw, l), before the
timing starts; the multiplication by the window is timed, since a torch user has to do it before
folding. Writes one JSON document to --out.
"""

from __future__ import annotations

import json
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

from bench import shapes as shapes_mod
from bench import timing


def run_shape(
    shape: shapes_mod.Shape, profile: str, expected: str | None, dump_dir: str | None, with_unfold: bool = True
) -> dict:
    patches = shapes_mod.make_patches(shape)
    window = shapes_mod.make_window(shape)
    record = {"input_sha256": shapes_mod.input_hash(patches, window)}
    k = shape.c * shape.ph * shape.pw
    # Column k·… of fold's input is channel ch, offset (ky, kx) of every patch: the transpose of
    # the patch-major layout.
    cols = torch.from_numpy(np.ascontiguousarray(patches.reshape(shape.l, k).T)).unsqueeze(0)
    del patches
    size, kernel, stride = (shape.h, shape.w), (shape.ph, shape.pw), (shape.sh, shape.sw)
    if window is None:

        def call():
            return F.fold(cols, size, kernel, stride=stride)
    else:
        wcol = torch.from_numpy(np.tile(window.reshape(-1), shape.c)).reshape(1, k, 1)

        def call():
            return F.fold(cols * wcol, size, kernel, stride=stride)

    with torch.inference_mode():
        record["torch"] = timing.measure(call, profile)
        out = call().numpy()
        # The fold alone, on columns already windowed, as quilt.fold_columns is timed.
        if window is None:
            record["torch_fold_only"] = record["torch"]
        else:
            windowed = cols * wcol
            record["torch_fold_only"] = timing.measure(lambda: F.fold(windowed, size, kernel, stride=stride), profile)
            del windowed
    record["output_sha256"] = shapes_mod.sha256(out)
    print(f"[bench]   torch {shape.name}: {record['torch']['median_s'] * 1e3:.3f} ms", file=sys.stderr, flush=True)
    if with_unfold:
        record["unfold"], record["unfold_sha256"] = time_unfold(shape, profile)
    if expected is not None and dump_dir and record["output_sha256"] != expected:
        path = os.path.join(dump_dir, f"{shape.name}-torch.npy")
        np.save(path, out)
        record["dumped_output"] = path
    return record


def time_unfold(shape: shapes_mod.Shape, profile: str) -> tuple[dict, str]:
    """torch's unfold of the case's image, in its own column layout (1, c·ph·pw, L), as a torch
    user calls it; the hash is of its patches in quilt's (L, c, ph, pw) order."""
    image = torch.from_numpy(shapes_mod.make_image(shape)).unsqueeze(0)
    kernel, stride = (shape.ph, shape.pw), (shape.sh, shape.sw)
    with torch.inference_mode():
        timed = timing.measure(lambda: F.unfold(image, kernel, stride=stride), profile)
        columns = F.unfold(image, kernel, stride=stride)[0]
        patches = columns.T.reshape(shape.l, shape.c, shape.ph, shape.pw).contiguous().numpy()
    print(f"[bench]   torch {shape.name}: unfold {timed['median_s'] * 1e3:.3f} ms", file=sys.stderr, flush=True)
    return timed, shapes_mod.sha256(patches)


def main() -> int:
    parser = timing.worker_parser(__doc__.split("\n\n")[0])
    parser.add_argument("--expect", help="JSON file: shape name -> quilt's output SHA-256")
    parser.add_argument("--dump-dir", help="where an output that differs from quilt's is saved")
    parser.add_argument(
        "--unfold-only", action="store_true", help="time only torch's unfold, of the cases in shapes.UNFOLD_SHAPES"
    )
    parser.add_argument("--fold-only", action="store_true", help="time the fold alone")
    args = parser.parse_args()

    torch.set_num_threads(args.threads)
    expected = {}
    if args.expect:
        with open(args.expect) as f:
            expected = json.load(f)
    doc = {
        "threads": args.threads,
        "torch_threads": torch.get_num_threads(),
        "torch_version": torch.__version__,
        "numpy_version": np.__version__,
        "python": sys.version.split()[0],
        "shapes": {},
    }
    for name in args.shapes.split(","):
        if args.unfold_only:
            timed, digest = time_unfold(shapes_mod.UNFOLD_SHAPES[name], args.profile)
            doc["shapes"][name] = {"unfold": timed, "unfold_sha256": digest}
            continue
        doc["shapes"][name] = run_shape(
            shapes_mod.SHAPES[name], args.profile, expected.get(name), args.dump_dir, with_unfold=not args.fold_only
        )
    with open(args.out, "w") as f:
        json.dump(doc, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
