"""fold, reconstruct, coverage, unfold and overlap_add: the array interface over the native core."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from typing import Any, SupportsIndex, TypeVar, overload

import numpy as np
from numpy.typing import ArrayLike, DTypeLike, NDArray

from quilt import _calls, _core, _fast, _validate
from quilt._bands import summed_weights
from quilt._errors import public

__all__ = ["coverage", "fold", "overlap_add", "reconstruct", "unfold"]

Sizes = SupportsIndex | Sequence[SupportsIndex]
"""A size per spatial axis: an int for every axis, or one value per axis (1 to 3 of them); NumPy
integers count as ints."""

# The result has the patches' dtype: float32 in, float32 out, for type checkers too; half
# precision in, float32 out.
_Float = TypeVar("_Float", np.float32, np.float64)
_Scalar = TypeVar("_Scalar", bound=np.generic)
_FIRST = _validate.CHANNELS_FIRST_BY_DEFAULT


@overload
def fold(
    patches: NDArray[_Float],
    image_size: Sizes,
    stride: Sizes = ...,
    *,
    window: ArrayLike | None = ...,
    out: NDArray[_Float] | None = ...,
    channel_axis: int | None = ...,
    padding: Sizes = ...,
) -> NDArray[_Float]: ...
@overload
def fold(
    patches: NDArray[np.float16],
    image_size: Sizes,
    stride: Sizes = ...,
    *,
    window: ArrayLike | None = ...,
    out: NDArray[np.float32] | None = ...,
    channel_axis: int | None = ...,
    padding: Sizes = ...,
) -> NDArray[np.float32]: ...
@overload
def fold(
    patches: ArrayLike,
    image_size: Sizes,
    stride: Sizes = ...,
    *,
    window: ArrayLike | None = ...,
    out: NDArray[np.floating[Any]] | None = ...,
    channel_axis: int | None = ...,
    padding: Sizes = ...,
) -> NDArray[np.floating[Any]]: ...


@public
def fold(
    patches: ArrayLike,
    image_size: Sizes,
    stride: Sizes = 1,
    *,
    window: ArrayLike | None = None,
    out: NDArray[np.floating[Any]] | None = None,
    channel_axis: int | None = _FIRST,
    padding: Sizes = 0,
) -> NDArray[np.floating[Any]]:
    """Overlap-add patches onto an image: each pixel is the sum of the patch values landing on it.

    The inverse of `unfold` up to the number of patches covering each pixel (which `reconstruct`
    divides by), and the same sum as ``torch.nn.functional.fold``, bit for bit.

    Parameters
    ----------
    patches : array_like
        ``(..., L, C, ph, pw)`` float32 or float64, or half precision (float16, bfloat16 from
        ``ml_dtypes``, or a torch bfloat16 tensor): L patches of C channels, any leading batch
        dimensions. Patch ``p`` lies at grid row ``p // grid_w``, column ``p % grid_w``, its
        top-left corner at ``((p // grid_w) * sh, (p % grid_w) * sw)``, where
        ``grid_h = (h - ph) // sh + 1`` and ``grid_w = (w - pw) // sw + 1``; L must be exactly
        ``grid_h * grid_w``. Signals and volumes alike: ``(..., L, C, pn)`` onto ``(n,)``,
        ``(..., L, C, pd, ph, pw)`` onto ``(d, h, w)``, the grid in C order (last axis fastest).
    image_size : int or sequence of int
        ``(h, w)`` of the result (``(n,)``, ``(d, h, w)``), or an int for every axis. The
        number of spatial axes comes from the tuples given (image_size, stride, padding) or
        the window's; 2 when all are ints.
    stride : int or sequence of int, default 1
        An int for every axis or one per axis.
    window : array_like, optional
        A ``(ph, pw)`` array every patch is multiplied with, element by element; converted to
        the result's dtype when it has another. ``None`` (the default) multiplies by nothing.
    out : ndarray, optional
        The result array: exactly the result's shape and dtype, C-contiguous,
        aligned, writeable, sharing no memory with ``patches`` or ``window``. Every problem
        with it is a ValueError, a wrong dtype included (only a non-array is a TypeError); it is
        then left unchanged. It is completely overwritten, and returned.
    channel_axis : {0, -1, None}, default 0
        ``0``: patches ``(..., L, C, *patch)`` and result ``(..., C, *image)``;
        ``-1``: channels last, ``(..., L, *patch, C)`` and ``(..., *image, C)``;
        ``None``: no channel axis, ``(..., L, *patch)`` and ``(..., *image)``.
    padding : int or sequence of int, default 0
        As torch's fold: the patches lie on the image padded by this much on each side of each
        axis, and the result is cropped back to ``image_size``.

    Returns
    -------
    ndarray
        ``(..., C, h, w)`` of the patches' dtype, float32 for half-precision patches (``out``
        when given). Pixels no patch covers are 0: when the stride does not divide ``h - ph`` (or
        ``w - pw``), the last rows (columns) are left out; ``padding`` covers them.

    Raises
    ------
    TypeError
        For patches or a window of another dtype than float32, float64 or half precision.
    ValueError
        For sizes that do not fit the patches, and for any problem with ``out``.

    See Also
    --------
    reconstruct : The weighted average of the patches instead of their sum.
    unfold : Cut an image into the patches this puts back.
    quilt.dask.fold : The same sum, lazily, in bands of rows.

    Notes
    -----
    Every pixel sums its terms in one fixed order (decreasing patch number, from +0.0, each
    windowed term rounded once), so the result is the same bit for bit whatever the number of
    threads. Half-precision terms are widened to float32 exactly (no rounding) before they are
    summed, so the result is bit for bit the fold of ``patches.astype(numpy.float32)``, though
    no float32 copy of the patches is made: they are widened a few at a time as the sums need
    them, reading half the bytes.

    C-contiguous, aligned arrays in native byte order are passed to the core as they are; any
    other array of these dtypes is copied once, in its own dtype. Every argument is checked before anything is
    allocated or written. The sum runs with the interpreter lock released: other Python threads
    must not write ``patches`` or ``window``, or touch ``out``, until it returns.

    Examples
    --------
    >>> import numpy as np, quilt
    >>> patches = np.ones((4, 1, 2, 2))          # a 2 x 2 grid of 2 x 2 patches
    >>> quilt.fold(patches, (3, 3), stride=1)[0]
    array([[1., 2., 1.],
           [2., 4., 2.],
           [1., 2., 1.]])
    """
    common = _fast.fold(patches, image_size, stride, window, out, channel_axis, padding)
    if common is not None:
        return common
    call = _calls.fold_call(patches, image_size, stride, window, out, channel_axis=channel_axis, padding=padding)
    return _run(call)


def _run(
    call: _calls.FoldCall, compute: Callable[[np.ndarray, np.ndarray], None] | None = None
) -> NDArray[np.floating[Any]]:
    """Runs a checked fold into the caller's `out`, or into a new array; returns that.

    `compute(patches, canvases)` is the native call that writes the canvases (images, C,
    *padded) of `patches` (images, L, C, *patch), each image completely: the fold's sums unless
    another is given.
    """

    def sums(patches: np.ndarray, canvases: np.ndarray) -> None:
        _core.fold_images(patches, canvases, call.grid, call.window)

    native = sums if compute is None else compute
    # The core overwrites every element, so a new result need not be zeroed first.
    result = call.out if call.out is not None else np.empty(call.result_shape, call.dtype)
    if call.writes_in_place:
        # A C-contiguous array reshapes to a view; the base-class view keeps subclasses such
        # as numpy.matrix from changing what reshape means.
        native(call.patches, result.view(np.ndarray).reshape(call.core_out_shape))
        return result
    # Channels last, or padding to crop: the core computes the padded canvas channels first,
    # image by image, and each is copied into the result in one step, so that an image of the
    # result is never left half written between two native calls either.
    canvas = np.empty((1, *call.core_out_shape[1:]), call.dtype)
    images = _images(result, call)
    for index in range(call.patches.shape[0]):
        native(call.patches[index : index + 1], canvas)
        images[index] = call.cropped(canvas)[0]
    return result


def _images(result: np.ndarray, call: _calls.FoldCall) -> np.ndarray:
    """`result` as (images, one image in the caller's layout): a view."""
    per_image = call.grid.axes + (0 if call.channel_axis is None else 1)
    return result.view(np.ndarray).reshape(-1, *call.result_shape[len(call.result_shape) - per_image :])


@overload
def reconstruct(
    patches: NDArray[_Float],
    image_size: Sizes,
    stride: Sizes = ...,
    *,
    window: ArrayLike | None = ...,
    out: NDArray[_Float] | None = ...,
    fill: float = ...,
    channel_axis: int | None = ...,
    padding: Sizes = ...,
) -> NDArray[_Float]: ...
@overload
def reconstruct(
    patches: NDArray[np.float16],
    image_size: Sizes,
    stride: Sizes = ...,
    *,
    window: ArrayLike | None = ...,
    out: NDArray[np.float32] | None = ...,
    fill: float = ...,
    channel_axis: int | None = ...,
    padding: Sizes = ...,
) -> NDArray[np.float32]: ...
@overload
def reconstruct(
    patches: ArrayLike,
    image_size: Sizes,
    stride: Sizes = ...,
    *,
    window: ArrayLike | None = ...,
    out: NDArray[np.floating[Any]] | None = ...,
    fill: float = ...,
    channel_axis: int | None = ...,
    padding: Sizes = ...,
) -> NDArray[np.floating[Any]]: ...
@public
def reconstruct(
    patches: ArrayLike,
    image_size: Sizes,
    stride: Sizes = 1,
    *,
    window: ArrayLike | None = None,
    out: NDArray[np.floating[Any]] | None = None,
    fill: float = 0.0,
    channel_axis: int | None = _FIRST,
    padding: Sizes = 0,
) -> NDArray[np.floating[Any]]:
    """Put patches back together as their weighted average: the inverse of `unfold`.

    Each pixel is the windowed sum `fold` gives divided by the sum of the window weights that
    cover it (`coverage`, computed in the result's dtype); without a window that is the plain
    mean of the patch values landing on it. The result has the patches' dtype, float32 for
    half-precision patches (float16, bfloat16), which are widened exactly as `fold` widens
    them: bit for bit the reconstruction of ``patches.astype(numpy.float32)``.

    Parameters
    ----------
    patches : array_like
        ``(..., L, C, ph, pw)`` float32, float64 or half precision, as for `fold` (signals and
        volumes alike).
    image_size : int or sequence of int
        ``(h, w)`` of the result (``(n,)``, ``(d, h, w)``), or an int for every axis.
    stride : int or sequence of int, default 1
        An int for every axis or one per axis.
    window : array_like, optional
        The ``(ph, pw)`` weights of every patch; ``None`` weighs every value 1.
    out : ndarray, optional
        The result array, with the rules of `fold`'s ``out``; overwritten and returned.
    fill : float, default 0.0
        The value of pixels whose weight sum is 0: those no patch covers (the last rows or
        columns when the stride does not divide; ``padding`` covers them), and also covered ones
        when a window has zeros (the blending windows from `window` have none).
    channel_axis : {0, -1, None}, default 0
        The channel layout, as for `fold`.
    padding : int or sequence of int, default 0
        As for `fold`: the average is taken on the padded canvas, then cropped.

    Returns
    -------
    ndarray
        ``(..., C, h, w)`` of the patches' dtype, float32 for half-precision patches (``out``
        when given).

    Raises
    ------
    TypeError
        For patches or a window of another dtype than float32, float64 or half precision.
    ValueError
        For sizes that do not fit the patches, and for any problem with ``out``.

    See Also
    --------
    fold : The sum without the division.
    coverage : The weights divided by.
    sliding_window : Run a function on the patches of an image and reconstruct as they come.

    Notes
    -----
    The geometry is the patches' own: to cover the last rows and columns too, cut the patches
    from an image padded at its end (``numpy.pad`` up to ``(grid - 1) * stride + patch``), as
    `sliding_window` does by itself.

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
    common = _fast.reconstruct(patches, image_size, stride, window, out, fill, channel_axis, padding)
    if common is not None:
        return common
    call = _calls.fold_call(patches, image_size, stride, window, out, channel_axis=channel_axis, padding=padding)
    fill_value = _validate.fill_value(fill)

    # One native call per image, and each writes its image completely: sums, division and fill
    # in one pass. An exception from outside (KeyboardInterrupt, delivered only between native
    # calls) therefore leaves every image of `out` either as it was or final, never holding
    # undivided sums; channels last or padded, _run copies each image's crop in one step, so the
    # same holds.
    def averages(patches: np.ndarray, canvases: np.ndarray) -> None:
        _core.reconstruct_rows(patches, canvases, call.grid.image, call.grid.core_stride, call.window, fill_value)

    return _run(call, averages)


@overload
def coverage(
    image_size: Sizes,
    patch_size: Sizes,
    stride: Sizes = ...,
    *,
    window: ArrayLike | None = ...,
    dtype: type[np.float64] = ...,
    padding: Sizes = ...,
) -> NDArray[np.float64]: ...
@overload
def coverage(
    image_size: Sizes,
    patch_size: Sizes,
    stride: Sizes = ...,
    *,
    window: ArrayLike | None = ...,
    dtype: type[np.float32],
    padding: Sizes = ...,
) -> NDArray[np.float32]: ...
@overload
def coverage(
    image_size: Sizes,
    patch_size: Sizes,
    stride: Sizes = ...,
    *,
    window: ArrayLike | None = ...,
    dtype: DTypeLike,
    padding: Sizes = ...,
) -> NDArray[np.floating[Any]]: ...
@public
def coverage(
    image_size: Sizes,
    patch_size: Sizes,
    stride: Sizes = 1,
    *,
    window: ArrayLike | None = None,
    dtype: DTypeLike = np.float64,
    padding: Sizes = 0,
) -> NDArray[np.floating[Any]]:
    """Compute the map of summed window weights: how much patch weight lands on each pixel.

    Without a window, the number of patches covering each pixel. The map equals bit for bit the
    `fold` of L copies of the window (so `reconstruct` divides by exactly the weights its sum
    carries) but is computed without making those copies, in time proportional to the image.

    Parameters
    ----------
    image_size : int or sequence of int
        ``(h, w)`` of the map (``(n,)``, ``(d, h, w)``), or an int for every axis.
    patch_size : int or sequence of int
        The patches' spatial shape, an int for every axis or one per axis.
    stride : int or sequence of int, default 1
        An int for every axis or one per axis.
    window : array_like, optional
        The ``(ph, pw)`` weights of every patch; ``None`` counts each patch once.
    dtype : {numpy.float64, numpy.float32}, default numpy.float64
        The map's element type; the weights are summed in it.
    padding : int or sequence of int, default 0
        The map of the canvas padded by this much on each side, cropped to ``image_size``.

    Returns
    -------
    ndarray
        The ``(h, w)`` map (``(n,)``, ``(d, h, w)``) of ``dtype``.

    See Also
    --------
    reconstruct : Divides the fold by these weights.

    Examples
    --------
    >>> import quilt
    >>> quilt.coverage((4, 5), 2, stride=(2, 1))
    array([[1., 2., 2., 2., 1.],
           [1., 2., 2., 2., 1.],
           [1., 2., 2., 2., 1.],
           [1., 2., 2., 2., 1.]])
    """
    common = _fast.coverage(image_size, patch_size, stride, window, dtype, padding)
    if common is not None:
        return common
    call = _calls.coverage_call(image_size, patch_size, stride, window, dtype, padding)
    return call.cropped(summed_weights(call.grid, call.window, call.dtype))


@overload
def unfold(
    image: NDArray[_Scalar],
    patch_size: Sizes,
    stride: Sizes = ...,
    *,
    channel_axis: int | None = ...,
    padding: Sizes = ...,
    out: NDArray[_Scalar] | None = ...,
) -> NDArray[_Scalar]: ...
@overload
def unfold(
    image: ArrayLike,
    patch_size: Sizes,
    stride: Sizes = ...,
    *,
    channel_axis: int | None = ...,
    padding: Sizes = ...,
    out: NDArray[Any] | None = ...,
) -> NDArray[Any]: ...
@public
def unfold(
    image: ArrayLike,
    patch_size: Sizes,
    stride: Sizes = 1,
    *,
    channel_axis: int | None = _FIRST,
    padding: Sizes = 0,
    out: NDArray[Any] | None = None,
) -> NDArray[Any]:
    """Cut an image into its overlapping patches: ``(..., C, h, w)`` to ``(..., L, C, ph, pw)``.

    The patches are in the grid order `fold` uses (row by row, ``L = grid_h * grid_w``; for a
    signal ``(..., C, n)`` or a volume ``(..., C, d, h, w)`` likewise, last axis fastest), in a
    new C-contiguous array of the image's dtype; any numeric dtype works, as this only copies.
    Parts of the image that no patch reaches (when ``h - ph`` is not a multiple of ``sh``, or
    ``w - pw`` of ``sw``) are left out; ``padding`` is the way to reach them.

    Parameters
    ----------
    image : array_like
        ``(..., C, h, w)`` (``(..., C, n)``, ``(..., C, d, h, w)``) of any numeric dtype.
    patch_size : int or sequence of int
        The patches' spatial shape, an int for every axis or one per axis. The number of
        spatial axes comes from the tuples given (patch_size, stride, padding); 2 when all are
        ints.
    stride : int or sequence of int, default 1
        An int for every axis or one per axis.
    channel_axis : {0, -1, None}, default 0
        ``-1`` takes channels-last images ``(..., h, w, C)`` and gives ``(..., L, ph, pw, C)``;
        ``None`` takes ``(..., h, w)`` and gives ``(..., L, ph, pw)``. With the default, an
        image whose last axis is short (1 to 4) beside a longer channel axis gets a
        UserWarning: it is likely channels-last (pass ``channel_axis=0`` to silence it).
    padding : int or sequence of int, default 0
        Cut the patches from the image padded with zeros, as torch's unfold does.
    out : ndarray, optional
        An array for the patches, reused across calls on images of one size (a new result is
        mostly the cost of its first write): exactly the result's shape (batch axes and channel
        layout included), the image's dtype (byte order included), C-contiguous, aligned,
        writeable, sharing no memory with ``image``. Every problem with it is a ValueError (a
        non-array a TypeError), raised before anything is written; otherwise it is completely
        overwritten and returned.

    Returns
    -------
    ndarray
        ``(..., L, C, ph, pw)`` of the image's dtype (``out`` when given).

    See Also
    --------
    fold : Add the patches back up.
    reconstruct : Average the patches back into the image.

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
    >>> quilt.unfold(image + 1, (2, 3), out=patches) is patches
    True
    """
    common = _fast.unfold(image, patch_size, stride, channel_axis, padding, out)
    if common is not None:
        return common
    call = _calls.unfold_call(image, patch_size, stride, channel_axis=channel_axis, padding=padding, out=out)
    axes = call.grid.axes
    if call.channel_axis == -1:
        return _unfold_channels_last(call)
    source = call.image  # (..., C, *spatial), a view of the caller's array
    if any(call.padding):
        spread = [(0, 0)] * (source.ndim - axes) + [(pad, pad) for pad in call.padding]
        source = np.pad(source, spread)
    # Laid out once when it is not C-contiguous already (a strided view); the
    # dtype (byte order included) is kept, since the elements are copied as bytes.
    source = np.ascontiguousarray(source)
    images = source.reshape(-1, *source.shape[-1 - axes :])
    core_shape = (images.shape[0], call.grid.count, images.shape[1], *call.grid.patch)
    # The core overwrites every element, so a new result need not be zeroed first; the
    # base-class view keeps subclasses from changing what reshape means.
    result = call.out if call.out is not None else np.empty(call.result_shape, source.dtype)
    _core.unfold_images(images, result.view(np.ndarray).reshape(core_shape), call.grid.core_stride)
    return result


def _unfold_channels_last(call: _calls.UnfoldCall) -> NDArray[Any]:
    """The unfold of channels-last images: their channels interleaved into the last axis, one
    channel of C times the width, whose patches C times as wide are the caller's patches byte
    for byte, so nothing is transposed."""
    axes = call.grid.axes
    channels = call.image.shape[-(axes + 1)]
    source = np.moveaxis(call.image, -(axes + 1), -1)  # the caller's layout again: a view
    if any(call.padding):
        spread = [(0, 0)] * (source.ndim - axes - 1) + [(pad, pad) for pad in call.padding] + [(0, 0)]
        source = np.pad(source, spread)
    source = np.ascontiguousarray(source)
    layout = call.grid.interleaved(channels)
    images = source.reshape(-1, 1, *layout.image)
    result = call.out if call.out is not None else np.empty(call.result_shape, source.dtype)
    _core.unfold_images(
        images, result.view(np.ndarray).reshape(images.shape[0], layout.count, 1, *layout.patch), layout.core_stride
    )
    return result


@overload
def overlap_add(
    frames: NDArray[_Float],
    hop: SupportsIndex,
    *,
    window: ArrayLike | None = ...,
    out: NDArray[_Float] | None = ...,
    frame_axis: int = ...,
) -> NDArray[_Float]: ...
@overload
def overlap_add(
    frames: NDArray[np.float16],
    hop: SupportsIndex,
    *,
    window: ArrayLike | None = ...,
    out: NDArray[np.float32] | None = ...,
    frame_axis: int = ...,
) -> NDArray[np.float32]: ...
@overload
def overlap_add(
    frames: ArrayLike,
    hop: SupportsIndex,
    *,
    window: ArrayLike | None = ...,
    out: NDArray[np.floating[Any]] | None = ...,
    frame_axis: int = ...,
) -> NDArray[np.floating[Any]]: ...
@public
def overlap_add(
    frames: ArrayLike,
    hop: SupportsIndex,
    *,
    window: ArrayLike | None = None,
    out: NDArray[np.floating[Any]] | None = None,
    frame_axis: int = -2,
) -> NDArray[np.floating[Any]]:
    """Overlap-add the frames of a signal into one signal.

    ``(..., n_frames, frame_length)`` becomes ``(..., (n_frames - 1) * hop + frame_length)``:
    frame ``i`` starts at sample ``i * hop``. The same core, summation order and ``out`` rules as
    `fold` (a one-row image of one channel), the same dtypes too: float16 and bfloat16 frames
    are widened exactly and summed in float32, into a float32 result. Frames are read where they lie whatever their
    strides (librosa's frames, a view of the signal; a transposed array; frames sliced with
    steps), provided they are aligned, in native byte order, with non-negative strides of whole
    elements: no copy, the same bits as the C-contiguous call. Only other layouts are copied
    once.

    Parameters
    ----------
    frames : array_like
        ``(..., n_frames, frame_length)`` float32, float64 or half precision, any leading batch
        dimensions.
    hop : int
        The samples from one frame's start to the next's.
    window : array_like, optional
        A ``(frame_length,)`` array each frame is multiplied with; ``None`` multiplies by nothing.
    out : ndarray, optional
        The result array, with the rules of `fold`'s ``out``; overwritten and returned.
    frame_axis : {-2, -1}, default -2
        ``-1`` takes frames ``(..., frame_length, n_frames)``, as ``librosa.util.frame`` and
        scipy's STFT lay them out (half-precision ones are laid out frame by frame first, in
        their own dtype).

    Returns
    -------
    ndarray
        ``(..., (n_frames - 1) * hop + frame_length)`` of the frames' dtype, float32 for half
        precision (``out`` when given).

    See Also
    --------
    fold : The same sum for images and volumes.
    window : Tapering windows, ``kind="periodic"`` for an STFT's.

    Examples
    --------
    >>> import numpy as np, quilt
    >>> quilt.overlap_add(np.ones((3, 4)), hop=2)
    array([1., 1., 2., 2., 2., 2., 1., 1.])
    """
    call = _calls.overlap_add_call(frames, hop, window, out, frame_axis)
    if isinstance(call, _calls.FramesCall):
        result = call.out if call.out is not None else np.empty(call.result_shape, call.dtype)
        signals = result.view(np.ndarray).reshape(call.signals, call.result_shape[-1])
        if isinstance(call, _calls.StridedFramesCall):
            _core.overlap_add_strided(call.frames, call.steps, signals, call.hop, call.window)
        else:
            _core.overlap_add_transposed(call.frames, signals, call.hop, call.window)
        return result
    return _run(call)
