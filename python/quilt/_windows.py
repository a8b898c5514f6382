"""Tapering windows for fold, reconstruct and overlap_add."""

from __future__ import annotations

import math
import numbers
import operator
from collections.abc import Callable, Iterable, Mapping, Set
from typing import Any, Literal, SupportsIndex, cast, overload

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


# np.i0(x) is exp(x) times a slowly varying factor and overflows float64 once exp(x) does, past
# x = 709.78; up to here the ratio is computed as scipy computes it, past it in scaled form.
_DIRECT_I0_LIMIT = 700.0


def _scaled_i0(x: NDArray[np.float64]) -> NDArray[np.float64]:
    """exp(-x) * I0(x) for x >= 0, finite for every finite x."""
    scaled = np.empty_like(x)
    direct = x <= _DIRECT_I0_LIMIT
    scaled[direct] = np.i0(x[direct]) * np.exp(-x[direct])
    large = x[~direct]
    # The asymptotic series of I0 (Abramowitz and Stegun 9.7.1): past x = 700 its seventh term
    # is below 1e-20, so six reach float64's rounding. 0.125 / x, not 1 / (8 x), which would
    # overflow for x near the largest float.
    inverse = 0.125 / large
    term, series = np.ones_like(large), np.ones_like(large)
    for k in range(1, 7):
        term = term * (2 * k - 1) ** 2 * inverse / k
        series = series + term
    scaled[~direct] = series / (math.sqrt(2 * math.pi) * np.sqrt(large))
    return scaled


def _kaiser(m: int, beta: float) -> NDArray[np.float64]:
    beta = abs(float(beta))  # I0 is even: scipy's window for -beta is the one for beta
    n = np.arange(m, dtype=np.float64)
    middle = (m - 1) / 2
    offsets = (n - middle) / middle
    roots = np.sqrt(1 - offsets**2)
    if beta <= _DIRECT_I0_LIMIT:
        return np.i0(beta * roots) / np.i0(beta)
    # I0(beta r) / I0(beta) = exp(beta (r - 1)) scaled(beta r) / scaled(beta), with r - 1 as
    # -offset**2 / (1 + r), which does not cancel. Far from the middle exp underflows to the
    # zero the window rounds to there.
    with np.errstate(under="ignore"):
        ratio: NDArray[np.float64] = (
            np.exp(-beta * offsets**2 / (1 + roots))
            * _scaled_i0(beta * roots)
            / _scaled_i0(np.array([beta], dtype=np.float64))[0]
        )
    return ratio


def _gaussian(m: int, sigma: float) -> NDArray[np.float64]:
    offsets = np.arange(m, dtype=np.float64) - (m - 1) / 2
    # An offset of so many sigmas that its square overflows has a weight of exactly zero, which
    # is what exp(-inf) gives.
    with np.errstate(over="ignore", under="ignore"):
        return np.exp(-0.5 * (offsets / sigma) ** 2)


def _tukey(m: int, alpha: float) -> NDArray[np.float64]:
    if alpha <= 0:
        return np.ones(m)
    if alpha >= 1:
        return np.hanning(m)
    n = np.arange(m, dtype=np.float64)
    width = int(np.floor(alpha * (m - 1) / 2))
    rising = 0.5 * (1 + np.cos(np.pi * (-1 + 2 * n[: width + 1] / alpha / (m - 1))))
    # The falling edge as the mirror of the rising one: exactly symmetric, as NumPy's windows.
    return np.concatenate([rising, np.ones(m - 2 * (width + 1)), rising[::-1]])


# --- the same shapes as scipy.signal.windows computes them, operation for operation, for the
# periodic and symmetric kinds, which promise scipy's values bit for bit. (NumPy's hanning and
# friends, which the blending windows keep, differ from these by up to an ulp.)


def _cosine_sum(m: int, coefficients: tuple[float, ...]) -> NDArray[np.float64]:
    # scipy's general_cosine: the terms added in order from zeros, on linspace(-pi, pi).
    angles = np.linspace(-np.pi, np.pi, m, dtype=np.float64)
    values = np.zeros(m, dtype=np.float64)
    for k, coefficient in enumerate(coefficients):
        values += coefficient * np.cos(k * angles)
    return values


def _scipy_bartlett(m: int) -> NDArray[np.float64]:
    n = np.arange(0, m, dtype=np.float64)
    return np.where(n <= (m - 1) / 2.0, 2.0 * n / (m - 1), 2.0 - 2.0 * n / (m - 1))


def _scipy_gaussian(m: int, sigma: float) -> NDArray[np.float64]:
    twice_variance = 2 * sigma * sigma
    if not twice_variance > 0:
        # sigma's square underflows (sigma below about 1e-162), where scipy's formula gives NaN
        # at the middle: the window is then the one its limit is, computed without squaring sigma.
        return _gaussian(m, sigma)
    n = np.arange(0, m, dtype=np.float64) - (m - 1.0) / 2.0
    with np.errstate(over="ignore", under="ignore"):
        return np.exp(-(n**2) / twice_variance)


def _scipy_tukey(m: int, alpha: float) -> NDArray[np.float64]:
    if alpha <= 0:
        return np.ones(m)
    if alpha >= 1:
        return _cosine_sum(m, (0.5, 0.5))
    n = np.arange(0, m, dtype=np.float64)
    width = math.floor(alpha * (m - 1) / 2.0)
    rising = 0.5 * (1 + np.cos(np.pi * (-1 + 2.0 * n[: width + 1] / alpha / (m - 1))))
    with np.errstate(over="ignore"):
        start = -2.0 / alpha
    if not math.isfinite(start) or start + 1 == start:
        # An alpha so small that scipy's -2 / alpha + 1 + ... loses the 1 (or overflows) and
        # gives its last sample 1: the mirror of the rising edge, which is what that edge is.
        falling = rising[::-1]
    else:
        falling = 0.5 * (1 + np.cos(np.pi * (start + 1 + 2.0 * n[m - width - 1 :] / alpha / (m - 1))))
    return np.concatenate([rising, np.ones(m - 2 * (width + 1)), falling])


# I0 as scipy.special.i0 computes it (the Cephes library's Chebyshev series, public domain, the
# coefficients NumPy's i0 uses too): np.i0 takes exp from NumPy's vectorised exp, whose results
# differ from the C library's by an ulp here and there; math.exp is the C library's.
_I0_SMALL = (
    -4.4153416464793395e-18,
    3.3307945188222384e-17,
    -2.431279846547955e-16,
    1.715391285555133e-15,
    -1.1685332877993451e-14,
    7.676185498604936e-14,
    -4.856446783111929e-13,
    2.95505266312964e-12,
    -1.726826291441556e-11,
    9.675809035373237e-11,
    -5.189795601635263e-10,
    2.6598237246823866e-09,
    -1.300025009986248e-08,
    6.046995022541919e-08,
    -2.670793853940612e-07,
    1.1173875391201037e-06,
    -4.4167383584587505e-06,
    1.6448448070728896e-05,
    -5.754195010082104e-05,
    0.00018850288509584165,
    -0.0005763755745385824,
    0.0016394756169413357,
    -0.004324309995050576,
    0.010546460394594998,
    -0.02373741480589947,
    0.04930528423967071,
    -0.09490109704804764,
    0.17162090152220877,
    -0.3046826723431984,
    0.6767952744094761,
)
_I0_LARGE = (
    -7.233180487874754e-18,
    -4.830504485944182e-18,
    4.46562142029676e-17,
    3.461222867697461e-17,
    -2.8276239805165836e-16,
    -3.425485619677219e-16,
    1.7725601330565263e-15,
    3.8116806693526224e-15,
    -9.554846698828307e-15,
    -4.150569347287222e-14,
    1.54008621752141e-14,
    3.8527783827421426e-13,
    7.180124451383666e-13,
    -1.7941785315068062e-12,
    -1.3215811840447713e-11,
    -3.1499165279632416e-11,
    1.1889147107846439e-11,
    4.94060238822497e-10,
    3.3962320257083865e-09,
    2.266668990498178e-08,
    2.0489185894690638e-07,
    2.8913705208347567e-06,
    6.889758346916825e-05,
    0.0033691164782556943,
    0.8044904110141088,
)


def _chebyshev_sum(x: NDArray[np.float64], coefficients: tuple[float, ...]) -> NDArray[np.float64]:
    b0, b1, b2 = np.full_like(x, coefficients[0]), np.zeros_like(x), np.zeros_like(x)
    for coefficient in coefficients[1:]:
        b2 = b1
        b1 = b0
        b0 = x * b1 - b2 + coefficient
    return 0.5 * (b0 - b2)


def _libm_exp(x: NDArray[np.float64]) -> NDArray[np.float64]:
    return np.array([math.exp(value) for value in x.tolist()], dtype=np.float64)


def _cephes_i0(x: NDArray[np.float64]) -> NDArray[np.float64]:
    """I0(x) for 0 <= x <= _DIRECT_I0_LIMIT, bit for bit scipy.special.i0's."""
    result = np.empty_like(x)
    small = x <= 8.0
    result[small] = _libm_exp(x[small]) * _chebyshev_sum(x[small] / 2.0 - 2, _I0_SMALL)
    large = x[~small]
    result[~small] = _libm_exp(large) * _chebyshev_sum(32.0 / large - 2.0, _I0_LARGE) / np.sqrt(large)
    return result


def _scipy_kaiser(m: int, beta: float) -> NDArray[np.float64]:
    beta = abs(float(beta))
    if beta > _DIRECT_I0_LIMIT:  # where scipy's I0 overflows: quilt's own scaled form
        return _kaiser(m, beta)
    n = np.arange(0, m, dtype=np.float64)
    middle = (m - 1) / 2.0
    ratio: NDArray[np.float64] = (
        _cephes_i0(beta * np.sqrt(1 - ((n - middle) / middle) ** 2.0))
        / _cephes_i0(np.array([beta], dtype=np.float64))[0]
    )
    return ratio


# name -> the symmetric window of length m as scipy computes it, where that differs from _SHAPES.
_SCIPY_SHAPES: dict[str, Callable[[int, Any], NDArray[np.float64]]] = {
    "hann": lambda m, _: _cosine_sum(m, (0.5, 1.0 - 0.5)),
    "hamming": lambda m, _: _cosine_sum(m, (0.54, 1.0 - 0.54)),
    "blackman": lambda m, _: _cosine_sum(m, (0.42, 0.50, 0.08)),
    "bartlett": lambda m, _: _scipy_bartlett(m),
    "gaussian": lambda m, sigma: _scipy_gaussian(m, float(sigma)),
    "tukey": lambda m, alpha: _scipy_tukey(m, float(alpha)),
    "kaiser": lambda m, beta: _scipy_kaiser(m, float(beta)),
}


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
    if kind != "blend":
        scipy_shape = _SCIPY_SHAPES.get(name, shape)
        if kind == "symmetric":
            return scipy_shape(length, parameter)
        # periodic: one period of a window of length + 1, as the DFT sees it
        return scipy_shape(length + 1, parameter)[:-1]
    # blend: no zero anywhere. Where the symmetric window's end points are zero, the window of
    # length n + 2 without them: a patch edge then still carries weight, so reconstruct never
    # divides by zero where a patch lies.
    if not blend_drops_ends:
        return shape(length, parameter)
    return shape(length + 2, parameter)[1:-1]


_SIZE_EXPECTED = "an int or a sequence of 1 to 3 ints (one per axis)"


def _window_shape(size: Any) -> tuple[int, ...]:
    # An int of any kind, a 0-d integer array included, as the other functions take sizes.
    if not isinstance(size, (bool, np.bool_)):
        try:
            return _validate.positive_pair(operator.index(size), "size")
        except TypeError:
            pass
    # Text iterates into characters (bytes into their codes), a set or a mapping in no
    # particular order: none of them is a window's shape.
    if isinstance(size, (str, bytes, Set, Mapping)):
        raise TypeError(f"size: expected {_SIZE_EXPECTED}, got {size!r}")
    try:
        items = tuple(cast(Iterable[Any], size))
    except TypeError:
        raise TypeError(f"size: expected {_SIZE_EXPECTED}, got {size!r}") from None
    if not 1 <= len(items) <= 3:
        raise ValueError(f"size: expected {_SIZE_EXPECTED}, got {len(items)} values {items!r}")
    for item in items:
        if not _validate.is_int(item):
            raise TypeError(f"size: expected {_SIZE_EXPECTED}, got {size!r}, whose {item!r} is not an int")
    return tuple(_validate.positive_int(item, "size") for item in items)


# What each parameter may be, for the messages.
_ACCEPTED = {
    "beta": "a finite real number (-beta gives the window of beta)",
    "alpha": "a finite real number (0 or less: the boxcar, 1 or more: the Hann window)",
    "std": "a positive finite real number (the standard deviation in samples)",
}
_ACCEPTED["sigma"] = _ACCEPTED["std"]
_ACCEPTED["sigma_scale"] = "a positive finite real number (sigma over the axis's length)"


def _real(value: Any, name: str, label: str) -> float:
    """A window parameter as a float: a real number, not a bool, finite."""
    expected = f"the {name!r} window's {label} must be {_ACCEPTED[label]}, got {value!r}"
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{label}: {expected}")
    try:
        number = float(value)
    except OverflowError:  # an int past the largest float
        number = math.inf
    if not math.isfinite(number):
        raise ValueError(f"{label}: {expected}")
    return number


def _name_and_parameter(name: Any, sigma: Any) -> tuple[str, Any, str]:
    """The window's name, its parameter and what the parameter is called (as given), from a name
    or scipy's (name, parameter) tuple."""
    known = ", ".join(repr(known_name) for known_name in WINDOW_NAMES)
    parameter = None
    label = "sigma"
    if isinstance(name, tuple):
        if len(name) != 2 or not isinstance(name[0], str):
            raise TypeError(
                f"name: expected a window name or a (name, parameter) pair such as ('kaiser', 8.6), got {name!r}"
            )
        name, parameter = name
        if name not in _PARAMETERS:
            raise ValueError(
                f"name: the {name!r} window takes no parameter; windows with one: "
                + ", ".join(repr(each) for each in _PARAMETERS)
            )
        label = _PARAMETERS[name]
    elif not isinstance(name, str):
        raise TypeError(f"name: expected a window name (str), got {name!r}")
    if name not in _SHAPES:
        raise ValueError(f"name: unknown window {name!r}; known windows: {known}")
    if sigma is not None:
        if name != "gaussian":
            raise ValueError(f"sigma: only the 'gaussian' window takes a sigma, got sigma={sigma!r} for {name!r}")
        if parameter is not None:
            raise ValueError("sigma: given twice, as sigma= and in ('gaussian', std)")
        parameter = sigma
    if name in ("kaiser", "tukey"):
        if parameter is None:
            raise TypeError(f"name: the {name!r} window needs its {_PARAMETERS[name]}: pass ({name!r}, value)")
        parameter = _real(parameter, name, label)
    return name, parameter, label


def _sigmas(sigma: Any, shape: tuple[int, ...], label: str) -> tuple[float, ...]:
    if sigma is None:
        return tuple(length / 6 for length in shape)
    expected = f"the 'gaussian' window's {label} must be {_ACCEPTED['std']} or one per axis"
    # Text is iterable too, but a string of digits is never a sigma: "2" would be one value of
    # the wrong type, "12" a count mismatch.
    if isinstance(sigma, (str, bytes)):
        raise TypeError(f"{label}: {expected}, got {sigma!r}")
    values = (sigma,) * len(shape) if isinstance(sigma, (numbers.Number, np.bool_)) else sigma
    try:
        values = tuple(values)
    except TypeError:
        raise TypeError(f"{label}: {expected}, got {sigma!r}") from None
    if len(values) != len(shape):
        raise ValueError(
            f"{label}: expected a number or {len(shape)} values for a window of shape {shape}, got {len(values)}"
        )
    numbers_given = tuple(_real(value, "gaussian", label) for value in values)
    for value, number in zip(values, numbers_given):
        if number <= 0:
            raise ValueError(f"{label}: the 'gaussian' window's {label} must be {_ACCEPTED[label]}, got {value!r}")
    return numbers_given


def _largest_blending_beta(axes: int, element: np.dtype) -> float:
    """The largest beta whose kaiser window of `axes` axes keeps its corner, 1 / I0(beta) to the
    power `axes` (the smallest value), above zero in `element`: bisected, since I0 has no
    closed inverse."""
    low, high = 0.0, 1000.0
    for _ in range(50):
        middle = (low + high) / 2
        end = _kaiser(3, middle)[:1]
        corner = end
        with np.errstate(under="ignore"):
            for _ in range(axes - 1):
                corner = corner * end
            if corner.astype(element)[0] > 0:
                low = middle
            else:
                high = middle
    return low


def _smallest_blending_sigma(shape: tuple[int, ...], element: np.dtype) -> float:
    """The sigma, the same on every axis, above which the gaussian window of `shape` keeps its
    corner, exp(-sum(((n - 1) / 2 / sigma)**2) / 2), at or above the smallest `element`."""
    smallest = float(np.finfo(element).smallest_subnormal)
    return math.sqrt(sum(((length - 1) / 2) ** 2 for length in shape) / (-2 * math.log(smallest)))


# The names that need no parameter: "kaiser" and "tukey" come only with theirs, as a tuple.
WindowName = Literal["hann", "hamming", "blackman", "bartlett", "triang", "boxcar", "gaussian"]
WindowKind = Literal["blend", "periodic", "symmetric"]


@overload
def window(  # type: ignore[overload-overlap]  # float32 is a DTypeLike too, as in NumPy's stubs
    name: WindowName | tuple[Literal["kaiser", "gaussian", "tukey"], float],
    size: SupportsIndex | tuple[SupportsIndex, ...],
    dtype: type[np.float32],
    *,
    sigma: float | tuple[float, ...] | None = ...,
    kind: WindowKind = ...,
    sigma_scale: float | tuple[float, ...] | None = ...,
) -> NDArray[np.float32]: ...
@overload
def window(
    name: WindowName | tuple[Literal["kaiser", "gaussian", "tukey"], float],
    size: SupportsIndex | tuple[SupportsIndex, ...],
    dtype: type[np.float64] = ...,
    *,
    sigma: float | tuple[float, ...] | None = ...,
    kind: WindowKind = ...,
    sigma_scale: float | tuple[float, ...] | None = ...,
) -> NDArray[np.float64]: ...
@overload
def window(
    name: WindowName | tuple[Literal["kaiser", "gaussian", "tukey"], float],
    size: SupportsIndex | tuple[SupportsIndex, ...],
    dtype: DTypeLike = ...,
    *,
    sigma: float | tuple[float, ...] | None = ...,
    kind: WindowKind = ...,
    sigma_scale: float | tuple[float, ...] | None = ...,
) -> NDArray[np.floating[Any]]: ...
def window(
    name: WindowName | tuple[Literal["kaiser", "gaussian", "tukey"], float],
    size: SupportsIndex | tuple[SupportsIndex, ...],
    dtype: DTypeLike = np.float64,
    *,
    sigma: float | tuple[float, ...] | None = None,
    kind: WindowKind = "blend",
    sigma_scale: float | tuple[float, ...] | None = None,
) -> NDArray[np.floating[Any]]:
    """Make a separable tapering window for `fold`, `reconstruct`, `overlap_add` and `sliding_window`.

    A window of several axes is the outer product of one factor per axis, computed in float64 and
    rounded once to ``dtype``.

    Parameters
    ----------
    name : str or tuple of (str, float)
        ``"hann"``, ``"hamming"``, ``"blackman"``, ``"bartlett"``, ``"triang"``, ``"boxcar"``,
        ``"gaussian"``, or as scipy spells the windows with a parameter: ``("kaiser", beta)``,
        ``("gaussian", std)``, ``("tukey", alpha)``.
    size : int or tuple of int
        The window's shape: ``n`` gives ``(n, n)``; a tuple of 1 to 3 ints gives a window of
        that shape, ``(n,)`` for `overlap_add`, ``(pd, ph, pw)`` for volumes.
    dtype : {numpy.float64, numpy.float32}, default numpy.float64
        The window's element type.
    sigma : float or tuple of float, optional
        Gaussian only: the standard deviation in samples, one number or one per axis. The
        default is ``n / 6`` for an axis of length ``n``, so the patch spans about +-3 sigma.
    kind : {"blend", "periodic", "symmetric"}, default "blend"
        ``"blend"``: the window for putting patches back, with no zero anywhere, so every pixel
        a patch covers has weight: each axis is the symmetric window of length n + 2 without its
        two end points for hann, hamming, blackman, bartlett and tukey (e.g.
        ``numpy.hanning(n + 2)[1:-1]``), the symmetric window of length n for the others.
        ``"periodic"``: scipy's ``get_window`` default (``fftbins=True``), the STFT convention.
        ``"symmetric"``: ``get_window(..., fftbins=False)``, ``numpy.hanning(n)``. Both are
        scipy's values bit for bit (computed as scipy computes them, without importing it),
        where scipy's are finite. Those two may have zeros at the ends, where `reconstruct` then
        puts ``fill``.
    sigma_scale : float or tuple of float, optional
        Gaussian only, instead of `sigma`: MONAI's importance map (``compute_importance_map(...,
        mode="gaussian", sigma_scale=...)``): sigma is the scale times the axis's length (one
        scale, or one per axis), and the values below ``max(the smallest, 0.001)`` are raised
        to it, as MONAI keeps every weight positive. The values agree with MONAI's to its
        float32 rounding.

    Returns
    -------
    ndarray
        The window, of shape ``size`` (``(n, n)`` for an int) and of ``dtype``.

    Raises
    ------
    ValueError
        For an unknown name or kind, and for parameters that leave a window with no weight
        (see Notes).

    See Also
    --------
    reconstruct : Puts windowed patches back with these weights.
    sliding_window : Takes the window of its outputs' patches.

    Notes
    -----
    Size 1 gives ``[1.0]``. The gaussian factor is ``exp(-((k - (n - 1) / 2) / sigma)**2 / 2)``.
    The parameters are real numbers (not bools), finite: any beta (I0 is computed in scaled form
    past scipy's range, about 709), any alpha, a positive sigma. A blending window whose values
    would round to zero (a very small sigma; a beta past about 745 in float64, 107 in float32,
    for one axis, less for more; a huge size) is a ValueError that says the usable range, as is
    a window of another kind with no weight left anywhere.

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
    if sigma_scale is not None:
        if sigma is not None:
            raise ValueError("sigma, sigma_scale: give one of them, not both (sigma = sigma_scale * size)")
        if name != "gaussian":
            raise ValueError(f"sigma_scale: only for the 'gaussian' window, got {name!r}")
        shape = _window_shape(size)
        scales = _sigmas(sigma_scale, shape, "sigma_scale")
        gaussian = window(
            "gaussian", shape, dtype, kind=kind, sigma=tuple(scale * length for scale, length in zip(scales, shape))
        )
        # MONAI raises every weight to at least 0.001 (or its smallest, if larger).
        return np.maximum(gaussian, max(gaussian.min(), gaussian.dtype.type(1e-3)))
    known_name, parameter, label = _name_and_parameter(name, sigma)
    if not isinstance(kind, str) or kind not in WINDOW_KINDS:
        raise ValueError(f"kind: expected one of {', '.join(map(repr, WINDOW_KINDS))}, got {kind!r}")
    shape = _window_shape(size)
    element = _validate.float_dtype(dtype, "dtype")
    _validate.checked_bytes(shape, element, "size")

    if known_name == "gaussian":
        parameters: tuple[float | None, ...] = _sigmas(parameter, shape, label)
    else:
        parameters = (parameter,) * len(shape)
    factors = [_factor(known_name, length, axis_parameter, kind) for length, axis_parameter in zip(shape, parameters)]
    values = factors[0]
    # Factors of tiny values multiply to zero, as they round; the checks below tell where that
    # matters.
    with np.errstate(under="ignore"):
        for factor in factors[1:]:
            values = np.multiply.outer(values, factor)
        result = values.astype(element)
    if known_name in ("kaiser", "gaussian"):
        _check_parameter_keeps_weight(known_name, label, parameter, shape, kind, element, result)
    # The blending window promises weight > 0 everywhere; extreme sizes can underflow (or, for
    # blackman, cancel) to zero, which reconstruct would treat as an uncovered pixel.
    if kind == "blend" and not np.all(result > 0):
        raise ValueError(
            f"size: the {known_name!r} window of shape {shape} would have values "
            f"that round to zero in {element}; use a smaller size"
        )
    return result


def _check_parameter_keeps_weight(
    name: str,
    label: str,
    parameter: Any,
    shape: tuple[int, ...],
    kind: str,
    element: np.dtype,
    result: NDArray[np.floating[Any]],
) -> None:
    """Raises ValueError, naming the parameter, where the kaiser's beta or the gaussian's sigma
    is what rounds the window to zero: anywhere for a blending window, everywhere (a window that
    weights nothing) for the others."""
    if kind != "blend" and np.any(result > 0):
        return
    if kind == "blend" and np.all(result > 0):
        return
    problem = (
        f"{label}: the {name!r} window of shape {shape} with {label}={parameter!r} would "
        f"have {'some' if kind == 'blend' else 'all'} of its values rounded to zero in "
        f"{element}"
    )
    if kind != "blend":
        larger = "a smaller |beta|" if name == "kaiser" else f"a larger {label}"
        raise ValueError(f"{problem}; use {larger}")
    if name == "kaiser":
        axes = f"{len(shape)} {'axis' if len(shape) == 1 else 'axes'}"
        # Rounded down: the beta the message gives must work.
        largest = math.floor(_largest_blending_beta(len(shape), element) * 10) / 10
        raise ValueError(f"{problem}; a blending window of {axes} in {element} needs |beta| up to about {largest}")
    raise ValueError(
        f"{problem}; a blending window of this shape in {element} needs {label} "
        f"above about {_smallest_blending_sigma(shape, element):.3g} (the same on "
        f"every axis)"
    )
