"""quilt: exact, parallel overlap-add ("fold") of equally sized patches onto multi-channel images.

`fold` adds patches back onto an image, `reconstruct` averages them (the inverse of `unfold`),
`coverage` gives the weight on every pixel, `overlap_add` does the same for 1-D signal frames,
`fold_columns` is torch's fold on the columns torch's unfold gives, and `window` makes tapering
windows. Arrays are NumPy arrays, or anything ``numpy.asarray``
takes without copying (a CPU torch tensor, a memoryview); elements are float32 or float64.
Every argument is checked before any memory is written. The sums run on a pool of native
threads with the interpreter lock released, each pixel summed in one fixed order, so results are
the same bit for bit for every thread count (QUILT_NUM_THREADS and the other settings are on
the docs' Installing page).

>>> import numpy as np, quilt
>>> image = np.random.default_rng(0).random((3, 64, 64))
>>> patches = quilt.unfold(image, 16, stride=8)          # (49, 3, 16, 16)
>>> restored = quilt.reconstruct(patches, (64, 64), stride=8, window=quilt.window("hann", 16))
>>> bool(np.allclose(restored, image))
True
"""

from importlib import metadata as _metadata

from quilt._columns import fold_columns
from quilt._errors import NativeError
from quilt._fold import coverage, fold, overlap_add, reconstruct, unfold
from quilt._sliding import sliding_window
from quilt._windows import WINDOW_NAMES, window

__all__ = [
    "WINDOW_NAMES",
    "NativeError",
    "coverage",
    "fold",
    "fold_columns",
    "overlap_add",
    "reconstruct",
    "sliding_window",
    "unfold",
    "window",
]

# The distribution is named quilt-fold (the name quilt is another project's); the import name is
# quilt all the same.
try:
    __version__ = _metadata.version("quilt-fold")
except _metadata.PackageNotFoundError:  # run from a source tree that was never installed
    __version__ = "unknown"
