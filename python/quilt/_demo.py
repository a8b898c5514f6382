"""The demo: a synthetic image processed patch by patch and put back together three ways.

It shows why patches are put back with overlap and a window: each patch is processed on its own
(a contrast stretch to its own range, as a per-patch model or filter would), so neighbouring
patches disagree, and the demo puts them back as non-overlapping tiles, as overlapping patches
averaged without a window, and with quilt.reconstruct and a Hann window, and measures the seams
each leaves. Then it shows how exact the fold is, how it compares with the NumPy loop people
write for it, and how many threads the pool runs.
"""

from __future__ import annotations

import math
import os
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import IO, Any

import numpy as np

import quilt

DTYPES: dict[str, np.dtype[np.floating[Any]]] = {"f32": np.dtype(np.float32),
                                                  "f64": np.dtype(np.float64)}

# Narrow enough for the longest caption, "overlap + Hann", in Pillow's default font.
_MIN_PANEL_WIDTH = 128


@dataclass(frozen=True)
class DemoSettings:
    size: tuple[int, int] = (512, 512)
    patch: tuple[int, int] = (32, 32)
    stride: tuple[int, int] = (8, 8)
    channels: int = 3
    dtype: str = "f32"
    seed: int = 0
    output: str | None = "quilt-demo.png"  # None: no picture


def synthetic_image(channels: int, size: tuple[int, int], dtype: np.dtype, seed: int
                    ) -> np.ndarray:
    """A (channels, h, w) test image in [0, 1]: a gradient in a different direction per channel,
    a few flat discs with hard edges (where a bad fold shows first) and a little noise."""
    rng = np.random.default_rng(seed)
    height, width = size
    rows = np.linspace(0.0, 1.0, height)[:, None]
    columns = np.linspace(0.0, 1.0, width)[None, :]
    image = np.empty((channels, height, width))
    discs = [(rng.uniform(0.1, 0.9), rng.uniform(0.1, 0.9), rng.uniform(0.05, 0.2),
              rng.uniform(0.0, 1.0, channels)) for _ in range(7)]
    for channel in range(channels):
        angle = 2 * math.pi * channel / channels
        image[channel] = 0.5 + 0.4 * (math.cos(angle) * (columns - 0.5)
                                      + math.sin(angle) * (rows - 0.5))
    for centre_y, centre_x, radius, colour in discs:
        inside = (rows - centre_y) ** 2 + (columns - centre_x) ** 2 < radius**2
        image[:, inside] = colour[:, None]
    image += rng.normal(0.0, 0.02, image.shape)
    return np.clip(image, 0.0, 1.0).astype(dtype)


def numpy_loop_fold(patches: np.ndarray, size: tuple[int, int], stride: tuple[int, int],
                    window: np.ndarray, order: range) -> np.ndarray:
    """The fold as it is usually written in NumPy, visiting the patches in `order`."""
    _, channels, patch_h, patch_w = patches.shape
    grid_w = (size[1] - patch_w) // stride[1] + 1
    out = np.zeros((channels, *size), patches.dtype)
    for p in order:
        y, x = (p // grid_w) * stride[0], (p % grid_w) * stride[1]
        out[:, y:y + patch_h, x:x + patch_w] += patches[p] * window
    return out


def expose_each_patch(patches: np.ndarray) -> np.ndarray:
    """Each patch's exposure set on its own: every channel scaled so that the patch's mean is
    0.5, as an automatic exposure would. A per-patch step whose results differ from patch to
    patch, as a model's or a filter's do."""
    mean = patches.mean(axis=(-2, -1), keepdims=True)
    return patches * (0.5 / np.maximum(mean, 0.05))


def seam_score(image: np.ndarray, stride: tuple[int, int]) -> float:
    """How much sharper the image steps across the patch edges than elsewhere: the mean absolute
    difference of neighbouring pixels across the lines where patch edges lie (every stride),
    divided by that mean everywhere else. About 1 where nothing marks the edges."""
    ratios = []
    for axis, step in ((-1, stride[1]), (-2, stride[0])):
        steps = np.abs(np.diff(image.astype(np.float64), axis=axis))
        count = steps.shape[axis]
        on_edge = (np.arange(count) + 1) % step == 0
        if on_edge.all() or not on_edge.any():
            continue
        moved = np.moveaxis(steps, axis, 0)
        ratios.append(float(moved[on_edge].mean() / max(moved[~on_edge].mean(), 1e-12)))
    return float(np.mean(ratios)) if ratios else 1.0


def best_time(run: Callable[[], object], repeats: int, budget: float = 1.0) -> float:
    """The fastest of up to `repeats` runs, fewer when they add up to more than `budget` seconds."""
    best, spent = math.inf, 0.0
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        elapsed = time.perf_counter() - start
        best, spent = min(best, elapsed), spent + elapsed
        if spent > budget:
            break
    return best


def _task_count() -> int | None:
    try:
        return len(os.listdir("/proc/self/task"))
    except OSError:
        return None


def _digits(value: str | None) -> int | None:
    """A thread-count setting as the pool reads it: ASCII digits only, fitting in 64 bits."""
    if value and value.isascii() and value.isdigit() and int(value) < 2**64:
        return int(value)
    return None


def pool_size_source() -> str:
    """Where the pool's thread count comes from, by the rule the pool applies when it starts."""
    first = _digits(os.environ.get("QUILT_NUM_THREADS"))
    if first is not None and first > 0:
        return f"QUILT_NUM_THREADS={first}"
    second = _digits(os.environ.get("QUILT_THREADS"))
    if first is None and second is not None and second > 0:
        return f"QUILT_THREADS={second}"
    try:
        available = f"{len(os.sched_getaffinity(0))} processors"
    except (AttributeError, OSError):
        available = "the processors"
    return f"default: {available} this process may use, or a lower cgroup CPU quota"


def _milliseconds(seconds: float) -> str:
    return f"{seconds * 1e3:.1f} ms"


def _rgb(image: np.ndarray) -> np.ndarray:
    """(C, h, w) in [0, 1] as (h, w, 3) bytes: the first three channels, or the first as grey."""
    shown = image[:3] if image.shape[0] >= 3 else image[:1].repeat(3, axis=0)
    finite = np.nan_to_num(shown.astype(np.float64), nan=0.0)
    return (np.clip(finite, 0.0, 1.0) * 255 + 0.5).astype(np.uint8).transpose(1, 2, 0)


def write_picture(path: str, panels: list[tuple[str, np.ndarray]]) -> bool:
    """Writes the (caption, (C, h, w) image) panels side by side; False when Pillow is missing."""
    try:
        from PIL import Image, ImageDraw
    except ImportError:
        return False
    height, width = panels[0][1].shape[1:]
    # Small images are enlarged (whole pixels, no smoothing) so that the captions fit.
    scale = max(1, math.ceil(_MIN_PANEL_WIDTH / width))
    height, width = height * scale, width * scale
    gap, caption = 8, 18
    canvas = Image.new("RGB", (len(panels) * width + (len(panels) - 1) * gap, height + caption),
                       "white")
    draw = ImageDraw.Draw(canvas)
    for index, (label, panel) in enumerate(panels):
        left = index * (width + gap)
        picture = Image.fromarray(_rgb(panel), "RGB")
        if scale > 1:
            picture = picture.resize((width, height), Image.Resampling.NEAREST)
        canvas.paste(picture, (left, caption))
        draw.text((left + 2, 3), label, fill="black")
    canvas.save(path, format="PNG")
    return True


def run_demo(settings: DemoSettings, stream: IO[str]) -> int:
    """Runs the demo, writing its report to `stream`; returns the exit status (1 on a mismatch).

    quilt's own ValueError/TypeError (a patch larger than the image, ...) propagate to the caller.
    """
    def say(label: str, text: str) -> None:
        print(f"  {label:<12} {text}", file=stream, flush=True)

    dtype = DTYPES[settings.dtype]
    size, patch, stride = settings.size, settings.patch, settings.stride
    # The weight map first: it checks the geometry before a large image is made.
    window = quilt.window("hann", patch, dtype)
    weights = quilt.coverage(size, patch, stride, window=window, dtype=dtype)
    image = synthetic_image(settings.channels, size, dtype, settings.seed)
    print("quilt demo", file=stream)
    say("image", f"{settings.channels} x {size[0]} x {size[1]} {dtype}, synthetic "
                 f"(gradients, discs, noise; seed {settings.seed})")

    start = time.perf_counter()
    patches = quilt.unfold(image, patch, stride)
    unfold_time = time.perf_counter() - start
    grid_h, grid_w = (size[0] - patch[0]) // stride[0] + 1, (size[1] - patch[1]) // stride[1] + 1
    say("patches", f"{len(patches)} of {settings.channels} x {patch[0]} x {patch[1]} "
                   f"({grid_h} x {grid_w} grid, stride {stride[0]} x {stride[1]}, "
                   f"{patches.nbytes / 2**20:.1f} MiB), Hann window; unfold "
                   f"{_milliseconds(unfold_time)}")

    # The pool starts its threads at the first call that computes, and keeps them: the threads
    # that appear during this first call are the pool.
    tasks_before = _task_count()
    restored = quilt.reconstruct(patches, size, stride, window=window, fill=np.nan)
    tasks_after = _task_count()
    reconstruct_time = best_time(
        lambda: quilt.reconstruct(patches, size, stride, window=window, out=restored,
                                  fill=np.nan), repeats=3)

    # Each patch processed on its own, then put back three ways.
    start = time.perf_counter()
    processed = expose_each_patch(patches)
    say("per patch", f"each patch's exposure set on its own (mean 0.5), as a per-patch model "
                     f"or filter would: {_milliseconds(time.perf_counter() - start)}")
    tile_patches = expose_each_patch(quilt.unfold(image, patch, patch))
    ways = [
        ("tiles", "tiles", f"{patch[0]} x {patch[1]} tiles without overlap (fold)", patch,
         lambda: quilt.fold(tile_patches, size, patch)),
        ("mean", "overlap mean", "overlapping patches averaged (reconstruct, no window)",
         stride, lambda: quilt.reconstruct(processed, size, stride, fill=np.nan)),
        ("hann", "overlap + Hann", "overlapping patches blended (reconstruct, Hann window)",
         stride, lambda: quilt.reconstruct(processed, size, stride, window=window,
                                           fill=np.nan)),
    ]
    # Seams are compared over the part of the image that the tiles cover.
    tiled_h, tiled_w = size[0] - size[0] % patch[0], size[1] - size[1] % patch[1]
    results = []
    for label, caption, description, edges, run in ways:
        result = run()
        elapsed = best_time(run, repeats=3)
        score = seam_score(result[:, :tiled_h, :tiled_w], edges)
        say(label, f"{description}: seams {score:.2f} (1.00: none); "
                   f"{_milliseconds(elapsed)}")
        results.append((caption, result))

    covered = weights > 0
    error = (restored[:, covered] - image[:, covered]).astype(np.float64)
    max_error = float(np.max(np.abs(error))) if error.size else 0.0
    rms_error = float(np.sqrt(np.mean(error**2))) if error.size else 0.0
    say("reconstruct", f"max abs error {max_error:.3g}, RMS {rms_error:.3g} over "
                       f"{int(covered.sum()):,} of {size[0] * size[1]:,} pixels; "
                       f"{_milliseconds(reconstruct_time)}")

    folded = quilt.fold(patches, size, stride, window=window)
    fold_time = best_time(lambda: quilt.fold(patches, size, stride, window=window, out=folded),
                          repeats=5)
    in_order = range(len(patches))
    looped = numpy_loop_fold(patches, size, stride, window, in_order)
    loop_time = best_time(lambda: numpy_loop_fold(patches, size, stride, window, in_order),
                          repeats=3)
    ratio = loop_time / fold_time
    comparison = f"{ratio:.1f}x faster" if ratio >= 1 else f"{1 / ratio:.1f}x slower"
    say("fold", f"quilt {_milliseconds(fold_time)}, NumPy loop {_milliseconds(loop_time)}: "
                f"quilt is {comparison}")

    # Summing in another order changes the last bits; by how much is bounded by
    # 2 * gamma(k - 1) * (sum of |terms|) for k terms per pixel, and quilt can compute that sum.
    terms = int(quilt.coverage(size, patch, stride).max())
    eps = float(np.finfo(dtype).eps)
    gamma = (terms - 1) * eps / (1 - (terms - 1) * eps)
    bound = 2 * gamma * quilt.fold(np.abs(patches), size, stride, window=np.abs(window))
    difference = np.abs(folded.astype(np.float64) - looped)
    agree = bool(np.all(difference <= bound))
    reversed_loop = numpy_loop_fold(patches, size, stride, window, in_order[::-1])
    unsigned = np.dtype(f"u{dtype.itemsize}")  # compares bits: signed zeros, NaN payloads
    identical = bool(np.array_equal(folded.view(unsigned), reversed_loop.view(unsigned)))
    within = "within" if agree else "OUTSIDE"
    say("agreement", f"NumPy loop: max abs difference {float(difference.max()):.3g}, {within} "
                     "the rounding bound for another summation order")
    exactness = "bit-identical" if identical else "NOT bit-identical"
    say("exactness", f"{exactness} to the loop run in decreasing patch order "
                     "(quilt's summation order)")

    if tasks_before is None or tasks_after is None:
        threads = "unknown (/proc/self/task cannot be read)"
    elif tasks_after <= tasks_before:
        threads = "unknown (the pool was already running when the demo started)"
    else:
        threads = f"{tasks_after - tasks_before} (counted in /proc/self/task; {pool_size_source()})"
    say("threads", threads)

    if settings.output is None:
        say("picture", "skipped (--no-image)")
    elif write_picture(settings.output, [("original", image), *results]):
        captions = " | ".join(["original"] + [caption for caption, _ in results])
        say("picture", f"{settings.output}: {captions}")
    else:
        say("picture", 'skipped: Pillow is not installed (pip install pillow)')
    return 0 if agree and identical else 1
