"""fold_columns: torch's fold, on the columns torch's unfold gives, read where they lie."""

from __future__ import annotations

import sys
from collections.abc import Sequence
from typing import Any, TypeVar, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

from quilt import _core, _fast, _geometry, _validate
from quilt._errors import public

__all__ = ["fold_columns"]

_Float = TypeVar("_Float", np.float32, np.float64)
_Pair = int | Sequence[int]


def _is_torch_tensor(value: Any) -> bool:
    return type(value).__module__.split(".")[0] == "torch" and hasattr(value, "detach")


def _columns_array(columns: Any) -> np.ndarray:
    """The columns as an ndarray over the caller's memory; a torch tensor that cannot be read so
    is a ValueError that says what to do."""
    if _is_torch_tensor(columns):
        if getattr(columns, "requires_grad", False):
            raise ValueError(
                "columns: a torch tensor that requires grad; pass columns.detach() "
                "(or compute it under torch.no_grad())"
            )
        device = getattr(columns, "device", None)
        if device is not None and getattr(device, "type", "cpu") != "cpu":
            raise ValueError(f"columns: a torch tensor on {device}; pass columns.cpu()")
    return _validate.float_array(columns, "columns")


@overload
def fold_columns(
    columns: NDArray[_Float],
    output_size: _Pair,
    kernel_size: _Pair,
    *,
    stride: _Pair = ...,
    padding: _Pair = ...,
    out: NDArray[_Float] | None = ...,
) -> NDArray[_Float]: ...
@overload
def fold_columns(
    columns: ArrayLike,
    output_size: _Pair,
    kernel_size: _Pair,
    *,
    stride: _Pair = ...,
    padding: _Pair = ...,
    out: NDArray[np.floating[Any]] | None = ...,
) -> Any: ...


@public
def fold_columns(
    columns: ArrayLike,
    output_size: _Pair,
    kernel_size: _Pair,
    *,
    stride: _Pair = 1,
    padding: _Pair = 0,
    out: NDArray[np.floating[Any]] | None = None,
) -> Any:
    """Fold torch's columns (``torch.nn.functional.unfold``'s output) as torch's fold does.

    ``(C * kh * kw, L)`` becomes ``(C, h, w)`` and ``(N, C * kh * kw, L)`` becomes
    ``(N, C, h, w)``, with torch's arguments and meaning, bit for bit torch's result.

    Parameters
    ----------
    columns : array_like
        ``(N, C * kh * kw, L)`` or ``(C * kh * kw, L)``, float32 or float64: row
        ``(c * kh + ki) * kw + kj`` holds, for each of the L patches, its value at channel c,
        offset (ki, kj). Patch ``p`` lies at grid row ``p // grid_w``, column ``p % grid_w`` of
        the padded image, ``grid_h = (h + 2 * padding_h - kh) // stride_h + 1`` (``grid_w``
        likewise), and L must be ``grid_h * grid_w``. A NumPy array, or a CPU torch tensor
        (then the result is a torch tensor over the same memory as the NumPy result).
    output_size : int or pair of int
        ``(h, w)`` of the result, or an int for both.
    kernel_size : int or pair of int
        ``(kh, kw)``, or an int for both.
    stride : int or pair of int, default 1
        At least 1.
    padding : int or pair of int, default 0
        At least 0: the patches lie on the image padded by this much on each side, and only
        the image is kept.
    out : ndarray, optional
        The result array (a NumPy array, as for `fold`): exactly the result's shape, the
        columns' dtype, C-contiguous, aligned, writeable, sharing no memory with ``columns``.
        It is completely overwritten, and returned.

    Returns
    -------
    ndarray or torch.Tensor
        ``(N, C, h, w)`` (``(C, h, w)`` for unbatched columns) of the columns' dtype (``out``
        when given): each pixel the sum of the patch values landing on it.

    Raises
    ------
    TypeError
        For columns of another dtype than float32 or float64.
    ValueError
        For sizes that do not fit the columns, and for any problem with ``out``.

    See Also
    --------
    fold : The same sum of patches laid out ``(L, C, kh, kw)``, with windows and 1 to 3 axes.
    unfold : Cut an image into patches.

    Notes
    -----
    Each pixel sums its terms in decreasing patch number from +0.0, as torch's ``col2im`` adds
    them, so the result has the same bits as torch's fold and as `fold` of the same patches laid
    out ``(L, C, kh, kw)``, for every number of threads. torch's ``dilation`` is not taken.

    The columns are read where they lie when C-contiguous, aligned and in native byte order (as
    torch's unfold gives them); any other float32/float64 array is copied once. Every argument
    is checked before anything is written.

    Examples
    --------
    >>> import numpy as np, quilt
    >>> columns = np.ones((4, 4))                # 1 channel, 2 x 2 kernel, a 2 x 2 grid
    >>> quilt.fold_columns(columns, (3, 3), 2)
    array([[[1., 2., 1.],
            [2., 4., 2.],
            [1., 2., 1.]]])
    """
    if type(columns) is np.ndarray:
        common = _fast.fold_columns(columns, output_size, kernel_size, stride, padding, out)
        if common is not None:
            return common
    given = _columns_array(columns)
    if out is None and given is not columns and _is_torch_tensor(columns):
        common = _fast.fold_columns(given, output_size, kernel_size, stride, padding, out)
        if common is not None:
            return sys.modules["torch"].from_numpy(common)
    if given.ndim not in (2, 3):
        raise ValueError(
            f"columns: expected an array of shape (C * kh * kw, L) or (N, C * kh * kw, L), got shape {given.shape}"
        )
    image = _validate.positive_pair(output_size, "output_size")
    kernel = _validate.positive_pair(kernel_size, "kernel_size")
    steps = _validate.positive_pair(stride, "stride")
    pad_h, pad_w = _validate.spatial_sizes(padding, "padding", 2, minimum=0)
    pads = (pad_h, pad_w)
    batched = given.ndim == 3
    images = given.shape[0] if batched else 1
    rows, count = given.shape[-2:]
    per_channel = kernel[0] * kernel[1]
    if rows == 0 or rows % per_channel:
        raise ValueError(
            f"columns: expected C * kh * kw rows, a positive multiple of "
            f"{kernel[0]} * {kernel[1]} = {per_channel} (kernel_size {kernel}), got "
            f"{rows}"
        )
    channels = rows // per_channel
    layout = _geometry.padded_grid(
        image, kernel, steps, pads, patch_name="kernel_size", hint=f" padded by {pads}" if any(pads) else ""
    )
    if count != layout.count:
        raise ValueError(f"columns: expected {layout.count} columns (L) for a {layout.describe()}, got {count}")
    dtype = given.dtype.newbyteorder("=")
    result_shape = (images, channels, *image) if batched else (channels, *image)
    _validate.checked_bytes(result_shape, dtype, "output_size")
    checked_out = _validate.output_array(out, result_shape, dtype, (given,), ("columns",))

    result = checked_out if checked_out is not None else np.empty(result_shape, dtype)
    if images:
        core_columns = _validate.core_layout(given)
        # Along an axis of one grid position the stride moves nothing: capped at the canvas,
        # an arbitrary int stays in the core's range without changing the result.
        stride_h, stride_w = layout.core_stride
        _core.fold_columns(core_columns, result, images, channels, image, kernel, (stride_h, stride_w), pads)
    if checked_out is None and _is_torch_tensor(columns):
        return sys.modules["torch"].from_numpy(result)
    return result
