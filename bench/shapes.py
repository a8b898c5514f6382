"""The benchmark cases and their inputs, shared by the driver and both workers.

Each case stands for one kind of user. The module needs only NumPy, because it is imported by
the quilt worker (the project's Python) and by the torch worker (a separate Python 3.11
environment), and both must build bit-identical inputs from the same seed.
"""

from __future__ import annotations

import dataclasses
import hashlib

import numpy as np

SEED = 20240611


@dataclasses.dataclass(frozen=True)
class Shape:
    name: str
    c: int
    h: int
    w: int
    ph: int
    pw: int
    sh: int
    sw: int
    dtype: str  # "f32" or "f64"
    window: bool
    stands_for: str

    @property
    def np_dtype(self) -> type[np.floating]:
        return np.float32 if self.dtype == "f32" else np.float64

    @property
    def itemsize(self) -> int:
        return 4 if self.dtype == "f32" else 8

    @property
    def grid(self) -> tuple[int, int]:
        return (self.h - self.ph) // self.sh + 1, (self.w - self.pw) // self.sw + 1

    @property
    def l(self) -> int:
        gh, gw = self.grid
        return gh * gw

    @property
    def patch_elements(self) -> int:
        return self.l * self.c * self.ph * self.pw

    @property
    def out_elements(self) -> int:
        return self.c * self.h * self.w

    @property
    def bytes_moved(self) -> int:
        """Bytes any fold must move: every patch element read, every output element written."""
        return (self.patch_elements + self.out_elements) * self.itemsize

    @property
    def small(self) -> bool:
        """Small enough that one call takes well under a millisecond: timed in batches of calls."""
        return self.patch_elements <= 1 << 12

    def describe(self) -> str:
        win = ", Hann" if self.window else ""
        return (
            f"{self.c}×{self.h}×{self.w}, {self.ph}×{self.pw}, stride "
            f"{self.sh}{'' if self.sh == self.sw else '×' + str(self.sw)}, {self.dtype}{win}"
        )


SHAPES: dict[str, Shape] = {
    s.name: s
    for s in [
        Shape("dense", 1, 512, 512, 8, 8, 1, 1, "f64", False, "dense patch denoising"),
        Shape("rgb-hann", 3, 1024, 1024, 8, 8, 4, 4, "f32", True, "strided restoration / blended stitching"),
        Shape("col2im", 64, 58, 58, 3, 3, 1, 1, "f32", False, "transposed-convolution style col2im"),
        Shape("large-hann", 1, 4104, 4104, 16, 16, 8, 8, "f32", True, "tiled inference on a large image"),
        Shape("tiles", 1, 8192, 8192, 512, 512, 512, 512, "f32", False, "non-overlapping tiles: the pure-copy case"),
        Shape("audio", 1, 1, 480000, 1, 1024, 1, 256, "f32", True, "overlap-add of audio frames"),
        Shape("tiny", 1, 8, 8, 4, 4, 2, 2, "f64", False, "per-call overhead in a loop"),
    ]
}

# The images the package table unfolds (worker_package.py), each the image of the fold case of
# the same name there, which torch's worker unfolds too (--unfold-only); the tiny case is the
# first table's.
UNFOLD_SHAPES = {
    s.name: s
    for s in [
        Shape("rgb-512-32", 3, 512, 512, 32, 32, 8, 8, "f32", True, "the patch workflow"),
        SHAPES["rgb-hann"],
        SHAPES["large-hann"],
        Shape("large-window", 1, 4096, 4096, 512, 512, 256, 256, "f32", True, "the patch workflow"),
        SHAPES["tiny"],
    ]
}

# What --quick runs when no shapes are named: the cases that take milliseconds.
QUICK_SHAPES = ("tiny", "col2im", "audio")


def hann(n: int) -> np.ndarray:
    """The n-point Hann window without its zero end points."""
    return np.hanning(n + 2)[1:-1]


def make_window(shape: Shape) -> np.ndarray | None:
    """The separable ph × pw Hann window in the case's dtype, or None."""
    if not shape.window:
        return None
    # hann(1) is [1.0]: the 1 × 1024 audio window is the Hann window along its one real axis.
    return np.ascontiguousarray(np.outer(hann(shape.ph), hann(shape.pw)).astype(shape.np_dtype))


def make_patches(shape: Shape, seed: int = SEED) -> np.ndarray:
    """The l × c × ph × pw patches, standard normal, drawn directly in the case's dtype.

    Generator.standard_normal with a dtype draws float32 values with their own algorithm, so no
    float64 temporary of twice the size is needed for the large cases.
    """
    rng = np.random.default_rng(seed)
    return rng.standard_normal((shape.l, shape.c, shape.ph, shape.pw), dtype=shape.np_dtype)


def make_image(shape: Shape, seed: int = SEED + 1) -> np.ndarray:
    """The c × h × w image the unfold cases cut, standard normal in the case's dtype."""
    rng = np.random.default_rng(seed)
    return rng.standard_normal((shape.c, shape.h, shape.w), dtype=shape.np_dtype)


def sha256(array: np.ndarray) -> str:
    """SHA-256 of the array's bytes in C order (no copy for a contiguous array)."""
    a = np.ascontiguousarray(array)
    return hashlib.sha256(memoryview(a).cast("B")).hexdigest()


def input_hash(patches: np.ndarray, window: np.ndarray | None) -> str:
    h = hashlib.sha256(memoryview(np.ascontiguousarray(patches)).cast("B"))
    if window is not None:
        h.update(memoryview(np.ascontiguousarray(window)).cast("B"))
    return h.hexdigest()
