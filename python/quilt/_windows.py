"""Tapering windows for fold, reconstruct and overlap_add."""

from __future__ import annotations

import math
import numbers
from collections.abc import Callable, Iterable
from typing import Any, Literal, cast, overload

import numpy as np
from numpy.typing import DTypeLike, NDArray

from quilt import _validate

__all__ = ["WINDOW_KINDS", "WINDOW_NAMES", "window"]


# --- the 1-D shapes in their symmetric form of length m, as scipy.signal.windows defines them --


def _triang(m: int) -> NDArray[np.float64]:
    n = np.arange(1, (m + 1) // 2 + 1, dtype=np.float64)
    if m % 2 == 0:
        half = (2 * n - 1) / m
        return np.concatenate([half, half[::-1]])
    half = 2 * n / (m + 1)
    return np.concatenate([half, half[-2::-1]])


def _kaiser(m: int, beta: float) -> NDArray[np.float64]:
    n = np.arange(m, dtype=np.float64)
    middle = (m - 1) / 2
    return np.i0(beta * np.sqrt(1 - ((n - middle) / middle) ** 2)) / np.i0(beta)


def _gaussian(m: int, sigma: float) -> NDArray[np.float64]:
    offsets = np.arange(m, dtype=np.float64) - (m - 1) / 2
    return np.exp(-0.5 * (offsets / sigma) ** 2)


def _tukey(m: int, alpha: float) -> NDArray[np.float64]:
    if alpha <= 0:
        return np.ones(m)
    if alpha >= 1:
        return np.hanning(m)
    n = np.arange(m, dtype=np.float64)
    width = int(np.floor(alpha * (m - 1) / 2))
    rising = 0.5 * (1 + np.cos(np.pi * (-1 + 2 * n[:width + 1] / alpha / (m - 1))))
    # The falling edge as the mirror of the rising one: exactly symmetric, as NumPy's windows.
    return np.concatenate([rising, np.ones(m - 2 * (width + 1)), rising[::-1]])


# name -> (the symmetric window of length m, given the parameter; whether the blending form is
# the interior of the window of length n + 2: so for those whose end points are zero, and for
# hamming, whose blending form has always been that)
_SHAPES: dict[str, tuple[Callable[[int, Any], NDArray[np.float64]], bool]] = {
    # NumPy's, which scipy's equal to rounding; the blending windows have always been these.
    "hann": (lambda m, _: np.hanning(m), True),
    "hamming": (lambda m, _: np.hamming(m), True),
    "blackman": (lambda m, _: np.blackman(m), True),
    "bartlett": (lambda m, _: np.bartlett(m), True),
    "triang": (lambda m, _: _triang(m), False),
    "boxcar": (lambda m, _: np.ones(m), False),
    "kaiser": (lambda m, beta: _kaiser(m, float(beta)), False),
    "gaussian": (lambda m, sigma: _gaussian(m, float(sigma)), False),
    "tukey": (lambda m, alpha: _tukey(m, float(alpha)), True),
}
# The windows that take a parameter, and what it is called in a message.
_PARAMETERS = {"kaiser": "beta", "gaussian": "std", "tukey": "alpha"}

WINDOW_NAMES = tuple(_SHAPES)
WINDOW_KINDS = ("blend", "periodic", "symmetric")


def _factor(name: str, length: int, parameter: float | None, kind: str) -> NDArray[np.float64]:
    """One axis of the window."""
    # One sample has nothing to taper (scipy gives 1 too); the formulas give 1 only up to
    # rounding (blackman's 0.42 + 0.5 + 0.08 is 0.9999999999999999).
    if length == 1:
        return np.ones(1)
    shape, blend_drops_ends = _SHAPES[name]
    if kind == "symmetric":
        return shape(length, parameter)
    if kind == "periodic":  # one period of a window of length + 1, as the DFT sees it
        return shape(length + 1, parameter)[:-1]
    # blend: no zero anywhere. Where the symmetric window's end points are zero, the window of
    # length n + 2 without them: a patch edge then still carries weight, so reconstruct never
    # divides by zero where a patch lies.
    if not blend_drops_ends:
        return shape(length, parameter)
    return shape(length + 2, parameter)[1:-1]


def _window_shape(size: Any) -> tuple[int, ...]:
    if not isinstance(size, (bool, np.bool_)) and isinstance(size, (numbers.Integral, np.integer)):
        return _validate.positive_pair(size, "size")
    try:
        items = tuple(cast(Iterable[Any], size))
    except TypeError:
        raise TypeError(f"size: expected an int or a tuple of 1 to 3 ints, got {size!r}") from None
    if not 1 <= len(items) <= 3:
        raise ValueError(f"size: expected an int or a tuple of 1 to 3 ints (one per axis), got "
                         f"{len(items)} values {items!r}")
    return tuple(_validate.positive_int(item, "size") for item in items)


def _name_and_parameter(name: Any, sigma: Any) -> tuple[str, Any]:
    """The window's name and its parameter, from a name or scipy's (name, parameter) tuple."""
    known = ", ".join(repr(known_name) for known_name in WINDOW_NAMES)
    parameter = None
    if isinstance(name, tuple):
        if len(name) != 2 or not isinstance(name[0], str):
            raise TypeError(f"name: expected a window name or a (name, parameter) pair such as "
                            f"('kaiser', 8.6), got {name!r}")
        name, parameter = name
        if name not in _PARAMETERS:
            raise ValueError(f"name: the {name!r} window takes no parameter; windows with one: "
                             + ", ".join(repr(each) for each in _PARAMETERS))
    elif not isinstance(name, str):
        raise TypeError(f"name: expected a window name (str), got {name!r}")
    if name not in _SHAPES:
        raise ValueError(f"name: unknown window {name!r}; known windows: {known}")
    if sigma is not None:
        if name != "gaussian":
            raise ValueError(f"sigma: only the 'gaussian' window takes a sigma, got "
                             f"sigma={sigma!r} for {name!r}")
        if parameter is not None:
            raise ValueError("sigma: given twice, as sigma= and in ('gaussian', std)")
        parameter = sigma
    if name in ("kaiser", "tukey"):
        if parameter is None:
            raise TypeError(f"name: the {name!r} window needs its {_PARAMETERS[name]}: pass "
                            f"({name!r}, value)")
        if isinstance(parameter, (bool, np.bool_)) or not isinstance(parameter, numbers.Real) \
                or not math.isfinite(parameter):
            raise TypeError(f"name: the {name!r} window's {_PARAMETERS[name]} must be a finite "
                            f"real number, got {parameter!r}")
    return name, parameter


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
        if not (math.isfinite(value) and float(value) > 0):
            raise ValueError(f"sigma: expected positive finite values, got {value!r}")
    return tuple(float(value) for value in values)


WindowName = Literal["hann", "hamming", "blackman", "bartlett", "triang", "boxcar", "kaiser",
                     "gaussian", "tukey"]
WindowKind = Literal["blend", "periodic", "symmetric"]


@overload
def window(  # type: ignore[overload-overlap]  # float32 is a DTypeLike too, as in NumPy's stubs
           name: WindowName | tuple[Literal["kaiser", "gaussian", "tukey"], float],
           size: int | tuple[int, ...], dtype: type[np.float32], *,
           sigma: float | tuple[float, ...] | None = ..., kind: WindowKind = ...
           ) -> NDArray[np.float32]: ...
@overload
def window(name: WindowName | tuple[Literal["kaiser", "gaussian", "tukey"], float],
           size: int | tuple[int, ...], dtype: type[np.float64] = ..., *,
           sigma: float | tuple[float, ...] | None = ..., kind: WindowKind = ...
           ) -> NDArray[np.float64]: ...
@overload
def window(name: WindowName | tuple[Literal["kaiser", "gaussian", "tukey"], float],
           size: int | tuple[int, ...], dtype: DTypeLike = ..., *,
           sigma: float | tuple[float, ...] | None = ..., kind: WindowKind = ...
           ) -> NDArray[np.floating[Any]]: ...
def window(name: WindowName | tuple[Literal["kaiser", "gaussian", "tukey"], float],
           size: int | tuple[int, ...], dtype: DTypeLike = np.float64, *,
           sigma: float | tuple[float, ...] | None = None, kind: WindowKind = "blend"
           ) -> NDArray[np.floating[Any]]:
    """A separable tapering window for `fold`, `reconstruct`, `overlap_add` and `sliding_window`.

    Parameters
    ----------
    name
        ``"hann"``, ``"hamming"``, ``"blackman"``, ``"bartlett"``, ``"triang"``, ``"boxcar"``,
        ``"gaussian"``, or as scipy spells the windows with a parameter: ``("kaiser", beta)``,
        ``("gaussian", std)``, ``("tukey", alpha)``.
    size
        The window's shape: ``n`` gives ``(n, n)``; a tuple of 1 to 3 ints gives a window of
        that shape, ``(n,)`` for `overlap_add`, ``(pd, ph, pw)`` for volumes.
    dtype
        float32 or float64; the window is computed in float64 and rounded once.
    sigma
        Gaussian only: the standard deviation in samples, one number or one per axis. The
        default is ``n / 6`` for an axis of length ``n``, so the patch spans about +-3 sigma.
    kind
        ``"blend"`` (the default): the window for putting patches back, with no zero anywhere,
        so every pixel a patch covers has weight: each axis is the symmetric window of length
        n + 2 without its two end points for hann, hamming, blackman, bartlett and tukey (e.g.
        ``numpy.hanning(n + 2)[1:-1]``), the symmetric window of length n for the others. ``"periodic"``: scipy's ``get_window`` default (``fftbins=True``), the STFT
        convention. ``"symmetric"``: ``get_window(..., fftbins=False)``, ``numpy.hanning(n)``.
        Those two may have zeros at the ends, where `reconstruct` then puts ``fill``.

    A window of several axes is the outer product of one factor per axis. Size 1 gives
    ``[1.0]``. The gaussian factor is ``exp(-((k - (n - 1) / 2) / sigma)**2 / 2)``. A blending
    window whose values would round to zero (a very small sigma, a huge size) is a ValueError.

    Examples
    --------
    >>> import quilt
    >>> quilt.window("hann", (3,))
    array([0.5, 1. , 0.5])
    >>> quilt.window("hann", (4,), kind="periodic")
    array([0. , 0.5, 1. , 0.5])
    >>> quilt.window("bartlett", (2, 3))
    array([[0.33333333, 0.66666667, 0.33333333],
           [0.33333333, 0.66666667, 0.33333333]])
    >>> quilt.window(("kaiser", 8.6), (4, 4, 4)).shape
    (4, 4, 4)
    """
    known_name, parameter = _name_and_parameter(name, sigma)
    if not isinstance(kind, str) or kind not in WINDOW_KINDS:
        raise ValueError(f"kind: expected one of {', '.join(map(repr, WINDOW_KINDS))}, got "
                         f"{kind!r}")
    shape = _window_shape(size)
    element = _validate.float_dtype(dtype, "dtype")
    _validate.checked_bytes(shape, element, "size")

    if known_name == "gaussian":
        parameters: tuple[float | None, ...] = _sigmas(parameter, shape)
    else:
        parameters = (parameter,) * len(shape)
    factors = [_factor(known_name, length, axis_parameter, kind)
               for length, axis_parameter in zip(shape, parameters)]
    values = factors[0]
    for factor in factors[1:]:
        values = np.multiply.outer(values, factor)
    result = values.astype(element)
    # The blending window promises weight > 0 everywhere; extreme sizes or sigmas can underflow
    # (or, for blackman, cancel) to zero, which reconstruct would treat as an uncovered pixel.
    if kind == "blend" and not np.all(result > 0):
        culprit, remedy = (("sigma", "a larger sigma") if known_name == "gaussian"
                           else ("size", "a smaller size"))
        raise ValueError(f"{culprit}: the {known_name!r} window of shape {shape} would have values "
                         f"that round to zero in {element}; use {remedy}")
    return result
