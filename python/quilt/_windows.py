"""Tapering windows for fold, reconstruct and overlap_add."""

from __future__ import annotations

import math
import numbers
from collections.abc import Callable
from typing import Any

import numpy as np
from numpy.typing import DTypeLike, NDArray

from quilt import _validate

__all__ = ["WINDOW_NAMES", "window"]


def _gaussian(length: int, sigma: float) -> NDArray[np.float64]:
    offsets = np.arange(length, dtype=np.float64) - (length - 1) / 2
    return np.exp(-0.5 * (offsets / sigma) ** 2)


# The symmetric window of length n + 2 without its two end points, which are (close to) zero for
# these shapes: a patch edge then still carries weight, so reconstruct never divides by zero
# where a patch lies.
_INTERIOR_FACTORS: dict[str, Callable[[int], NDArray[np.float64]]] = {
    "hann": lambda length: np.hanning(length + 2)[1:-1],
    "hamming": lambda length: np.hamming(length + 2)[1:-1],
    "blackman": lambda length: np.blackman(length + 2)[1:-1],
    "bartlett": lambda length: np.bartlett(length + 2)[1:-1],
}

WINDOW_NAMES = (*_INTERIOR_FACTORS, "gaussian")


def _factor(name: str, length: int, sigma: float | None) -> NDArray[np.float64]:
    # One sample has nothing to taper; the formulas give 1 only up to rounding (blackman's
    # 0.42 + 0.5 + 0.08 is 0.9999999999999999).
    if length == 1:
        return np.ones(1)
    if sigma is not None:
        return _gaussian(length, sigma)
    return _INTERIOR_FACTORS[name](length)


def _window_shape(size: Any) -> tuple[int, ...]:
    if not isinstance(size, (bool, np.bool_)) and isinstance(size, (numbers.Integral, np.integer)):
        return _validate.positive_pair(size, "size")
    try:
        items = tuple(size)
    except TypeError:
        raise TypeError(f"size: expected an int, (n,) or (ph, pw), got {size!r}") from None
    if len(items) == 1:
        return (_validate.positive_int(items[0], "size"),)
    if len(items) == 2:
        return _validate.positive_pair(items, "size")
    raise ValueError(f"size: expected an int, (n,) or (ph, pw), got {len(items)} values {items!r}")


def _sigmas(sigma: Any, shape: tuple[int, ...]) -> tuple[float, ...]:
    if sigma is None:
        return tuple(length / 6 for length in shape)
    expected = "a positive number (the standard deviation in samples) or one per axis"
    # Text is iterable too, but a string of digits is never a sigma: "2" would be one value of
    # the wrong type, "12" a count mismatch.
    if isinstance(sigma, (str, bytes)):
        raise TypeError(f"sigma: expected {expected}, got {sigma!r}")
    values = (sigma,) * len(shape) if isinstance(sigma, numbers.Real) else sigma
    try:
        values = tuple(values)
    except TypeError:
        raise TypeError(f"sigma: expected {expected}, got {sigma!r}") from None
    if len(values) != len(shape):
        raise ValueError(f"sigma: expected a number or {len(shape)} values for a window of shape "
                         f"{shape}, got {len(values)}")
    for value in values:
        if not isinstance(value, numbers.Real):
            raise TypeError(f"sigma: expected real numbers, got {value!r}")
        if not (math.isfinite(value) and value > 0):
            raise ValueError(f"sigma: expected positive finite values, got {value!r}")
    return tuple(float(value) for value in values)


def window(name: str, size: int | tuple[int] | tuple[int, int], dtype: DTypeLike = np.float64,
           *, sigma: float | tuple[float, ...] | None = None) -> NDArray[np.floating[Any]]:
    """A separable tapering window with no zero inside, for `fold`, `reconstruct` and `overlap_add`.

    Parameters
    ----------
    name
        ``"hann"``, ``"hamming"``, ``"blackman"``, ``"bartlett"`` or ``"gaussian"``.
    size
        The window's shape: ``n`` gives ``(n, n)``, ``(ph, pw)`` a 2-D window, ``(n,)`` a 1-D
        one (for `overlap_add`).
    dtype
        float32 or float64; the window is computed in float64 and rounded once.
    sigma
        Gaussian only: the standard deviation in samples, one number or one per axis. The
        default is ``n / 6`` for an axis of length ``n``, so the patch spans about +-3 sigma.

    A 2-D window is the outer product of two 1-D factors. Each factor of length n is the
    symmetric window of length n + 2 with its two end points dropped, e.g.
    ``numpy.hanning(n + 2)[1:-1]``, so none is zero (size 1 gives ``[1.0]``); the gaussian
    factor is ``exp(-((k - (n - 1) / 2) / sigma)**2 / 2)``. A ValueError is raised where values
    would still round to zero (a very small sigma, a huge size).

    Examples
    --------
    >>> import quilt
    >>> quilt.window("hann", (3,))
    array([0.5, 1. , 0.5])
    >>> quilt.window("bartlett", (2, 3))
    array([[0.33333333, 0.66666667, 0.33333333],
           [0.33333333, 0.66666667, 0.33333333]])
    """
    if not isinstance(name, str):
        raise TypeError(f"name: expected a window name (str), got {name!r}")
    if name not in WINDOW_NAMES:
        known = ", ".join(repr(known_name) for known_name in WINDOW_NAMES)
        raise ValueError(f"name: unknown window {name!r}; known windows: {known}")
    shape = _window_shape(size)
    element = _validate.float_dtype(dtype, "dtype")
    if name != "gaussian" and sigma is not None:
        raise ValueError(f"sigma: only the 'gaussian' window takes a sigma, got sigma={sigma!r} "
                         f"for {name!r}")
    _validate.checked_bytes(shape, element, "size")

    sigmas = _sigmas(sigma, shape) if name == "gaussian" else (None,) * len(shape)
    factors = [_factor(name, length, axis_sigma) for length, axis_sigma in zip(shape, sigmas)]
    values = factors[0] if len(factors) == 1 else np.multiply.outer(factors[0], factors[1])
    result = values.astype(element)
    # The promise is weight > 0 everywhere; extreme sizes or sigmas can underflow (or, for
    # blackman, cancel) to zero, which reconstruct would treat as an uncovered pixel.
    if not np.all(result > 0):
        culprit, remedy = (("sigma", "a larger sigma") if name == "gaussian"
                           else ("size", "a smaller size"))
        raise ValueError(f"{culprit}: the {name!r} window of shape {shape} would have values that "
                         f"round to zero in {element}; use {remedy}")
    return result
