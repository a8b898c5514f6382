"""fold, reconstruct, coverage, unfold and overlap_add: the array interface over the native core."""

from __future__ import annotations

import numpy as np
from numpy.typing import ArrayLike, DTypeLike, NDArray

from quilt import _core, _validate
from quilt._reconstruction import summed_weights

__all__ = ["coverage", "fold", "overlap_add", "reconstruct", "unfold"]

def fold(patches: ArrayLike, image_size: tuple[int, int], stride: int | tuple[int, int] = 1, *,
         window: ArrayLike | None = None, out: NDArray[np.floating] | None = None
         ) -> NDArray[np.floating]:
    """Overlap-adds patches onto an image: each pixel is the sum of the patch values landing on it.

    Parameters
    ----------
    patches
        ``(..., L, C, ph, pw)`` float32 or float64: L patches of C channels, any leading batch
        dimensions. Patch ``p`` lies at grid row ``p // grid_w``, column ``p % grid_w``, its
        top-left corner at ``((p // grid_w) * sh, (p % grid_w) * sw)``, where
        ``grid_h = (h - ph) // sh + 1`` and ``grid_w = (w - pw) // sw + 1``; L must be exactly
        ``grid_h * grid_w``.
    image_size
        ``(h, w)`` of the result.
    stride
        ``sh`` and ``sw``: an int for both or a pair.
    window
        ``None`` or a ``(ph, pw)`` array every patch is multiplied with, element by element;
        converted to the patches' dtype when it has another.
    out
        Optional result array: exactly the result's shape, the patches' dtype, C-contiguous,
        aligned, writeable, sharing no memory with ``patches`` or ``window``. Every problem
        with it is a ValueError, a wrong dtype included (only a non-array is a TypeError); it is
        then left unchanged. It is completely overwritten, and returned.

    Returns
    -------
    ``(..., C, h, w)`` of the patches' dtype. Pixels no patch covers are 0. Every pixel sums its
    terms in one fixed order (decreasing patch number, from +0.0, each windowed term rounded
    once), so the result is the same bit for bit whatever the number of threads.

    C-contiguous, aligned arrays in native byte order are passed to the core as they are; any
    other float32/float64 array is copied once. Other dtypes raise TypeError, bad sizes
    ValueError, all before anything is allocated or written. The sum runs with the interpreter
    lock released: other Python threads must not write ``patches`` or ``window``, or touch
    ``out``, until it returns.

    Examples
    --------
    >>> import numpy as np, quilt
    >>> patches = np.ones((4, 1, 2, 2))          # a 2 x 2 grid of 2 x 2 patches
    >>> quilt.fold(patches, (3, 3), stride=1)[0]
    array([[1., 2., 1.],
           [2., 4., 2.],
           [1., 2., 1.]])
    """
    call = _validate.fold_call(patches, image_size, stride, window, out)
    return _run(call)


def _run(call: _validate.FoldCall) -> NDArray[np.floating]:
    """Runs a checked fold into the caller's `out`, or into a new array; returns that."""
    # The core overwrites every element, so a new result need not be zeroed first.
    result = call.out if call.out is not None else np.empty(call.result_shape, call.dtype)
    # A C-contiguous array reshapes to a view; the base-class view keeps subclasses such as
    # numpy.matrix from changing what reshape means.
    core_out = result.view(np.ndarray).reshape(call.core_out_shape)
    _core.fold_images(call.patches, core_out, call.grid.core_stride, call.window)
    return result


def reconstruct(patches: ArrayLike, image_size: tuple[int, int],
                stride: int | tuple[int, int] = 1, *, window: ArrayLike | None = None,
                out: NDArray[np.floating] | None = None, fill: float = 0.0
                ) -> NDArray[np.floating]:
    """Puts patches back together as their weighted average: the inverse of `unfold`.

    Each pixel is the windowed sum `fold` gives divided by the sum of the window weights that
    cover it (`coverage`, computed in the patches' dtype); without a window that is the plain
    mean of the patch values landing on it. Pixels whose weight sum is 0 get ``fill``: those no
    patch covers, and also covered ones when a window of your own has zeros (the windows from
    `quilt.window` have none). Arguments and the ``out`` rules are those of `fold`.

    With ``out``, the images of a batch are finished one at a time, in order: should the call
    be interrupted (Ctrl-C), every image of ``out`` is either unchanged or completely written,
    never left holding undivided sums.

    Examples
    --------
    >>> import numpy as np, quilt
    >>> image = np.arange(2 * 4 * 6, dtype=np.float64).reshape(2, 4, 6)
    >>> patches = quilt.unfold(image, 2, stride=1)
    >>> same = quilt.reconstruct(patches, (4, 6), window=quilt.window("hann", 2))
    >>> bool(np.allclose(same, image))
    True
    >>> quilt.reconstruct(np.ones((1, 1, 2, 2)), (2, 3), stride=2, fill=np.nan)[0]
    array([[ 1.,  1., nan],
           [ 1.,  1., nan]])
    """
    call = _validate.fold_call(patches, image_size, stride, window, out)
    fill_value = _validate.fill_value(fill)
    result = call.out if call.out is not None else np.empty(call.result_shape, call.dtype)
    core_out = result.view(np.ndarray).reshape(call.core_out_shape)
    # One native call per image, and each writes its image completely: sums, division and fill
    # in one pass. An exception from outside (KeyboardInterrupt, delivered only between native
    # calls) therefore leaves every image of `out` either as it was or final, never holding
    # undivided sums.
    _core.reconstruct_rows(call.patches, core_out, call.grid.image, call.grid.core_stride,
                           call.window, fill_value)
    return result


def coverage(image_size: tuple[int, int], patch_size: int | tuple[int, int],
             stride: int | tuple[int, int] = 1, *, window: ArrayLike | None = None,
             dtype: DTypeLike = np.float64) -> NDArray[np.floating]:
    """The ``(h, w)`` map of summed window weights: how much patch weight lands on each pixel.

    Without a window, the number of patches covering each pixel. The map equals bit for bit the
    `fold` of L copies of the window (so `reconstruct` divides by exactly the weights its sum
    carries) but is computed without making those copies: one pass per window element.

    Examples
    --------
    >>> import quilt
    >>> quilt.coverage((4, 5), 2, stride=(2, 1))
    array([[1., 2., 2., 2., 1.],
           [1., 2., 2., 2., 1.],
           [1., 2., 2., 2., 1.],
           [1., 2., 2., 2., 1.]])
    """
    call = _validate.coverage_call(image_size, patch_size, stride, window, dtype)
    return summed_weights(call.grid, call.window, call.dtype)


def unfold(image: ArrayLike, patch_size: int | tuple[int, int],
           stride: int | tuple[int, int] = 1) -> np.ndarray:
    """Cuts an image into its overlapping patches: ``(..., C, h, w)`` to ``(..., L, C, ph, pw)``.

    The patches are in the grid order `fold` uses (row by row, ``L = grid_h * grid_w``), in a new
    C-contiguous array of the image's dtype; any numeric dtype works, as this only copies.
    Parts of the image that no patch reaches (when ``h - ph`` is not a multiple of ``sh``, or
    ``w - pw`` of ``sw``) are left out.

    Examples
    --------
    >>> import numpy as np, quilt
    >>> image = np.arange(12).reshape(1, 3, 4)
    >>> patches = quilt.unfold(image, (2, 3), stride=(1, 1))
    >>> patches.shape
    (4, 1, 2, 3)
    >>> patches[1, 0]
    array([[1, 2, 3],
           [5, 6, 7]])
    """
    call = _validate.unfold_call(image, patch_size, stride)
    patch_h, patch_w = call.grid.patch
    stride_h, stride_w = call.grid.core_stride
    # (..., C, h - ph + 1, w - pw + 1, ph, pw) view, thinned to the grid positions, with the
    # channels moved behind them: (..., grid_h, grid_w, C, ph, pw).
    windows = np.lib.stride_tricks.sliding_window_view(call.image, (patch_h, patch_w),
                                                       axis=(-2, -1))
    windows = windows[..., ::stride_h, ::stride_w, :, :]
    windows = np.moveaxis(windows, -5, -3)
    # An explicit copy: reshape alone could hand back a view of the caller's image.
    patches = np.empty(windows.shape, call.image.dtype)
    np.copyto(patches, windows)
    return patches.reshape(call.result_shape)


def overlap_add(frames: ArrayLike, hop: int, *, window: ArrayLike | None = None,
                out: NDArray[np.floating] | None = None) -> NDArray[np.floating]:
    """Overlap-adds frames of a signal: ``(..., n_frames, frame_length)`` to
    ``(..., (n_frames - 1) * hop + frame_length)``.

    Frame ``i`` starts at sample ``i * hop``; ``window`` is ``None`` or a ``(frame_length,)``
    array each frame is multiplied with. The same core, summation order and ``out`` rules as
    `fold` (a one-row image of one channel).

    Examples
    --------
    >>> import numpy as np, quilt
    >>> quilt.overlap_add(np.ones((3, 4)), hop=2)
    array([1., 1., 2., 2., 2., 2., 1., 1.])
    """
    call = _validate.overlap_add_call(frames, hop, window, out)
    return _run(call)
