"""Overlap-add of equally sized patches onto a multi-channel image, on memory the caller owns.

Most code should use the ``quilt`` package, which takes NumPy arrays and checks them; this module
takes raw addresses and trusts them.
"""

from typing import Final, Literal, SupportsIndex

__all__ = ["_ABI_VERSION", "fold_add"]

_ABI_VERSION: Final[int]

def fold_add(
    patches_ptr: SupportsIndex,
    out_ptr: SupportsIndex,
    l: SupportsIndex,
    c: SupportsIndex,
    ph: SupportsIndex,
    pw: SupportsIndex,
    h: SupportsIndex,
    w: SupportsIndex,
    sh: SupportsIndex,
    sw: SupportsIndex,
    kernel_ptr: SupportsIndex | None,
    dtype: Literal["f32", "f64"] | str,
) -> None:
    """fold_add(patches_ptr, out_ptr, l, c, ph, pw, h, w, sh, sw, kernel_ptr, dtype)

    Overwrites the c x h x w image at ``out_ptr`` with the fold of the ``l`` patches of
    c x ph x pw elements at ``patches_ptr`` (patch-major, row-major, no gaps), laid on a grid with
    strides ``sh`` and ``sw``, each element weighted by the ph x pw window at ``kernel_ptr``
    (``None`` or 0: no window). Elements are float32 (``"f32"``) or float64 (``"f64"``).

    Raises TypeError for arguments that do not bind or convert, OverflowError for integers outside
    0 ... 2**64 - 1, ValueError for sizes that overflow 64 bits or another dtype, and NativePanic
    (a BaseException) when the computation cannot complete.
    """

# The quilt package's private entries (not in __all__): the fold of 1 to 3 spatial axes and the
# reconstruction fused with it. ``rows`` = (first, stop) computes only that range of the first
# axis, into an output of [c][stop - first][n2]...; every size is checked (ValueError) before any
# memory is touched. Besides "f32" and "f64", dtype "f16" or "bf16": patches of binary16 or
# bfloat16 elements, each widened exactly and summed in float32 into a float32 output (the window
# float32).

def _fold(
    patches_ptr: SupportsIndex,
    out_ptr: SupportsIndex,
    l: SupportsIndex,
    c: SupportsIndex,
    image: tuple[SupportsIndex, ...],
    patch: tuple[SupportsIndex, ...],
    stride: tuple[SupportsIndex, ...],
    window_ptr: SupportsIndex | None,
    dtype: Literal["f32", "f64", "f16", "bf16"] | str,
    rows: tuple[SupportsIndex, SupportsIndex] | None = None,
) -> None: ...

# The fold's terms of the range rows = (first, stop) of the first axis added onto out_ptr, whose
# every element holds its sum's earlier terms (from patches numbered above these, or +0.0), in
# decreasing patch number; out_strides, in elements: from one channel to the next, then along
# each spatial axis but the last (whose elements are adjacent), so that out may be part of a
# larger array. Elements no patch reaches keep their values. Sizes checked first.
def _fold_onto(
    patches_ptr: SupportsIndex,
    out_ptr: SupportsIndex,
    l: SupportsIndex,
    c: SupportsIndex,
    image: tuple[SupportsIndex, ...],
    patch: tuple[SupportsIndex, ...],
    stride: tuple[SupportsIndex, ...],
    window_ptr: SupportsIndex | None,
    dtype: Literal["f32", "f64"] | str,
    rows: tuple[SupportsIndex, SupportsIndex],
    out_strides: tuple[SupportsIndex, ...],
) -> None: ...
def _reconstruct(
    patches_ptr: SupportsIndex,
    out_ptr: SupportsIndex,
    l: SupportsIndex,
    c: SupportsIndex,
    image: tuple[SupportsIndex, ...],
    patch: tuple[SupportsIndex, ...],
    stride: tuple[SupportsIndex, ...],
    window_ptr: SupportsIndex | None,
    dtype: Literal["f32", "f64", "f16", "bf16"] | str,
    fill: float,
    rows: tuple[SupportsIndex, SupportsIndex] | None = None,
) -> None: ...

# The fold of a band of lines (a volume's planes) rows = (first, stop) of a canvas of 1 to 3 axes
# from its grid rows' patches, held in two runs: patches = (head_ptr, tail_ptr, split), grid rows
# [0, split) at head_ptr, the others at tail_ptr; weights = (weights_ptr, period), 0 for none:
# line y divided by weights line (y - first) % period, fill where that is 0. Sizes checked first.
def _fold_band(
    patches: tuple[SupportsIndex, SupportsIndex, SupportsIndex],
    out_ptr: SupportsIndex,
    c: SupportsIndex,
    image: tuple[SupportsIndex, ...],
    patch: tuple[SupportsIndex, ...],
    stride: tuple[SupportsIndex, ...],
    window_ptr: SupportsIndex,
    dtype: Literal["f32", "f64"] | str,
    rows: tuple[SupportsIndex, SupportsIndex],
    weights: tuple[SupportsIndex, SupportsIndex],
    fill: float,
) -> None: ...

# The overlap-add of frames stored [frames][signals][frame_length] (the patches of a one-axis
# fold) onto [signals][(frames - 1) * hop + frame_length] at out_ptr, each sample k of a frame
# times window[k] (window_ptr 0 for none), in the fold's summation order, in chunks of output on
# the pool. Sizes checked first.
def _overlap_add_frames(
    frames_ptr: SupportsIndex,
    out_ptr: SupportsIndex,
    signals: SupportsIndex,
    frame_length: SupportsIndex,
    frames: SupportsIndex,
    hop: SupportsIndex,
    window_ptr: SupportsIndex,
    dtype: Literal["f32", "f64"] | str,
) -> None: ...

# The overlap-add of frames stored [signals][frame_length][frames] (librosa's layout) onto
# [signals][(frames - 1) * hop + frame_length] at out_ptr, each sample k of a frame times
# window[k] (window_ptr 0 for none), in the fold's summation order. Sizes checked first.
def _overlap_add_transposed(
    frames_ptr: SupportsIndex,
    out_ptr: SupportsIndex,
    signals: SupportsIndex,
    frame_length: SupportsIndex,
    frames: SupportsIndex,
    hop: SupportsIndex,
    window_ptr: SupportsIndex,
    dtype: Literal["f32", "f64"] | str,
) -> None: ...

# The overlap-add of frames anywhere in memory: signal s's frame j's sample k at frames_ptr plus
# s * steps[0] + j * steps[1] + k * steps[2] elements (librosa's frames, a view of the signal, or
# any other NumPy view with non-negative strides), onto [signals][(frames - 1) * hop +
# frame_length] at out_ptr, in the fold's summation order. Sizes and the frames' span checked
# first.
def _overlap_add_strided(
    frames_ptr: SupportsIndex,
    out_ptr: SupportsIndex,
    signals: SupportsIndex,
    frame_length: SupportsIndex,
    frames: SupportsIndex,
    hop: SupportsIndex,
    window_ptr: SupportsIndex,
    dtype: Literal["f32", "f64"] | str,
    steps: tuple[SupportsIndex, SupportsIndex, SupportsIndex],
) -> None: ...

# The fold of columns stored [images][channels][kh][kw][grid_h * grid_w] (torch's unfold layout,
# the grid on the image padded by `padding` on each side) onto [images][channels][h][w] at
# out_ptr, what torch's fold computes, in the fold's summation order. image, kernel, stride and
# padding are pairs (rows, columns). Sizes checked first.
def _fold_columns(
    columns_ptr: SupportsIndex,
    out_ptr: SupportsIndex,
    images: SupportsIndex,
    channels: SupportsIndex,
    image: tuple[SupportsIndex, SupportsIndex],
    kernel: tuple[SupportsIndex, SupportsIndex],
    stride: tuple[SupportsIndex, SupportsIndex],
    padding: tuple[SupportsIndex, SupportsIndex],
    dtype: Literal["f32", "f64"] | str,
) -> None: ...

# The address of a C-contiguous buffer's first byte (what numpy's ``array.ctypes.data`` gives,
# without building a ctypes object); a buffer that is not C-contiguous is refused by its exporter.
def _address(buffer: object, /) -> int: ...

# The summed window weights of every pixel of an image of ``image`` (c first, then 1 to 3 spatial
# extents), in the order the fold sums them, written at ``out_ptr``.
def _coverage(
    out_ptr: SupportsIndex,
    image: tuple[SupportsIndex, ...],
    patch: tuple[SupportsIndex, ...],
    stride: tuple[SupportsIndex, ...],
    window_ptr: SupportsIndex | None,
    dtype: Literal["f32", "f64"] | str,
) -> None: ...

# The copy of every patch of the c-channel image at ``image_ptr`` (1 to 3 spatial axes) to
# ``patches_ptr``, patch-major, in grid order; elements of ``itemsize`` bytes, copied as bytes.
def _unfold(
    image_ptr: SupportsIndex,
    patches_ptr: SupportsIndex,
    l: SupportsIndex,
    c: SupportsIndex,
    image: tuple[SupportsIndex, ...],
    patch: tuple[SupportsIndex, ...],
    stride: tuple[SupportsIndex, ...],
    itemsize: SupportsIndex,
) -> None: ...

# _unfold, the patches written past the caches wherever the pool's threads share the work.
def _unfold_streamed(
    image_ptr: SupportsIndex,
    patches_ptr: SupportsIndex,
    l: SupportsIndex,
    c: SupportsIndex,
    image: tuple[SupportsIndex, ...],
    patch: tuple[SupportsIndex, ...],
    stride: tuple[SupportsIndex, ...],
    itemsize: SupportsIndex,
) -> None: ...

# Zero over the ``nbytes`` bytes at ``out_ptr``, on the pool's threads, in pieces that end on the
# boundaries of 2 MiB pages: new memory gets its pages faulted in side by side.
def _zero_fill(out_ptr: SupportsIndex, nbytes: SupportsIndex) -> None: ...

# c runs of n elements at out_ptr, channel_stride elements apart, each divided in place by the n
# weights at weights_ptr, fill where a weight is zero, on the pool. Sizes checked first.
def _divide(
    out_ptr: SupportsIndex,
    c: SupportsIndex,
    n: SupportsIndex,
    channel_stride: SupportsIndex,
    weights_ptr: SupportsIndex,
    dtype: Literal["f32", "f64"] | str,
    fill: float,
) -> None: ...

# The number of threads of the process-wide pool, as its settings chose them (starts the pool).
def _thread_count() -> int: ...
