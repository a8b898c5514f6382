"""Times the quilt package's calls in one process: quilt.reconstruct, quilt.coverage and
quilt.unfold against quilt.fold on the same patches, tiny calls of each, a 3-D fold against
the NumPy loop a user writes, and folds of half-precision patches against the float32 fold of
the same values.

Run by bench/run.py with QUILT_NUM_THREADS set (the pool's size is fixed when a process first
computes). Writes one JSON document to --out. Imports whatever quilt and _quilt_native come first
on the path, so the same worker measures an older build for a before/after comparison; a case
whose entry that build lacks is recorded as skipped.
"""

from __future__ import annotations

import dataclasses
import json
import os
import sys
import time

import numpy as np

import _quilt_native
import quilt
from bench import shapes as shapes_mod
from bench import timing

SEED = 20261220


@dataclasses.dataclass(frozen=True)
class PackageCase:
    name: str
    channels: int
    image: tuple[int, ...]
    patch: tuple[int, ...]
    stride: tuple[int, ...]
    dtype: str
    window: bool

    def describe(self) -> str:
        dims = "×".join(map(str, (self.channels, *self.image)))
        win = ", Hann" if self.window else ""
        patch = "×".join(map(str, self.patch))
        stride = "×".join(map(str, self.stride)) if len(set(self.stride)) > 1 else str(self.stride[0])
        return f"{dims}, {patch}, stride {stride}, {self.dtype}{win}"

    @property
    def grid(self) -> tuple[int, ...]:
        return tuple((n - p) // s + 1 for n, p, s in zip(self.image, self.patch, self.stride))


# reconstruct against the fold on the same patches: the cases of the patch workflow.
RECONSTRUCT_CASES = [
    PackageCase("rgb-512-32", 3, (512, 512), (32, 32), (8, 8), "f32", True),
    PackageCase("rgb-hann", 3, (1024, 1024), (8, 8), (4, 4), "f32", True),
    PackageCase("large-hann", 1, (4104, 4104), (16, 16), (8, 8), "f32", True),
    PackageCase("large-window", 1, (4096, 4096), (512, 512), (256, 256), "f32", True),
]
TINY = PackageCase("tiny", 1, (8, 8), (4, 4), (2, 2), "f64", False)
VOLUME = PackageCase("volume", 1, (256, 256, 256), (32, 32, 32), (16, 16, 16), "f32", True)
QUICK_VOLUME = PackageCase("volume", 1, (64, 64, 64), (16, 16, 16), (8, 8, 8), "f32", True)


def hann(shape: tuple[int, ...], dtype) -> np.ndarray:
    window = np.ones(())
    for n in shape:
        window = np.multiply.outer(window, shapes_mod.hann(n))
    return np.ascontiguousarray(window.astype(dtype))


def inputs(case: PackageCase):
    dtype = np.float32 if case.dtype == "f32" else np.float64
    rng = np.random.default_rng(SEED)
    patches = rng.standard_normal((int(np.prod(case.grid)), case.channels, *case.patch), dtype=dtype)
    return patches, (hann(case.patch, dtype) if case.window else None)


def reconstruct_case(case: PackageCase, profile: str) -> dict:
    patches, window = inputs(case)
    fold = timing.measure(lambda: quilt.fold(patches, case.image, case.stride, window=window), profile)
    averaged = quilt.reconstruct(patches, case.image, case.stride, window=window)
    output_digest = shapes_mod.sha256(averaged)
    reconstruct = timing.measure(lambda: quilt.reconstruct(patches, case.image, case.stride, window=window), profile)
    del averaged
    dtype = patches.dtype
    coverage = timing.measure(
        lambda: quilt.coverage(case.image, case.patch, case.stride, window=window, dtype=dtype), profile
    )
    # The image torch's worker unfolds for the same case (shapes.UNFOLD_SHAPES).
    image = shapes_mod.make_image(shapes_mod.UNFOLD_SHAPES[case.name])
    patches = None  # released before the next timings
    unfold = timing.measure(lambda: quilt.unfold(image, case.patch, case.stride), profile)
    fresh = quilt.unfold(image, case.patch, case.stride)
    unfold_digest = shapes_mod.sha256(fresh)
    # One patches buffer reused call after call, as a loop over images of one size does: its
    # pages are mapped once, by the warm-up.
    out = np.empty_like(fresh)
    del fresh
    unfold_out = timing.measure(lambda: quilt.unfold(image, case.patch, case.stride, out=out), profile)
    return {
        "describe": case.describe(),
        "fold": fold,
        "reconstruct": reconstruct,
        "reconstruct_over_fold": reconstruct["median_s"] / fold["median_s"],
        "coverage": coverage,
        "coverage_over_fold": coverage["median_s"] / fold["median_s"],
        "unfold": unfold,
        "unfold_over_fold": unfold["median_s"] / fold["median_s"],
        "unfold_out": unfold_out,
        "unfold_out_over_fold": unfold_out["median_s"] / fold["median_s"],
        "unfold_sha256": unfold_digest,
        "unfold_out_sha256": shapes_mod.sha256(out),
        "output_sha256": output_digest,
    }


def tiny_case(profile: str) -> dict:
    patches, _ = inputs(TINY)
    image = shapes_mod.make_image(shapes_mod.UNFOLD_SHAPES["tiny"])
    out = np.empty((TINY.channels, *TINY.image))
    patches_out = quilt.unfold(image, TINY.patch, TINY.stride)
    return {
        "describe": TINY.describe(),
        "fold": timing.measure(lambda: quilt.fold(patches, TINY.image, TINY.stride), profile),
        "fold_out": timing.measure(lambda: quilt.fold(patches, TINY.image, TINY.stride, out=out), profile),
        "reconstruct": timing.measure(lambda: quilt.reconstruct(patches, TINY.image, TINY.stride), profile),
        "unfold": timing.measure(lambda: quilt.unfold(image, TINY.patch, TINY.stride), profile),
        "unfold_out": timing.measure(lambda: quilt.unfold(image, TINY.patch, TINY.stride, out=patches_out), profile),
    }


def half_dtypes() -> list[tuple[str, np.dtype]]:
    """float16, and bfloat16 where ml_dtypes provides it."""
    found = [("float16", np.dtype(np.float16))]
    try:
        import ml_dtypes
    except ImportError:
        return found
    return [*found, ("bfloat16", np.dtype(ml_dtypes.bfloat16))]


def half_case(case: PackageCase, profile: str) -> dict:
    """quilt.fold and quilt.reconstruct of half-precision patches against the same calls on
    float32 patches of the same values (the same element count, twice the bytes)."""
    record: dict = {"describe": case.describe(), "formats": {}}
    patches, window = inputs(case)
    for name, dtype in half_dtypes():
        halves = patches.astype(dtype)
        try:
            quilt.fold(halves[:0], (0, 0), 1)
        except TypeError:
            record["skipped"] = "this build has no half-precision fold"
            return record
        except ValueError:
            pass
        widened = halves.astype(np.float32)
        entry: dict = {}
        for call in ("fold", "reconstruct"):
            function = getattr(quilt, call)
            entry[f"{call}_float32"] = timing.measure(
                lambda: function(widened, case.image, case.stride, window=window), profile
            )
            entry[call] = timing.measure(lambda: function(halves, case.image, case.stride, window=window), profile)
            entry[f"{call}_over_float32"] = entry[call]["median_s"] / entry[f"{call}_float32"]["median_s"]
            entry[f"{call}_same_bits"] = shapes_mod.sha256(
                function(halves, case.image, case.stride, window=window)
            ) == shapes_mod.sha256(function(widened, case.image, case.stride, window=window))
        widened = None  # released before the next case
        record["formats"][name] = entry
        print(
            f"[bench]   package {case.name}, {name}: fold / float32 fold {entry['fold_over_float32']:.2f}",
            file=sys.stderr,
            flush=True,
        )
    return record


def numpy_volume_loop(case: PackageCase, patches: np.ndarray, window: np.ndarray) -> np.ndarray:
    """The aggregation a torch or NumPy user writes today: out[..., slices] += patch * weight,
    patch by patch."""
    out = np.zeros((case.channels, *case.image), patches.dtype)
    grid = case.grid
    for p in range(patches.shape[0]):
        position = np.unravel_index(p, grid)
        where = tuple(slice(g * s, g * s + k) for g, s, k in zip(position, case.stride, case.patch))
        out[(slice(None), *where)] += patches[p] * window
    return out


def volume_case(case: PackageCase, profile: str, with_numpy: bool) -> dict:
    record: dict = {"describe": case.describe()}
    if not hasattr(_quilt_native, "_fold"):
        record["skipped"] = "this build has no N-d fold"
        return record
    patches, window = inputs(case)
    out = np.empty((case.channels, *case.image), patches.dtype)

    def fold() -> None:
        _quilt_native._fold(
            patches.ctypes.data,
            out.ctypes.data,
            patches.shape[0],
            case.channels,
            case.image,
            case.patch,
            case.stride,
            window.ctypes.data,
            case.dtype,
        )

    record["quilt"] = timing.measure(fold, profile)
    record["output_sha256"] = shapes_mod.sha256(out)
    record["bytes_moved"] = (patches.size + out.size) * patches.itemsize
    if with_numpy:
        t0 = time.perf_counter()
        loop = numpy_volume_loop(case, patches, window)
        record["numpy"] = {"median_s": time.perf_counter() - t0, "samples": 1}
        record["numpy_max_abs_diff"] = float(np.abs(loop - out).max())
    return record


def main() -> int:
    parser = timing.worker_parser(__doc__.split("\n\n")[0])
    parser.add_argument("--numpy-loop", action="store_true")
    args = parser.parse_args()
    if os.environ.get("QUILT_NUM_THREADS") != str(args.threads):
        parser.error(f"QUILT_NUM_THREADS must be {args.threads} in this process's environment")
    quick = args.profile == "quick"
    wanted = set(args.shapes.split(","))
    doc: dict = {
        "threads": args.threads,
        "quilt_file": _quilt_native.__file__,
        "reconstruct": {},
        "tiny": None,
        "volume": None,
        "half": {},
    }
    for case in RECONSTRUCT_CASES[:1] if quick else RECONSTRUCT_CASES:
        if "reconstruct" in wanted:
            doc["reconstruct"][case.name] = reconstruct_case(case, args.profile)
            print(
                f"[bench]   package {case.name}: reconstruct / fold "
                f"{doc['reconstruct'][case.name]['reconstruct_over_fold']:.2f}",
                file=sys.stderr,
                flush=True,
            )
    if "half" in wanted:
        for case in RECONSTRUCT_CASES[:1] if quick else RECONSTRUCT_CASES:
            doc["half"][case.name] = half_case(case, args.profile)
    if "tiny" in wanted:
        doc["tiny"] = tiny_case(args.profile)
    if "volume" in wanted:
        doc["volume"] = volume_case(QUICK_VOLUME if quick else VOLUME, args.profile, args.numpy_loop)
    with open(args.out, "w") as f:
        json.dump(doc, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
