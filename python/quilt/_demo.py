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

DTYPES: dict[str, np.dtype[np.floating[Any]]] = {"f32": np.dtype(np.float32), "f64": np.dtype(np.float64)}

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


def synthetic_image(channels: int, size: tuple[int, int], dtype: np.dtype, seed: int) -> np.ndarray:
    """A (channels, h, w) test image in [0, 1]: a gradient in a different direction per channel,
    a few flat discs with hard edges (where a bad fold shows first) and a little noise."""
    rng = np.random.default_rng(seed)
    height, width = size
    rows = np.linspace(0.0, 1.0, height)[:, None]
    columns = np.linspace(0.0, 1.0, width)[None, :]
    image = np.empty((channels, height, width))
    discs = [
        (rng.uniform(0.1, 0.9), rng.uniform(0.1, 0.9), rng.uniform(0.05, 0.2), rng.uniform(0.0, 1.0, channels))
        for _ in range(7)
    ]
    for channel in range(channels):
        angle = 2 * math.pi * channel / channels
        image[channel] = 0.5 + 0.4 * (math.cos(angle) * (columns - 0.5) + math.sin(angle) * (rows - 0.5))
    for centre_y, centre_x, radius, colour in discs:
        inside = (rows - centre_y) ** 2 + (columns - centre_x) ** 2 < radius**2
        image[:, inside] = colour[:, None]
    image += rng.normal(0.0, 0.02, image.shape)
    return np.clip(image, 0.0, 1.0).astype(dtype)


def numpy_loop_fold(
    patches: np.ndarray, size: tuple[int, int], stride: tuple[int, int], window: np.ndarray, order: range
) -> np.ndarray:
    """The fold as it is usually written in NumPy, visiting the patches in `order`."""
    _, channels, patch_h, patch_w = patches.shape
    grid_w = (size[1] - patch_w) // stride[1] + 1
    out = np.zeros((channels, *size), patches.dtype)
    for p in order:
        y, x = (p // grid_w) * stride[0], (p % grid_w) * stride[1]
        out[:, y : y + patch_h, x : x + patch_w] += patches[p] * window
    return out


def expose_each_patch(patches: np.ndarray) -> np.ndarray:
    """Each patch's exposure set on its own: every channel scaled so that the patch's mean is
    0.5, as an automatic exposure would. A per-patch step whose results differ from patch to
    patch, as a model's or a filter's do."""
    mean = patches.mean(axis=(-2, -1), keepdims=True)
    return patches * (0.5 / np.maximum(mean, 0.05))


def seam_score(image: np.ndarray, stride: tuple[int, int], covered: np.ndarray | None = None) -> float:
    """How much sharper the image steps across the patch edges than elsewhere: the mean absolute
    difference of neighbouring pixels across the lines where patch edges lie (every stride),
    divided by that mean everywhere else. About 1 where nothing marks the edges.

    With `covered`, an (h, w) mask of the pixels some patch covers, only steps between two
    covered pixels count: an uncovered pixel holds the fill, not the image."""
    ratios = []
    for axis, step in ((-1, stride[1]), (-2, stride[0])):
        steps = np.diff(image.astype(np.float64), axis=axis)
        np.abs(steps, out=steps)
        count = steps.shape[axis]
        lines = (np.arange(count) + 1) % step == 0
        on_edge = lines[None, :] if axis == -1 else lines[:, None]
        if covered is None:
            both = np.ones(steps.shape[1:], dtype=bool)
        elif axis == -1:
            both = covered[:, 1:] & covered[:, :-1]
        else:
            both = covered[1:] & covered[:-1]
        edge, elsewhere = both & on_edge, both & ~on_edge
        if not edge.any() or not elsewhere.any():
            continue
        ratios.append(float(steps[:, edge].mean() / max(steps[:, elsewhere].mean(), 1e-12)))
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
    # One float64 copy of the channels shown, the rest in place: a large grey image is not
    # made three times over in float64.
    shown = np.nan_to_num(image[:3].astype(np.float64), copy=False, nan=0.0)
    np.clip(shown, 0.0, 1.0, out=shown)
    shown *= 255
    shown += 0.5
    values = shown.astype(np.uint8)
    if values.shape[0] < 3:
        values = values[:1].repeat(3, axis=0)
    return values.transpose(1, 2, 0)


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
    canvas = Image.new("RGB", (len(panels) * width + (len(panels) - 1) * gap, height + caption), "white")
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


def grid_shape(size: tuple[int, int], patch: tuple[int, int], stride: tuple[int, int]) -> tuple[int, int]:
    """The patch grid's rows and columns; none along an axis the patch is larger than."""
    return (max(0, (size[0] - patch[0]) // stride[0] + 1), max(0, (size[1] - patch[1]) // stride[1] + 1))


def needed_bytes(settings: DemoSettings) -> int:
    """About the most memory the demo holds at once, from its settings alone.

    Measured with tracemalloc, it peaks twice at about the same height: where the patches
    processed on their own, and later the absolute values of the patches, lie beside the
    patches, with up to about 11 float64 images beside them (the images put back, the seam
    measure's differences, the comparison with the loop). Twice the patches and 16 float64
    images leave room for what the native calls and the picture take besides.
    """
    itemsize = DTYPES[settings.dtype].itemsize
    grid_h, grid_w = grid_shape(settings.size, settings.patch, settings.stride)
    patches = grid_h * grid_w * settings.channels * settings.patch[0] * settings.patch[1]
    pixels = settings.channels * settings.size[0] * settings.size[1]
    return 2 * patches * itemsize + 16 * pixels * 8


def available_memory() -> int | None:
    """Bytes the system can still give this process: MemAvailable in /proc/meminfo (free memory
    and the caches the kernel would drop), else the free pages; None where neither is known."""
    try:
        with open("/proc/meminfo", encoding="ascii") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    fields = line.split()
                    if len(fields) >= 2 and fields[1].isdigit():
                        return int(fields[1]) * 1024 if fields[2:] == ["kB"] else int(fields[1])
    except (OSError, UnicodeDecodeError):
        pass
    try:
        pages, page_size = os.sysconf("SC_AVPHYS_PAGES"), os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        return None
    return pages * page_size if pages > 0 and page_size > 0 else None


def _gibibytes(count: int) -> str:
    return f"{count / 2**30:.1f} GiB"


def check_memory(settings: DemoSettings) -> None:
    """Raises MemoryError, before anything is allocated, when the demo would need more memory
    than is available (a large image cut at a small stride holds many times its own size in
    patches); does nothing where the available memory is unknown."""
    needed, available = needed_bytes(settings), available_memory()
    if available is None or needed <= available:
        return
    size, patch, stride = settings.size, settings.patch, settings.stride
    raise MemoryError(
        f"the demo with a {settings.channels} x {size[0]} x {size[1]} {DTYPES[settings.dtype]} "
        f"image, {patch[0]} x {patch[1]} patches and stride {stride[0]} x {stride[1]} needs about "
        f"{_gibibytes(needed)}, and {_gibibytes(available)} is available; use a smaller size, "
        f"a larger stride or fewer channels"
    )


def _put_back_three_ways(
    image: np.ndarray,
    patches: np.ndarray,
    window: np.ndarray,
    covered: np.ndarray,
    stride: tuple[int, int],
    say: Callable[[str, str], None],
) -> list[tuple[str, np.ndarray]]:
    """Each patch processed on its own, then put back three ways; returns (caption, image) per
    way. The processed patches are freed on return, before the rest of the demo needs memory."""
    size, patch = (image.shape[1], image.shape[2]), (patches.shape[2], patches.shape[3])
    start = time.perf_counter()
    processed = expose_each_patch(patches)
    say(
        "per patch",
        f"each patch's exposure set on its own (mean 0.5), as a per-patch model "
        f"or filter would: {_milliseconds(time.perf_counter() - start)}",
    )
    tile_patches = expose_each_patch(quilt.unfold(image, patch, patch))
    # Pixels that no patch covers are left at zero, as the fold of the tiles leaves them.
    ways = [
        (
            "tiles",
            "tiles",
            f"{patch[0]} x {patch[1]} tiles without overlap (fold)",
            patch,
            lambda: quilt.fold(tile_patches, size, patch),
        ),
        (
            "mean",
            "overlap mean",
            "overlapping patches averaged (reconstruct, no window)",
            stride,
            lambda: quilt.reconstruct(processed, size, stride, fill=0.0),
        ),
        (
            "hann",
            "overlap + Hann",
            "overlapping patches blended (reconstruct, Hann window)",
            stride,
            lambda: quilt.reconstruct(processed, size, stride, window=window, fill=0.0),
        ),
    ]
    # Seams are compared over the pixels that both the tiles and the overlapping patches cover.
    tiled = np.zeros(size, dtype=bool)
    tiled[: size[0] - size[0] % patch[0], : size[1] - size[1] % patch[1]] = True
    both = covered & tiled
    results = []
    for label, caption, description, edges, run in ways:
        result = run()
        elapsed = best_time(run, repeats=3)
        score = seam_score(result, edges, both)
        say(label, f"{description}: seams {score:.2f} (1.00: none); {_milliseconds(elapsed)}")
        results.append((caption, result))
    return results


def _compare_with_the_loop(
    patches: np.ndarray,
    size: tuple[int, int],
    window: np.ndarray,
    stride: tuple[int, int],
    say: Callable[[str, str], None],
) -> tuple[bool, bool]:
    """quilt's fold against the NumPy loop: the time, the agreement within the rounding bound,
    and bit-identity to the loop in quilt's summation order; returns (agree, identical). The
    arrays it compares are freed on return, before the picture is made."""
    dtype = patches.dtype
    patch = (patches.shape[2], patches.shape[3])
    folded = quilt.fold(patches, size, stride, window=window)
    fold_time = best_time(lambda: quilt.fold(patches, size, stride, window=window, out=folded), repeats=5)
    in_order = range(len(patches))
    looped = numpy_loop_fold(patches, size, stride, window, in_order)
    loop_time = best_time(lambda: numpy_loop_fold(patches, size, stride, window, in_order), repeats=3)
    ratio = loop_time / fold_time
    comparison = f"{ratio:.1f}x faster" if ratio >= 1 else f"{1 / ratio:.1f}x slower"
    say("fold", f"quilt {_milliseconds(fold_time)}, NumPy loop {_milliseconds(loop_time)}: quilt is {comparison}")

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
    say(
        "agreement",
        f"NumPy loop: max abs difference {float(difference.max()):.3g}, {within} "
        "the rounding bound for another summation order",
    )
    exactness = "bit-identical" if identical else "NOT bit-identical"
    say("exactness", f"{exactness} to the loop run in decreasing patch order (quilt's summation order)")
    return agree, identical


def run_demo(settings: DemoSettings, stream: IO[str]) -> int:
    """Runs the demo, writing its report to `stream`; returns the exit status (1 on a mismatch).

    quilt's own ValueError/TypeError (a patch larger than the image, ...) propagate to the caller,
    as does a MemoryError when the settings need more memory than is available.
    """

    def say(label: str, text: str) -> None:
        print(f"  {label:<12} {text}", file=stream, flush=True)

    check_memory(settings)
    dtype = DTYPES[settings.dtype]
    size, patch, stride = settings.size, settings.patch, settings.stride
    window = quilt.window("hann", patch, dtype)
    # The pool starts its threads at the first call that computes, this one, and keeps them:
    # the threads that appear during it are the pool. The weight map comes first as it checks
    # the geometry before a large image is made.
    tasks_before = _task_count()
    covered = quilt.coverage(size, patch, stride, window=window, dtype=dtype) > 0
    tasks_after = _task_count()
    image = synthetic_image(settings.channels, size, dtype, settings.seed)
    print("quilt demo", file=stream)
    say(
        "image",
        f"{settings.channels} x {size[0]} x {size[1]} {dtype}, synthetic "
        f"(gradients, discs, noise; seed {settings.seed})",
    )

    start = time.perf_counter()
    patches = quilt.unfold(image, patch, stride)
    unfold_time = time.perf_counter() - start
    grid_h, grid_w = grid_shape(size, patch, stride)
    say(
        "patches",
        f"{len(patches)} of {settings.channels} x {patch[0]} x {patch[1]} "
        f"({grid_h} x {grid_w} grid, stride {stride[0]} x {stride[1]}, "
        f"{patches.nbytes / 2**20:.1f} MiB), Hann window; unfold "
        f"{_milliseconds(unfold_time)}",
    )

    restored = quilt.reconstruct(patches, size, stride, window=window, fill=np.nan)
    reconstruct_time = best_time(
        lambda: quilt.reconstruct(patches, size, stride, window=window, out=restored, fill=np.nan), repeats=3
    )

    results = _put_back_three_ways(image, patches, window, covered, stride, say)

    error = (restored[:, covered] - image[:, covered]).astype(np.float64)
    max_error = float(np.max(np.abs(error))) if error.size else 0.0
    rms_error = float(np.sqrt(np.mean(error**2))) if error.size else 0.0
    say(
        "reconstruct",
        f"max abs error {max_error:.3g}, RMS {rms_error:.3g} over "
        f"{int(covered.sum()):,} of {size[0] * size[1]:,} pixels; "
        f"{_milliseconds(reconstruct_time)}",
    )

    agree, identical = _compare_with_the_loop(patches, size, window, stride, say)

    if tasks_before is None or tasks_after is None:
        threads = f"unknown (/proc/self/task cannot be read; {pool_size_source()})"
    elif tasks_after <= tasks_before:
        threads = f"unknown (the pool was already running when the demo started; {pool_size_source()})"
    else:
        threads = f"{tasks_after - tasks_before} (counted in /proc/self/task; {pool_size_source()})"
    say("threads", threads)

    if settings.output is None:
        say("picture", "skipped (--no-image)")
    elif write_picture(settings.output, [("original", image), *results]):
        captions = " | ".join(["original"] + [caption for caption, _ in results])
        say("picture", f"{settings.output}: {captions}")
    else:
        say("picture", "skipped: Pillow is not installed (pip install pillow)")
    return 0 if agree and identical else 1
