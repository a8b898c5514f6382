"""Plain NumPy versions of what the quilt package computes, written from their definitions, and
helpers for the quilt tests: checking an error's type and facts, recording the calls that reach
the native core."""

import importlib.util
import pkgutil
import re
import sys

import numpy as np
import pytest

import _quilt_native
from conftest import grid_shape, reference_fold

FOLD_ADD_PARAMETERS = ("patches_ptr", "out_ptr", "l", "c", "ph", "pw", "h", "w", "sh", "sw", "kernel_ptr", "dtype")


def pair(value):
    return (value, value) if np.ndim(value) == 0 else tuple(value)


def fold(patches, image_size, stride=1, window=None):
    """Batched fold: each image the sum from zeros, in decreasing patch number, of its
    (windowed) patches; the window is first converted to the patches' dtype."""
    h, w = image_size
    *batch, l, c, ph, pw = patches.shape
    if window is not None:
        window = np.asarray(window).astype(patches.dtype)
    flat = patches.reshape(-1, l, c, ph, pw)
    images = [reference_fold(flat[i], h, w, pair(stride), window) for i in range(len(flat))]
    return np.array(images, dtype=patches.dtype).reshape(*batch, c, h, w)


def coverage(image_size, patch_size, stride=1, window=None, dtype=np.float64):
    """The fold of L copies of the window (of ones without one), one channel."""
    h, w = image_size
    ph, pw = pair(patch_size)
    grid_h, grid_w = grid_shape(h, w, ph, pw, *pair(stride))
    weights = np.ones((ph, pw), dtype) if window is None else np.asarray(window).astype(dtype)
    copies = np.broadcast_to(weights, (grid_h * grid_w, 1, ph, pw)).copy()
    return reference_fold(copies, h, w, pair(stride))[0]


def reconstruct(patches, image_size, stride=1, window=None, fill=0.0):
    """The windowed sum divided by the weight sum in the patches' dtype; `fill` where that is 0."""
    total = fold(patches, image_size, stride, window)
    weights = coverage(image_size, patches.shape[-2:], stride, window, patches.dtype)
    covered = weights != 0
    with np.errstate(divide="ignore", invalid="ignore"):
        average = total / weights
    return np.where(covered, average, np.asarray(fill, dtype=patches.dtype)).astype(patches.dtype)


def unfold(image, patch_size, stride=1):
    """Patch p is the ph x pw block at row (p // grid_w) * sh, column (p % grid_w) * sw."""
    *batch, c, h, w = image.shape
    ph, pw = pair(patch_size)
    sh, sw = pair(stride)
    grid_h, grid_w = grid_shape(h, w, ph, pw, sh, sw)
    out = np.empty((*batch, grid_h * grid_w, c, ph, pw), dtype=image.dtype)
    for p in range(grid_h * grid_w):
        top, left = (p // grid_w) * sh, (p % grid_w) * sw
        out[..., p, :, :, :] = image[..., :, top : top + ph, left : left + pw]
    return out


def overlap_add(frames, hop, window=None):
    """Frame f added at f * hop, from zeros, in decreasing frame number."""
    *batch, n, length = frames.shape
    out = np.zeros((*batch, (n - 1) * hop + length), dtype=frames.dtype)
    if window is not None:
        window = np.asarray(window).astype(frames.dtype)
    for f in reversed(range(n)):
        term = frames[..., f, :] if window is None else frames[..., f, :] * window
        out[..., f * hop : f * hop + length] += term
    return out


def factor(name, n, sigma=None):
    """A 1-D window factor: the symmetric window of length n + 2 without its two end points."""
    if name == "gaussian":
        offsets = np.arange(n) - (n - 1) / 2
        return np.exp(-0.5 * (offsets / sigma) ** 2)
    numpy_window = {"hann": np.hanning, "hamming": np.hamming, "blackman": np.blackman, "bartlett": np.bartlett}[name]
    return numpy_window(n + 2)[1:-1]


# ---- errors ---------------------------------------------------------------------------------


def raises(expected, call, *facts):
    """Runs `call`, which must raise one of the `expected` exception types (never NativePanic or
    another BaseException); every fact (a number or a word) must appear in the message as a whole
    word. Returns the exception."""
    with pytest.raises(BaseException) as info:
        call()
    error = info.value
    assert isinstance(error, expected), repr(error)
    message = str(error)
    for fact in facts:
        assert re.search(rf"(?<!\w){re.escape(str(fact))}(?![\w])", message), (fact, message)
    return error


# ---- calls that reach the native core -------------------------------------------------------


def quilt_modules():
    """The package and its modules; quilt.dask only where dask is installed (it is optional)."""
    import quilt

    modules = [quilt]
    for info in pkgutil.walk_packages(quilt.__path__, "quilt."):
        if info.name == "quilt.__main__":
            continue
        if info.name == "quilt.dask" and importlib.util.find_spec("dask") is None:
            continue
        modules.append(__import__(info.name, fromlist=["_"]))
    return modules


@pytest.fixture
def native_calls(monkeypatch):
    """Every fold_add call the package makes, as a dict of its arguments by name (the calls
    still run)."""
    original = _quilt_native.fold_add
    calls = []

    def recording(*args, **kwargs):
        calls.append({**dict(zip(FOLD_ADD_PARAMETERS, args)), **kwargs})
        return original(*args, **kwargs)

    monkeypatch.setattr(_quilt_native, "fold_add", recording)
    for module in quilt_modules():
        for name, value in list(vars(module).items()):
            if value is original:
                monkeypatch.setattr(module, name, recording)
    assert sys.modules["_quilt_native"].fold_add is recording
    return calls
